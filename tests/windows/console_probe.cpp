// A Windows helper of the windows tests: runs a program on its own console
// and reports the attributes the program left there, which Wine's terminal
// rendering of a console does not show.
//
//   console_probe PROGRAM ATTRIBUTE
//
// Before the run: the console's current attribute becomes 0x2A and the cell
// under the cursor gets ATTRIBUTE (hexadecimal). After it, one line goes to
// "probe.txt" in the current directory:
//   exit=N banner=XX cleared=XX current=XX
// the program's exit code, the attribute of the first banner character (row
// 1, column 0), that of a cell the clearing alone wrote (the last row, the
// last column) and the console's current attribute.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

WORD AttributeAt(HANDLE console, SHORT column, SHORT row) {
  WORD attribute = 0xFFFF;
  DWORD read = 0;
  ReadConsoleOutputAttribute(console, &attribute, 1, COORD{column, row}, &read);
  return attribute;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: console_probe PROGRAM ATTRIBUTE\n");
    return 2;
  }
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(console, &info) == FALSE) {
    fprintf(stderr, "console_probe: standard error is not a console\n");
    return 2;
  }
  const WORD under = static_cast<WORD>(strtoul(argv[2], nullptr, 16));
  DWORD done = 0;
  FillConsoleOutputAttribute(console, under, 1, info.dwCursorPosition, &done);
  SetConsoleTextAttribute(console, 0x2A);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessA(argv[1], nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process) == FALSE) {
    fprintf(stderr, "console_probe: cannot start %s: %lu\n", argv[1], GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);

  GetConsoleScreenBufferInfo(console, &info);
  const SMALL_RECT window = info.srWindow;
  FILE* out = fopen("probe.txt", "wb");
  if (out == nullptr) return 2;
  fprintf(out, "exit=%lu banner=%02X cleared=%02X current=%02X\n", exitCode,
          AttributeAt(console, window.Left, static_cast<SHORT>(window.Top + 1)),
          AttributeAt(console, window.Right, window.Bottom), info.wAttributes);
  fclose(out);
  return 0;
}

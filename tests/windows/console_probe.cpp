// A Windows helper of the windows tests: runs a program on its own console
// and reports the attributes the program left there, which Wine's terminal
// rendering of a console does not show.
//
//   console_probe PROGRAM ATTRIBUTE [LINES]
//
// Before the run: LINES lines "previous 1", "previous 2", ... are written
// (none without LINES), the console's current attribute becomes 0x2A and the
// cell under the cursor gets ATTRIBUTE (hexadecimal). After it, "probe.txt"
// in the current directory gets the line
//   exit=N banner=XX cleared=XX current=XX
// (the program's exit code, the attribute of the first banner character (row
// 1, column 0), that of a cell the clearing alone wrote (the last row, the
// last column) and the console's current attribute), then the text of every
// row of the console's window, trailing blanks removed, a line each.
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
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: console_probe PROGRAM ATTRIBUTE [LINES]\n");
    return 2;
  }
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(console, &info) == FALSE) {
    fprintf(stderr, "console_probe: standard error is not a console\n");
    return 2;
  }
  const int lines = argc == 4 ? atoi(argv[3]) : 0;
  for (int i = 1; i <= lines; ++i) {
    char line[32];
    const int n = snprintf(line, sizeof line, "previous %d\r\n", i);
    DWORD written = 0;
    WriteConsoleA(console, line, static_cast<DWORD>(n), &written, nullptr);
  }
  GetConsoleScreenBufferInfo(console, &info);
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
  for (SHORT row = window.Top; row <= window.Bottom; ++row) {
    char text[512];
    DWORD width = static_cast<DWORD>(window.Right - window.Left + 1);
    if (width > sizeof text) width = sizeof text;
    DWORD read = 0;
    ReadConsoleOutputCharacterA(console, text, width, COORD{window.Left, row}, &read);
    while (read > 0 && text[read - 1] == ' ') --read;
    fprintf(out, "%.*s\n", static_cast<int>(read), text);
  }
  fclose(out);
  return 0;
}

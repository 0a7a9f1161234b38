// A Windows test program of the windows tests: another process at work on
// one of the installation's files while the program runs, as an editor, a
// virus scanner, a second run or an installer would be.
//
//   file_holder exclusive NAME       holds NAME open for reading, sharing nothing
//   file_holder reader NAME          holds NAME open for reading, sharing reading and
//                                    writing but not erasing
//   file_holder lock NAME            as reader, with the whole file locked
//   file_holder replace NAME SOURCE  renames SOURCE over NAME, then ends
//   file_holder copy NAME SOURCE     copies SOURCE over NAME, then ends
//
// A holder writes "held" on standard output once it holds the file and keeps
// it until its standard input ends; the others write "done" or, as a holder
// whose open fails, "error N" with the Win32 error. Exit code 0 when the
// action was done, 3 when the system refused it, 2 for a wrong command line.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

int Refused() {
  printf("error %lu\n", GetLastError());
  fflush(stdout);
  return 3;
}

// Until standard input ends: the test closes its end to let the file go.
void WaitForRelease() {
  printf("held\n");
  fflush(stdout);
  char buffer[64];
  DWORD read = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) != FALSE && read > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: file_holder exclusive|reader|lock NAME | replace|copy NAME SOURCE\n");
    return 2;
  }
  const char* action = argv[1];
  const char* name = argv[2];
  if (strcmp(action, "replace") == 0 || strcmp(action, "copy") == 0) {
    if (argc < 4) return 2;
    const BOOL ok = strcmp(action, "replace") == 0
                        ? MoveFileExA(argv[3], name, MOVEFILE_REPLACE_EXISTING)
                        : CopyFileA(argv[3], name, FALSE);
    if (ok == FALSE) return Refused();
    printf("done\n");
    return 0;
  }
  const bool exclusive = strcmp(action, "exclusive") == 0;
  if (!exclusive && strcmp(action, "reader") != 0 && strcmp(action, "lock") != 0) return 2;
  const HANDLE file =
      CreateFileA(name, GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Refused();
  if (strcmp(action, "lock") == 0 && LockFile(file, 0, 0, 0xFFFFFFFFu, 0) == FALSE) {
    return Refused();
  }
  WaitForRelease();
  CloseHandle(file);
  return 0;
}

// The portable half of the platform layer: the file variable's binding and
// the two ways into the exit sequence, the same on every system. What
// differs (the last look at the break flag, putting back the handlers,
// where the report goes, how the process ends) comes from the backend
// through backend_hooks.h. Freestanding: no C library, so that the DOS
// program links it too. The rules of files that other processes and users
// share are in shared_files.cpp, which the DOS program does without.
#include "../platform.h"
#include "backend_hooks.h"

void AssignFile(FileVar& file, const char* name, size_t length) {
  if (length > kMaxFileName) length = kMaxFileName;
  for (size_t i = 0; i < length; ++i) file.Name[i] = name[i];
  file.Name[length] = '\0';
  file.Handle = -1;  // no handle: one is meaningful only while the file is open
  file.Found = FileIdentity{0, 0, false, 0, 0, 0};
  file.RecordSize = 1;
  file.Mode = Access::ReadWrite;
  file.IsOpen = false;
}

void EndRun(uint8_t exitCode) {
  backend::ExamineBreakAtExit();
  backend::Finish(exitCode, nullptr, 0);
}

void RunError(IoResult code, At where) {
  backend::ExamineBreakAtExit();
  char report[kReportSize];
  size_t length = FormatRunError(report, code, where);
  report[length++] = '\r';
  report[length++] = '\n';
  backend::Finish(static_cast<uint8_t>(code), report, length);
}

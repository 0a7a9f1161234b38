// The portable half of the platform layer: the file variable's binding and
// the two ways into the exit sequence, the same on every system. What
// differs (the last look at the break flag, putting back the handlers,
// where the report goes, how the process ends) comes from the backend
// through backend_hooks.h. Freestanding: no C library, so that the DOS
// program links it too.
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

namespace {

TrustProblem Distrusted;

template <size_t N>
void CopyCut(char (&to)[N], const char* from) {
  size_t n = 0;
  for (; from != nullptr && from[n] != '\0' && n < N - 1; ++n) to[n] = from[n];
  to[n] = '\0';
}

}  // namespace

const TrustProblem& LastTrustProblem() { return Distrusted; }

IoResult backend::NotTrusted(Distrust kind, const char* path, const char* owner) {
  Distrusted.Kind = kind;
  CopyCut(Distrusted.Path, path);
  CopyCut(Distrusted.Owner, owner);
  return kIoNotTrusted;
}

// The rule of "the same file": the name and the open file lead to the file
// found, and the system says of it what it said when the run last looked
// (its first open, or its own last write). A rewrite in place keeps the
// inode but moves the change time; a copy in progress moves the size too.
IoResult CheckSameFile(FileVar& file) {
  if (!file.Found.Known) return kIoOk;
  // First the lock, then the looks: a change that the lock does not keep
  // out lands before the looks and is seen.
  if (file.IsOpen) backend::KeepWritersOut(file);
  FileIdentity named{0, 0, false, 0, 0, 0};
  if (const IoResult result = backend::IdentityOfName(file, &named)) return result;
  if (!StillAsSeen(file.Found, named)) return kIoFileChanged;
  if (file.IsOpen) {
    FileIdentity open{0, 0, false, 0, 0, 0};
    if (const IoResult result = backend::IdentityOfOpenFile(file, &open)) return result;
    if (!StillAsSeen(file.Found, open)) return kIoFileChanged;
  }
  return kIoOk;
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

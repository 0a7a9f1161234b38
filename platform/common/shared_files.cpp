// The portable rules of files that other processes and users share, for
// the backends of systems that have them (POSIX, Windows, the memory
// backend): the note of what a backend could not trust, for
// LastTrustProblem, and CheckSameFile over the backend's two looks in
// backend_hooks.h. It calls those looks only. The DOS program, whose files
// nobody else can change, does without this file: its backend answers
// CheckSameFile itself. Freestanding: no C library.
#include "../platform.h"
#include "backend_hooks.h"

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

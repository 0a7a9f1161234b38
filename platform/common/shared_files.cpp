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

IoResult CheckSameFile(FileVar& file) {
  if (!file.Found.Known) return kIoOk;
  FileIdentity named{0, 0, false};
  if (const IoResult result = backend::IdentityOfName(file, &named)) return result;
  if (!SameIdentity(named, file.Found)) return kIoFileChanged;
  if (file.IsOpen) {
    FileIdentity open{0, 0, false};
    if (const IoResult result = backend::IdentityOfOpenFile(file, &open)) return result;
    if (!SameIdentity(open, file.Found)) return kIoFileChanged;
  }
  return kIoOk;
}

// A preload that swaps a file in under a name at one precise moment of a
// run, as another process could: right before the program's Nth open for
// reading and writing (open or openat, any path), it renames QV_SWAP_FROM
// over QV_SWAP_TO, once. The look the program made at the name before that
// open then describes a file that is no longer there.
//
// Set by the environment:
//   QV_SWAP_AT    which open for reading and writing, counting from 1
//   QV_SWAP_FROM  the file moved in (an absolute path)
//   QV_SWAP_TO    the name it takes (an absolute path)
// The program is built with 64-bit file offsets, as this file is: the
// definitions below take the names it calls (open64, openat64).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

long Opens = 0;

void BeforeOpen(int flags) {
  if ((flags & O_ACCMODE) != O_RDWR) return;
  const char* at = getenv("QV_SWAP_AT");
  const char* from = getenv("QV_SWAP_FROM");
  const char* to = getenv("QV_SWAP_TO");
  if (at == nullptr || from == nullptr || to == nullptr) return;
  if (++Opens == strtol(at, nullptr, 10)) rename(from, to);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  BeforeOpen(flags);
  return next(path, flags, mode);
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  BeforeOpen(flags);
  return next(folder, path, flags, mode);
}

// A preload for fault injection with libfiu, placed in LD_PRELOAD before
// libfiu's POSIX preload: it fails the Nth call that one libfiu point sees on
// the program's own files, once or from then on, or raises a signal at it.
//
// libfiu alone fails every call of a point, or the first; the steps of a run
// are told apart by counting. Calls on descriptors 0 to 2 (the screen and the
// run-time error report) are neither counted nor failed, so that the count
// is that of the file operations alone. The wrappers of read, write and
// close only note the descriptor of the call under way and pass it on to
// libfiu's own wrapper. libfiu's preload has no point for lseek, fstat and
// readdir64: the wrappers here give them points of their own, "qv/lseek",
// "qv/fstat" and "qv/readdir", failed through libfiu like the others.
//
// Set by the environment:
//   QV_FAULT_POINT  the libfiu point, e.g. posix/io/rw/write
//   QV_FAULT_NTH    the first call to fail, counting from 1
//   QV_FAULT_ERRNO  the errno the failing call gives
//   QV_FAULT_FROM   "1": fail every call from the Nth on; otherwise the Nth alone
//   QV_FAULT_LOG    a file that gets one line per call failed or signalled
//   QV_FAULT_SIGNAL a signal number: the Nth call is not failed; the signal
//                   is raised just before it is made (QV_FAULT_ERRNO unused)
//   QV_FAULT_SCREEN_SIGNAL  a signal number raised once, right after the
//                   first write to standard error that carries the text
//                   QV_FAULT_SCREEN_TEXT has returned (no libfiu point)
//   QV_FAULT_EXIT_SIGNAL  a signal number raised as the program calls _exit,
//                   just before the process ends (no libfiu point)
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
// libfiu's header makes its calls no-ops unless this is set.
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* Point = nullptr;
const char* LogPath = nullptr;
long Nth = 0;
bool FromOn = false;
int Signal = 0;  // raised at the Nth call instead of failing it, when not 0
long Calls = 0;
int CurrentFd = -1;  // the descriptor of the read, write or close under way
int ScreenSignal = 0;
const char* ScreenText = nullptr;
int ExitSignal = 0;

// Written with raw system calls: the wrappers below must not see it.
void Log(long call) {
  if (LogPath == nullptr) return;
  char line[160];
  const int n = snprintf(line, sizeof line, "%s call %ld\n", Point, call);
  const long fd =
      syscall(SYS_openat, AT_FDCWD, LogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, n);
  syscall(SYS_close, fd);
}

int Decide(const char* name, int*, void**, unsigned int*) {
  if (strcmp(name, Point) != 0) return 0;
  if (CurrentFd >= 0 && CurrentFd <= STDERR_FILENO) return 0;
  ++Calls;
  const bool fail = FromOn ? Calls >= Nth : Calls == Nth;
  if (fail) Log(Calls);
  if (fail && Signal != 0) {
    // The handler runs before raise returns, so the call itself is made
    // afterwards and meets no interruption.
    raise(Signal);
    return 0;
  }
  return fail ? 1 : 0;
}

int SignalFrom(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr ? static_cast<int>(strtol(value, nullptr, 10)) : 0;
}

__attribute__((constructor)) void Start() {
  ScreenSignal = SignalFrom("QV_FAULT_SCREEN_SIGNAL");
  ScreenText = getenv("QV_FAULT_SCREEN_TEXT");
  ExitSignal = SignalFrom("QV_FAULT_EXIT_SIGNAL");
  Point = getenv("QV_FAULT_POINT");
  const char* nth = getenv("QV_FAULT_NTH");
  const char* err = getenv("QV_FAULT_ERRNO");
  const char* signal = getenv("QV_FAULT_SIGNAL");
  if (signal != nullptr) Signal = static_cast<int>(strtol(signal, nullptr, 10));
  if (Point == nullptr || nth == nullptr || (err == nullptr && Signal == 0)) return;
  Nth = strtol(nth, nullptr, 10);
  const char* from = getenv("QV_FAULT_FROM");
  FromOn = from != nullptr && strcmp(from, "1") == 0;
  LogPath = getenv("QV_FAULT_LOG");
  fiu_init(0);
  const long failErrno = err != nullptr ? strtol(err, nullptr, 10) : 0;
  fiu_enable_external(Point, 1, reinterpret_cast<void*>(failErrno), 0, Decide);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  CurrentFd = fd;
  const ssize_t n = next(fd, buffer, count);
  CurrentFd = -1;
  return n;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  CurrentFd = fd;
  const ssize_t n = next(fd, buffer, count);
  CurrentFd = -1;
  if (fd == STDERR_FILENO && n > 0 && ScreenSignal != 0 && ScreenText != nullptr &&
      memmem(buffer, static_cast<size_t>(n), ScreenText, strlen(ScreenText)) != nullptr) {
    const int signal = ScreenSignal;
    ScreenSignal = 0;
    raise(signal);
  }
  return n;
}

extern "C" void _exit(int status) {
  static const auto next = Next<void (*)(int)>("_exit");
  if (ExitSignal != 0) raise(ExitSignal);
  next(status);
  abort();  // _exit does not return
}

extern "C" int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  CurrentFd = fd;
  const int r = next(fd);
  CurrentFd = -1;
  return r;
}

namespace {

// Fails the call with the point's errno when libfiu says so.
bool Injected(const char* point, int fd) {
  CurrentFd = fd;
  const bool fail = fiu_fail(point) != 0;
  CurrentFd = -1;
  if (fail) errno = static_cast<int>(reinterpret_cast<long>(fiu_failinfo()));
  return fail;
}

}  // namespace

// The program is built with 64-bit file offsets: these are the names it
// calls.
extern "C" off64_t lseek64(int fd, off64_t offset, int whence) {
  static const auto next = Next<off64_t (*)(int, off64_t, int)>("lseek64");
  if (Injected("qv/lseek", fd)) return -1;
  return next(fd, offset, whence);
}

extern "C" int fstat64(int fd, struct stat64* st) {
  static const auto next = Next<int (*)(int, struct stat64*)>("fstat64");
  if (Injected("qv/fstat", fd)) return -1;
  return next(fd, st);
}

// libfiu's preload wraps readdir, and the program calls readdir64.
extern "C" struct dirent64* readdir64(DIR* dir) {
  static const auto next = Next<struct dirent64* (*)(DIR*)>("readdir64");
  if (Injected("qv/readdir", -1)) return nullptr;
  return next(dir);
}

extern "C" int unlinkat(int dirFd, const char* path, int flags) {
  static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  if (Injected("qv/unlinkat", -1)) return -1;
  return next(dirFd, path, flags);
}

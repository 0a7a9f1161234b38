// The hosted backend's opens, leases, pins, the erasure and the looks at a
// file's identity.
//
// Owns the pins: a descriptor for each file the run has found, which keeps
// the file from being freed, so that no other file can take its device and
// inode between the run's steps. Files are plain file descriptors; an open
// never creates a file, never blocks (a FIFO or device named like one of
// ours is refused before it is opened), and waits out a lease that a file
// server holds on the file.
//
// Calls folder.cpp (the folder, names, looks), path_walk.cpp (the
// judgement of the file found) and signals.cpp (a break during a lease wait), through
// posix_internal.h; POSIX.1-2008 calls only.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "posix_errors.h"
#include "posix_internal.h"

namespace hosted {
namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// How long an open waits for the holder of a lease on the file (a file
// server's oplock or delegation) to give it up. The kernel takes the lease
// away itself after its lease-break time (45 seconds unless set otherwise).
constexpr int kLeaseWaitMs = 60000;
constexpr long kLeasePollNs = 10000000;  // 10 ms

int MillisecondsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                          (now.tv_nsec - start.tv_nsec) / 1000000);
}

// Opens for reading and writing the regular file that `look` found: 0 with
// the descriptor in `fd`, or the errno of the open that failed. Never with a
// blocking open, so that nothing swapped in between can hold the run: a
// lease answers a non-blocking open with EWOULDBLOCK once the kernel has
// asked its holder to give it up, and the open is made again until it is
// given up; after kLeaseWaitMs that EWOULDBLOCK is the answer.
int OpenForWriting(const Look& look, int* fd) {
  constexpr int kFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    *fd = OpenLooked(look, kFlags);
    if (*fd >= 0) return 0;
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EAGAIN) || MillisecondsSince(start) > kLeaseWaitMs) {
      return err;
    }
    // A break or a request to end is not held up by the wait.
    if (RequestPending()) ExamineBreak();
    struct timespec pause = {0, kLeasePollNs};
    nanosleep(&pause, nullptr);
  }
}

// The pins: a descriptor of each file found, kept until the process ends.
// Files found by several file variables (the presence test's and the setup
// file's) share one.
struct PinnedFile {
  FileIdentity identity;
  int fd;
};
PinnedFile Pins[4];
size_t PinCount = 0;

// Keeps `look`'s descriptor as the pin of its file, or hands it back closed
// where the file has one already (or no room is left).
void Pin(Look* look) {
  if (look->fd < 0) return;
  const FileIdentity identity = IdentityOf(look->st);
  for (size_t i = 0; i < PinCount; ++i) {
    if (SameIdentity(Pins[i].identity, identity)) {
      CloseLook(look);
      return;
    }
  }
  if (PinCount == sizeof Pins / sizeof Pins[0]) {
    CloseLook(look);
    return;
  }
  Pins[PinCount++] = PinnedFile{identity, look->fd};
  look->fd = -1;
}

}  // namespace
}  // namespace hosted

using namespace hosted;

IoResult OpenFile(FileVar& file, uint16_t recordSize) {
  if (const IoResult result = OpenInstallationFolder()) return result;
  // The first open of a file variable finds the file; every later one must
  // be the file found, which the look before each write makes sure of.
  const bool first = !file.Found.Known;
  char path[256];
  bool mixedOwners = false;
  if (first) {
    if (const int err = ResolveName(file.Name, path, &mixedOwners)) {
      return FromErrno(err, PosixCall::Open);
    }
  } else {
    CopyName(path, file.Name);
  }
  Look look;
  // A link or a folder on the way that the rule refuses: at the first open
  // the run is refused; later, the name no longer leads where it led.
  if (const int err = LookAt(path, true, &look)) {
    CloseLook(&look);
    if (err == kDistrusted) return first ? kIoNotTrusted : IoResult{kIoFileChanged};
    return FromErrno(err, PosixCall::Open);
  }
  // Anything but a plain file is refused before it is opened, so that a FIFO
  // or a device named like one of our files never blocks or reads forever.
  if (!S_ISREG(look.st.st_mode)) {
    CloseLook(&look);
    return kIoAccessDenied;
  }
  if (first) {
    if (const IoResult distrust = JudgeFile(look, mixedOwners)) {
      CloseLook(&look);
      return distrust;
    }
  }
  // No write permission for anyone: read-only, as DOS's attribute, for root
  // too.
  if ((look.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    CloseLook(&look);
    return kIoAccessDenied;
  }
  int fd = -1;
  if (const int err = OpenForWriting(look, &fd)) {
    CloseLook(&look);
    return FromErrno(err, PosixCall::Open);
  }
  // What was opened must be what was looked at: by name again, the entry
  // may have been replaced in between. A look that fails gives its own
  // code, like any other failing call.
  struct stat st;
  if (Retrying([&] { return fstat(fd, &st); }) != 0) {
    const int err = errno;
    close(fd);
    CloseLook(&look);
    return FromErrno(err, PosixCall::Open);
  }
  if (!S_ISREG(st.st_mode) || !SameIdentity(IdentityOf(st), IdentityOf(look.st))) {
    close(fd);
    CloseLook(&look);
    return kIoFileChanged;
  }
  // The file variable keeps the spelling found, which names the same file
  // to DOS: the erasure and the reopen then need no directory read, and so
  // no descriptor, just as on DOS, where the target may hold the last one.
  CopyName(file.Name, path);
  if (first) {
    file.Found = IdentityOf(st);
    Pin(&look);
  } else {
    CloseLook(&look);
  }
  file.Handle = fd;
  file.RecordSize = recordSize;
  file.IsOpen = true;
  return kIoOk;
}

IoResult EraseFile(FileVar& file) {
  if (const IoResult result = OpenInstallationFolder()) return result;
  char path[256];
  if (file.Found.Known) {
    CopyName(path, file.Name);
  } else if (const int err = ResolveName(file.Name, path, nullptr)) {
    // A file never found is erased by the spelling that names it, whoever
    // owns the others: nothing is judged of a file the run has not read.
    return FromErrno(err, PosixCall::Erase);
  }
  if (file.Found.Known) {
    // Another file moved in under the name is not the one the run read. The
    // system removes names, not files: between this look and the removal a
    // name is still free to change.
    Look look;
    const int err = LookAt(path, false, &look);
    CloseLook(&look);
    if (err == kDistrusted) return kIoFileChanged;
    if (err != 0) return FromErrno(err, PosixCall::Erase);
    if (!SameIdentity(IdentityOf(look.st), file.Found)) return kIoFileChanged;
  }
  if (Retrying([&] { return unlinkat(FolderFd(), path, 0); }) != 0) {
    return FromErrno(errno, PosixCall::Erase);
  }
  return kIoOk;
}

namespace backend {

IoResult IdentityOfName(FileVar& file, FileIdentity* named) {
  if (const IoResult result = OpenInstallationFolder()) return result;
  Look look;
  const int err = LookAt(file.Name, false, &look);
  CloseLook(&look);
  // A name that leads through what the rule refuses leads to no file the
  // run follows.
  if (err == kDistrusted) return kIoOk;
  if (err != 0) return FromErrno(err, PosixCall::Look);
  *named = IdentityOf(look.st);
  return kIoOk;
}

IoResult IdentityOfOpenFile(FileVar& file, FileIdentity* open) {
  struct stat st;
  if (Retrying([&] { return fstat(Fd(file), &st); }) != 0) return FromErrno(errno, PosixCall::Open);
  *open = IdentityOf(st);
  return kIoOk;
}

}  // namespace backend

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
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "posix_errors.h"
#include "posix_internal.h"

namespace hosted {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{
      static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino), true,
      static_cast<uint64_t>(st.st_size), Nanoseconds(st.st_ctim),          Nanoseconds(st.st_mtim)};
}

bool OpenFileAsSeen(FileVar& file) {
  struct stat st;
  return file.Found.Known && Retrying([&] { return fstat(Fd(file), &st); }) == 0 &&
         StillAsSeen(file.Found, IdentityOf(st));
}

void KeepWhatTheRunLeft(FileVar& file, bool asSeen) {
  struct stat st;
  if (!asSeen || Retrying([&] { return fstat(Fd(file), &st); }) != 0) return;
  const FileIdentity now = IdentityOf(st);
  if (SameIdentity(now, file.Found)) file.Found = now;
}

namespace {

// The descriptor that holds the run's write lease, or -1.
int LeasedFd = -1;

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

// Opens the regular file that `look` found with `access` (O_RDWR or
// O_RDONLY): 0 with the descriptor in `fd`, or the errno of the open that
// failed. Never with a blocking open, so that nothing swapped in between can hold the run: a
// lease answers a non-blocking open with EWOULDBLOCK once the kernel has
// asked its holder to give it up, and the open is made again until it is
// given up; after kLeaseWaitMs that EWOULDBLOCK is the answer.
int OpenWaitingOutLeases(const Look& look, int access, int* fd) {
  const int flags = access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    *fd = OpenLooked(look, flags);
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

// Whether the running user may write the file `name` leads to, as an open
// for writing would judge it: the mode, the access list,
// a read-only file system, an immutable file, a program being run. 0, or
// the errno such an open would fail with.
int WriteRefused(const char* name) {
  if (Retrying([&] { return faccessat(FolderFd(), name, W_OK, AT_EACCESS); }) == 0) return 0;
  // A name gone since the look is for the open to find.
  return errno == ENOENT ? 0 : errno;
}

}  // namespace
}  // namespace hosted

using namespace hosted;

IoResult OpenFile(FileVar& file, uint16_t recordSize, Access access) {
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
  // A check opens for reading alone and meets the judgement that an open
  // for writing would meet, so that it answers as the run's open.
  if (access == Access::ReadOnly) {
    if (const int err = WriteRefused(path)) {
      CloseLook(&look);
      return FromErrno(err, PosixCall::Open);
    }
  }
  int fd = -1;
  if (const int err =
          OpenWaitingOutLeases(look, access == Access::ReadOnly ? O_RDONLY : O_RDWR, &fd)) {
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
  file.Mode = access;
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
    // Another file moved in under the name is not the one the run read, nor
    // is the file read once it has been rewritten in place (its size or
    // times moved). The system removes names, not files: between this look
    // and the removal a name is still free to change.
    Look look;
    const int err = LookAt(path, false, &look);
    CloseLook(&look);
    if (err == kDistrusted) return kIoFileChanged;
    if (err != 0) return FromErrno(err, PosixCall::Erase);
    if (!StillAsSeen(file.Found, IdentityOf(look.st))) return kIoFileChanged;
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

// A write lease keeps every other open for writing and every truncation
// waiting (up to the kernel's lease-break time) while the run looks at the
// file, writes and syncs: a cp over qv.exe then waits for the few
// microseconds of the stamp instead of racing it. Only the file's owner (or
// a process with CAP_LEASE) gets one, and only while no other process holds
// the file open; otherwise the looks are all there is. A check opens for
// reading alone and keeps nobody out. The kernel tells the holder of a
// lease that someone waits by SIGIO, whose default action would end the
// run: the run gives the lease up on its own after the sync, so SIGIO is
// ignored from the first lease on.
void KeepWritersOut(FileVar& file) {
  if (!kHaveLeases || !file.IsOpen || file.Mode != Access::ReadWrite || LeasedFd == Fd(file)) {
    return;
  }
  static bool sigioIgnored = false;
  if (!sigioIgnored) {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    sigioIgnored = sigaction(SIGIO, &ignore, nullptr) == 0;
    if (!sigioIgnored) return;
  }
  if (SetWriteLease(Fd(file), true) == 0) LeasedFd = Fd(file);
}

}  // namespace backend

void hosted::LetWritersIn(FileVar& file) {
  if (LeasedFd < 0 || LeasedFd != Fd(file)) return;
  SetWriteLease(LeasedFd, false);
  LeasedFd = -1;
}

// The most descriptors the run's files hold at once: the folder, the pins of
// both files, qv.exe open, setup.qv open again for the record's rewrite, and
// the descriptor of the look before that reopen (or of the directory read
// for another spelling of a name). Taken together before the first file
// operation and given back: nothing else in the process opens a descriptor
// and the limit is the process's own, so that a run that gets them here
// gets every later one, and a run under a lower limit fails before its
// first file operation instead of between the stamp and the record.
IoResult ReserveFileHandles() {
  constexpr int kRunDescriptors = 6;
  int taken[kRunDescriptors];
  int count = 0;
  int err = 0;
  taken[count] = Retrying([] {
    return openat(AT_FDCWD, "/",
                  (kHavePathDescriptors ? kOPath : O_RDONLY) | O_DIRECTORY | O_CLOEXEC);
  });
  if (taken[count] < 0) err = errno;
  while (err == 0 && ++count < kRunDescriptors) {
    taken[count] = fcntl(taken[0], F_DUPFD_CLOEXEC, 0);
    if (taken[count] < 0) err = errno;
  }
  for (int i = 0; i < count; ++i) close(taken[i]);
  // Only a shortage of descriptors answers; anything else is met by the
  // operation it concerns.
  if (err == EMFILE || err == ENFILE) return FromErrno(err, PosixCall::Open);
  return kIoOk;
}

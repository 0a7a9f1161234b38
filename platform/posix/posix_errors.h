// The one map from errno to an I/O result code.
//
// Kept apart from the backend and free of system calls, so that a unit test
// can walk every row of it: most of these errors cannot be made to happen on
// a test machine at all.
#ifndef QVUPGRADE_PLATFORM_POSIX_POSIX_ERRORS_H
#define QVUPGRADE_PLATFORM_POSIX_POSIX_ERRORS_H

#include <errno.h>

#include "../platform.h"

// What a failing call was doing: the same errno means a different fault in a
// write than in a read. Look is the look at where the name of a file that
// the run has found leads now (the identity check before a write): a name
// that leads nowhere is no failure of the look, the check finds the file
// changed.
enum class PosixCall { Open, Read, Write, Seek, Close, Erase, Commit, Look };

// The I/O result of `err` at `call`. 0 in three rows alone, where the
// errno says that nothing failed: the look's name that leads nowhere, a
// commit on a file system without a cache of its own (EINVAL: nothing to
// make durable), and a close that a signal interrupted (EINTR: on Linux and
// the BSDs the descriptor is gone all the same).
inline IoResult FromErrno(int err, PosixCall call) {
  // An open that the holder of a lease on the file kept refusing until the
  // run's wait ran out: a non-blocking open answers EWOULDBLOCK (EAGAIN on
  // some systems) while the lease is being broken. The file is held by
  // another program, which DOS and Windows call a sharing violation.
  if ((err == EWOULDBLOCK || err == EAGAIN) && call == PosixCall::Open) {
    return kIoCriticalBase + 13;  // sharing violation
  }
  switch (err) {
    case ENOENT:
      if (call == PosixCall::Look) return kIoOk;
      return kIoFileNotFound;
    case ENOTDIR:
      if (call == PosixCall::Look) return kIoOk;
      return kIoPathNotFound;
    case ENAMETOOLONG:
    case ELOOP:
      return kIoPathNotFound;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kIoAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // A commit that finds no room for data it has to write back (delayed
      // allocation) is a write that could not be done.
      if (call == PosixCall::Write || call == PosixCall::Commit) return kIoWriteShort;
      break;
    case EROFS:
      return kIoCriticalBase + 0;  // write-protected
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return kIoCriticalBase + 2;  // drive not ready
    case EIO:
      if (call == PosixCall::Write || call == PosixCall::Close || call == PosixCall::Commit) {
        return kIoCriticalBase + 10;  // write fault
      }
      if (call == PosixCall::Read || call == PosixCall::Seek) {
        return kIoCriticalBase + 11;  // read fault
      }
      break;
    case EINVAL:
      if (call == PosixCall::Commit) return kIoOk;
      break;
    case EINTR:
      if (call == PosixCall::Close) return kIoOk;
      break;
    default:
      break;
  }
  return kIoCriticalBase + 12;  // general failure
}

#endif  // QVUPGRADE_PLATFORM_POSIX_POSIX_ERRORS_H

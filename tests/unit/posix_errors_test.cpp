// The hosted backend's map from errno to I/O result codes, row by row and
// for every kind of call: most of these errors never happen on a test
// machine, and the same errno means a different fault in a write than in a
// read.
#include "../../platform/posix/posix_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

constexpr PosixCall kCalls[] = {PosixCall::Open,   PosixCall::Read,  PosixCall::Write,
                                PosixCall::Seek,   PosixCall::Close, PosixCall::Erase,
                                PosixCall::Commit, PosixCall::Look};
const char* const kCallNames[] = {"open",  "read",  "write",  "seek",
                                  "close", "erase", "commit", "look"};

struct Row {
  int err;
  const char* name;
  // The result for each call, in the order of kCalls.
  IoResult open, read, write, seek, close, erase, commit, look;
};

const Row kRows[] = {
    // A name that leads nowhere, at the look before a write: no identity,
    // which the check takes as a changed file, not as a failed look.
    {ENOENT, "ENOENT", 2, 2, 2, 2, 2, 2, 2, 0},
    {ENOTDIR, "ENOTDIR", 3, 3, 3, 3, 3, 3, 3, 0},
    {ENAMETOOLONG, "ENAMETOOLONG", 3, 3, 3, 3, 3, 3, 3, 3},
    {ELOOP, "ELOOP", 3, 3, 3, 3, 3, 3, 3, 3},
    {EMFILE, "EMFILE", 4, 4, 4, 4, 4, 4, 4, 4},
    {ENFILE, "ENFILE", 4, 4, 4, 4, 4, 4, 4, 4},
    {EACCES, "EACCES", 5, 5, 5, 5, 5, 5, 5, 5},
    {EPERM, "EPERM", 5, 5, 5, 5, 5, 5, 5, 5},
    {EISDIR, "EISDIR", 5, 5, 5, 5, 5, 5, 5, 5},
    {ETXTBSY, "ETXTBSY", 5, 5, 5, 5, 5, 5, 5, 5},
    {EBUSY, "EBUSY", 5, 5, 5, 5, 5, 5, 5, 5},
    // No room is a short write where data is written, also by a sync that
    // has to write back; anywhere else it is no fault the call can have.
    {ENOSPC, "ENOSPC", 162, 162, 101, 162, 162, 162, 101, 162},
    {EDQUOT, "EDQUOT", 162, 162, 101, 162, 162, 162, 101, 162},
    {EFBIG, "EFBIG", 162, 162, 101, 162, 162, 162, 101, 162},
    {EROFS, "EROFS", 150, 150, 150, 150, 150, 150, 150, 150},
    {ENXIO, "ENXIO", 152, 152, 152, 152, 152, 152, 152, 152},
    {ENODEV, "ENODEV", 152, 152, 152, 152, 152, 152, 152, 152},
#ifdef ENOMEDIUM
    {ENOMEDIUM, "ENOMEDIUM", 152, 152, 152, 152, 152, 152, 152, 152},
#endif
    // EIO: a write fault where data goes out, a read fault where it comes in
    // or the position is taken, a general failure at an open, an erasure or
    // a look.
    {EIO, "EIO", 162, 161, 160, 161, 160, 162, 160, 162},
    // A commit on a file system without a cache of its own: nothing to make
    // durable. Anywhere else a general failure.
    {EINVAL, "EINVAL", 162, 162, 162, 162, 162, 162, 0, 162},
    // A close that a signal interrupted has closed all the same.
    {EINTR, "EINTR", 162, 162, 162, 162, 0, 162, 162, 162},
    // An open that a lease holder kept refusing until the wait ran out: the
    // file is held elsewhere, a sharing violation. Anywhere else a general
    // failure.
    {EAGAIN, "EAGAIN", 163, 162, 162, 162, 162, 162, 162, 162},
    {EWOULDBLOCK, "EWOULDBLOCK", 163, 162, 162, 162, 162, 162, 162, 162},
    // Anything else is a general failure.
    {EBADF, "EBADF", 162, 162, 162, 162, 162, 162, 162, 162},
    {EOVERFLOW, "EOVERFLOW", 162, 162, 162, 162, 162, 162, 162, 162},
    {0, "no errno", 162, 162, 162, 162, 162, 162, 162, 162},
    {-1, "a negative errno", 162, 162, 162, 162, 162, 162, 162, 162},
    {100000, "an errno no system has", 162, 162, 162, 162, 162, 162, 162, 162},
};

TEST(PosixErrors, EveryErrnoGivesItsResultForEveryCall) {
  for (const Row& row : kRows) {
    const IoResult want[] = {row.open,  row.read,  row.write,  row.seek,
                             row.close, row.erase, row.commit, row.look};
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
      EXPECT_EQ(FromErrno(row.err, kCalls[i]), want[i]) << row.name << " at " << kCallNames[i];
    }
  }
}

// Where an errno says that nothing failed; the rows above say why.
struct Success {
  int err;
  PosixCall call;
};
const Success kSuccesses[] = {{ENOENT, PosixCall::Look},
                              {ENOTDIR, PosixCall::Look},
                              {EINVAL, PosixCall::Commit},
                              {EINTR, PosixCall::Close}};

TEST(PosixErrors, NoOtherErrnoReadsAsSuccess) {
  // Every other result is a failure that ends a checked step: none is 0.
  for (int err = -2; err < 4096; ++err) {
    for (const PosixCall call : kCalls) {
      bool success = false;
      for (const Success& s : kSuccesses) success = success || (s.err == err && s.call == call);
      if (success) continue;
      EXPECT_NE(FromErrno(err, call), kIoOk) << err << " at " << static_cast<int>(call);
    }
  }
}

}  // namespace

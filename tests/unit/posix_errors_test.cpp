// The hosted backend's map from errno to I/O result codes, row by row and
// for every kind of call: most of these errors never happen on a test
// machine, and the same errno means a different fault in a write than in a
// read.
#include "../../platform/posix/posix_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

constexpr PosixCall kCalls[] = {PosixCall::Open,  PosixCall::Read,  PosixCall::Write,
                                PosixCall::Seek,  PosixCall::Close, PosixCall::Erase,
                                PosixCall::Commit};
const char* const kCallNames[] = {"open", "read", "write", "seek", "close", "erase", "commit"};

struct Row {
  int err;
  const char* name;
  // The result for each call, in the order of kCalls.
  IoResult open, read, write, seek, close, erase, commit;
};

const Row kRows[] = {
    {ENOENT, "ENOENT", 2, 2, 2, 2, 2, 2, 2},
    {ENOTDIR, "ENOTDIR", 3, 3, 3, 3, 3, 3, 3},
    {ENAMETOOLONG, "ENAMETOOLONG", 3, 3, 3, 3, 3, 3, 3},
    {ELOOP, "ELOOP", 3, 3, 3, 3, 3, 3, 3},
    {EMFILE, "EMFILE", 4, 4, 4, 4, 4, 4, 4},
    {ENFILE, "ENFILE", 4, 4, 4, 4, 4, 4, 4},
    {EACCES, "EACCES", 5, 5, 5, 5, 5, 5, 5},
    {EPERM, "EPERM", 5, 5, 5, 5, 5, 5, 5},
    {EISDIR, "EISDIR", 5, 5, 5, 5, 5, 5, 5},
    {ETXTBSY, "ETXTBSY", 5, 5, 5, 5, 5, 5, 5},
    {EBUSY, "EBUSY", 5, 5, 5, 5, 5, 5, 5},
    // No room is a short write where data is written, also by a sync that
    // has to write back; anywhere else it is no fault the call can have.
    {ENOSPC, "ENOSPC", 162, 162, 101, 162, 162, 162, 101},
    {EDQUOT, "EDQUOT", 162, 162, 101, 162, 162, 162, 101},
    {EFBIG, "EFBIG", 162, 162, 101, 162, 162, 162, 101},
    {EROFS, "EROFS", 150, 150, 150, 150, 150, 150, 150},
    {ENXIO, "ENXIO", 152, 152, 152, 152, 152, 152, 152},
    {ENODEV, "ENODEV", 152, 152, 152, 152, 152, 152, 152},
#ifdef ENOMEDIUM
    {ENOMEDIUM, "ENOMEDIUM", 152, 152, 152, 152, 152, 152, 152},
#endif
    // EIO: a write fault where data goes out, a read fault where it comes in
    // or the position is taken, a general failure at an open or an erasure.
    {EIO, "EIO", 162, 161, 160, 161, 160, 162, 160},
    // Anything else is a general failure.
    {EINVAL, "EINVAL", 162, 162, 162, 162, 162, 162, 162},
    {EBADF, "EBADF", 162, 162, 162, 162, 162, 162, 162},
    {EOVERFLOW, "EOVERFLOW", 162, 162, 162, 162, 162, 162, 162},
    {EAGAIN, "EAGAIN", 162, 162, 162, 162, 162, 162, 162},
    {EINTR, "EINTR", 162, 162, 162, 162, 162, 162, 162},
    {0, "no errno", 162, 162, 162, 162, 162, 162, 162},
    {-1, "a negative errno", 162, 162, 162, 162, 162, 162, 162},
    {100000, "an errno no system has", 162, 162, 162, 162, 162, 162, 162},
};

TEST(PosixErrors, EveryErrnoGivesItsResultForEveryCall) {
  for (const Row& row : kRows) {
    const IoResult want[] = {row.open,  row.read,  row.write, row.seek,
                             row.close, row.erase, row.commit};
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
      EXPECT_EQ(FromErrno(row.err, kCalls[i]), want[i]) << row.name << " at " << kCallNames[i];
    }
  }
}

TEST(PosixErrors, NoErrnoReadsAsSuccess) {
  // Every result is a failure that ends a checked step: none is 0.
  for (int err = -2; err < 4096; ++err) {
    for (const PosixCall call : kCalls) EXPECT_NE(FromErrno(err, call), kIoOk) << err;
  }
}

}  // namespace

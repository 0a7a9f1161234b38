// The errno table proved where the machine gives no real fault: libfiu's
// POSIX preload fails one call of the built program, picked by fault_shim's
// count of the calls on its own files, with a chosen errno. Each row names
// the installation, the call and the errno, and the outcome that the failure
// tables give for that step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "fault_fixture.h"

#ifndef QV_FAULT_SHIM
#error "QV_FAULT_SHIM must name the fault_shim library"
#endif

namespace qvtest {
namespace {

const char kFiuPreload[] = "/usr/lib/fiu/fiu_posix_preload.so";

// libfiu's points for the calls the backend makes.
const char kOpen[] = "posix/io/oc/open";
const char kRead[] = "posix/io/rw/read";
const char kReadShort[] = "posix/io/rw/read/reduce";
const char kWrite[] = "posix/io/rw/write";
const char kWriteShort[] = "posix/io/rw/write/reduce";
const char kClose[] = "posix/io/oc/close";
const char kUnlink[] = "posix/io/dir/unlink";
const char kOpenDir[] = "posix/io/dir/opendir";
const char kCommit[] = "posix/io/sync/fdatasync";
// fault_shim's own points.
const char kSeek[] = "qv/lseek";
const char kFstat[] = "qv/fstat";

// The calls on the program's files, in the order of the run, for a
// relocation: opens 1 FileExists, 2 the setup file, 3 the target, 4 the
// setup file again; reads 1 the record, 2 the old stamp, 3 the scan (for a
// target longer than the 1 MiB read buffer, 4 is the end-of-file query's
// read of the second chunk ahead); writes
// 1 the stamp, 2 the record; closes 1 FileExists, 2 the setup file, 3 the
// setup file after the write, 4 the target. Where the setup file records no
// position, close 2 is the one before the erasure. Without the tag, close 3
// is the target's. With upper-case names every open first reads the
// directory (opendir 1 FileExists, 2 the setup file, 3 the target) and keeps
// the spelling it found for the reopen and the erasure. Seeks: 1 to the old stamp, 2
// to the start of the scan, 3 behind the tag, where the scan's first read
// brings the tag; without the tag, 3 is the scan's look at its position.
// Every open looks at what it opened (fstat 1 to 4 as the opens); without
// the tag, fstat 4 is the scan's look at the size. Syncs: 1 the target
// after the stamp, 2 the setup file after the record; where the stamp is
// in place, 1 the target before the erasure.
enum class Start {
  Relocating,
  NoStampPos,
  StampInPlace,
  NoTag,
  NoTagTwoChunks,
  UpperCase,
  UpperCaseNoStampPos
};

constexpr size_t kChunk = 1 << 20;  // the hosted backend's read buffer
constexpr size_t kTwoChunks = kChunk + 300;

struct Row {
  const char* name;
  Start start;
  const char* point;
  int nth;
  int err;
  Outcome want;
  bool fromOn = false;  // fail every call from the Nth on
  bool met = true;      // the run reaches the Nth call; false: it must not make it
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Installation Make(Start start) {
  switch (start) {
    case Start::Relocating:
    case Start::UpperCase:
      return Relocating();
    case Start::NoStampPos:
    case Start::UpperCaseNoStampPos:
      return NoStampPos();
    case Start::StampInPlace:
      return StampInPlace();
    case Start::NoTag:
      return NoTag();
    case Start::NoTagTwoChunks:
      return NoTagOfSize(kTwoChunks);
  }
  return Relocating();
}

bool UpperCaseNames(Start start) {
  return start == Start::UpperCase || start == Start::UpperCaseNoStampPos;
}

constexpr auto U = SetupAfter::Unchanged;
constexpr auto P = SetupAfter::NewPos;
constexpr auto TU = TargetAfter::Unchanged;
constexpr auto TS = TargetAfter::Stamped;

const std::string kNone;
const std::string kScanned = kBanner;

// The reopen of the setup file (checked) with each errno of the table.
Outcome Reopen(int code, const char* report) { return Failed(code, report, kScanned, U, TS); }
// The stamp write with each errno of the table.
Outcome StampWrite(int code, const char* report) { return Failed(code, report, kScanned, U, TU); }
// The read of the record with each errno of the table.
Outcome RecordRead(int code, const char* report) { return Failed(code, report, kNone, U, TU); }
// The erasure of a setup file that records no position.
Outcome Erase(int code, const char* report) { return Failed(code, report, kNone, U, TU); }
// The sync of the target after the stamp write, before the record is written.
Outcome StampCommit(int code, const char* report) { return Failed(code, report, kScanned, U, TS); }

const Row kRows[] = {
    // The probed opens: only "not found" at the presence test counts as absent.
    {"exists_probe_not_found", Start::Relocating, kOpen, 1, ENOENT, LeftAlone()},
    {"exists_probe_denied_counts_as_present", Start::Relocating, kOpen, 1, EACCES, Upgraded()},
    {"exists_probe_too_many_files_counts_as_present", Start::Relocating, kOpen, 1, EMFILE,
     Upgraded()},
    {"setup_open_denied", Start::Relocating, kOpen, 2, EACCES, LeftAlone()},
    {"setup_open_not_found", Start::Relocating, kOpen, 2, ENOENT, LeftAlone()},
    {"every_open_denied", Start::Relocating, kOpen, 1, EACCES, LeftAlone(), true},
    {"target_open_denied", Start::Relocating, kOpen, 3, EACCES, NotFound()},
    {"target_open_io_error", Start::Relocating, kOpen, 3, EIO, NotFound()},
    {"target_open_write_protected", Start::Relocating, kOpen, 3, EROFS, NotFound()},

    // The checked reopen of the setup file, through every row of the table.
    {"reopen_ENOENT", Start::Relocating, kOpen, 4, ENOENT,
     Reopen(2, "Runtime error 002 at 0002:0040.")},
    {"reopen_ENOTDIR", Start::Relocating, kOpen, 4, ENOTDIR,
     Reopen(3, "Runtime error 003 at 0002:0040.")},
    {"reopen_ENAMETOOLONG", Start::Relocating, kOpen, 4, ENAMETOOLONG,
     Reopen(3, "Runtime error 003 at 0002:0040.")},
    {"reopen_ELOOP", Start::Relocating, kOpen, 4, ELOOP,
     Reopen(3, "Runtime error 003 at 0002:0040.")},
    {"reopen_EMFILE", Start::Relocating, kOpen, 4, EMFILE,
     Reopen(4, "Runtime error 004 at 0002:0040.")},
    {"reopen_ENFILE", Start::Relocating, kOpen, 4, ENFILE,
     Reopen(4, "Runtime error 004 at 0002:0040.")},
    {"reopen_EACCES", Start::Relocating, kOpen, 4, EACCES,
     Reopen(5, "Runtime error 005 at 0002:0040.")},
    {"reopen_EPERM", Start::Relocating, kOpen, 4, EPERM,
     Reopen(5, "Runtime error 005 at 0002:0040.")},
    {"reopen_EISDIR", Start::Relocating, kOpen, 4, EISDIR,
     Reopen(5, "Runtime error 005 at 0002:0040.")},
    {"reopen_ETXTBSY", Start::Relocating, kOpen, 4, ETXTBSY,
     Reopen(5, "Runtime error 005 at 0002:0040.")},
    {"reopen_EBUSY", Start::Relocating, kOpen, 4, EBUSY,
     Reopen(5, "Runtime error 005 at 0002:0040.")},
    {"reopen_EROFS", Start::Relocating, kOpen, 4, EROFS,
     Reopen(150, "Runtime error 150 at 0002:0040.")},
    {"reopen_ENXIO", Start::Relocating, kOpen, 4, ENXIO,
     Reopen(152, "Runtime error 152 at 0002:0040.")},
    {"reopen_ENODEV", Start::Relocating, kOpen, 4, ENODEV,
     Reopen(152, "Runtime error 152 at 0002:0040.")},
    {"reopen_ENOMEDIUM", Start::Relocating, kOpen, 4, ENOMEDIUM,
     Reopen(152, "Runtime error 152 at 0002:0040.")},
    {"reopen_EIO", Start::Relocating, kOpen, 4, EIO,
     Reopen(162, "Runtime error 162 at 0002:0040.")},
    {"reopen_EINVAL", Start::Relocating, kOpen, 4, EINVAL,
     Reopen(162, "Runtime error 162 at 0002:0040.")},

    // Reads: each step, then the table's rows at the read of the record.
    {"record_read_EIO", Start::Relocating, kRead, 1, EIO,
     RecordRead(161, "Runtime error 161 at 0001:0010.")},
    {"old_stamp_read_EIO", Start::Relocating, kRead, 2, EIO,
     Failed(161, "Runtime error 161 at 0001:0060.", kNone, U, TU)},
    {"scan_read_EIO", Start::Relocating, kRead, 3, EIO,
     Failed(161, "Runtime error 161 at 0002:0018.", kScanned, U, TU)},
    // The read ahead behind a full chunk fails at the read of that chunk,
    // after the dots of the first.
    {"scan_read_ahead_EIO", Start::NoTagTwoChunks, kRead, 4, EIO,
     Failed(161, "Runtime error 161 at 0002:0018.", kScanned + std::string(kChunk / 201, '.'), U,
            TU)},
    {"record_read_ENXIO", Start::Relocating, kRead, 1, ENXIO,
     RecordRead(152, "Runtime error 152 at 0001:0010.")},
    {"record_read_ENODEV", Start::Relocating, kRead, 1, ENODEV,
     RecordRead(152, "Runtime error 152 at 0001:0010.")},
    {"record_read_ENOMEDIUM", Start::Relocating, kRead, 1, ENOMEDIUM,
     RecordRead(152, "Runtime error 152 at 0001:0010.")},
    {"record_read_EACCES", Start::Relocating, kRead, 1, EACCES,
     RecordRead(5, "Runtime error 005 at 0001:0010.")},
    {"record_read_EISDIR", Start::Relocating, kRead, 1, EISDIR,
     RecordRead(5, "Runtime error 005 at 0001:0010.")},
    {"record_read_ENOSPC_is_no_write", Start::Relocating, kRead, 1, ENOSPC,
     RecordRead(162, "Runtime error 162 at 0001:0010.")},
    {"record_read_EINVAL", Start::Relocating, kRead, 1, EINVAL,
     RecordRead(162, "Runtime error 162 at 0001:0010.")},
    {"record_read_interrupted_is_retried", Start::Relocating, kRead, 1, EINTR, Upgraded()},
    {"scan_read_interrupted_is_retried", Start::Relocating, kRead, 3, EINTR, Upgraded()},
    {"record_read_short_is_continued", Start::Relocating, kReadShort, 1, 0, Upgraded()},
    {"old_stamp_read_short_is_continued", Start::Relocating, kReadShort, 2, 0, Upgraded()},

    // Writes: both steps, then the table's rows at the stamp write.
    {"stamp_write_ENOSPC", Start::Relocating, kWrite, 1, ENOSPC,
     StampWrite(101, "Runtime error 101 at 0002:0030.")},
    {"record_write_ENOSPC", Start::Relocating, kWrite, 2, ENOSPC,
     Failed(101, "Runtime error 101 at 0002:0050.", kScanned, U, TS)},
    {"record_write_EIO", Start::Relocating, kWrite, 2, EIO,
     Failed(160, "Runtime error 160 at 0002:0050.", kScanned, U, TS)},
    {"stamp_write_EDQUOT", Start::Relocating, kWrite, 1, EDQUOT,
     StampWrite(101, "Runtime error 101 at 0002:0030.")},
    {"stamp_write_EFBIG", Start::Relocating, kWrite, 1, EFBIG,
     StampWrite(101, "Runtime error 101 at 0002:0030.")},
    {"stamp_write_EIO", Start::Relocating, kWrite, 1, EIO,
     StampWrite(160, "Runtime error 160 at 0002:0030.")},
    {"stamp_write_EROFS", Start::Relocating, kWrite, 1, EROFS,
     StampWrite(150, "Runtime error 150 at 0002:0030.")},
    {"stamp_write_ENXIO", Start::Relocating, kWrite, 1, ENXIO,
     StampWrite(152, "Runtime error 152 at 0002:0030.")},
    {"stamp_write_ENODEV", Start::Relocating, kWrite, 1, ENODEV,
     StampWrite(152, "Runtime error 152 at 0002:0030.")},
    {"stamp_write_ENOMEDIUM", Start::Relocating, kWrite, 1, ENOMEDIUM,
     StampWrite(152, "Runtime error 152 at 0002:0030.")},
    {"stamp_write_EACCES", Start::Relocating, kWrite, 1, EACCES,
     StampWrite(5, "Runtime error 005 at 0002:0030.")},
    {"stamp_write_EPERM", Start::Relocating, kWrite, 1, EPERM,
     StampWrite(5, "Runtime error 005 at 0002:0030.")},
    {"stamp_write_EINVAL", Start::Relocating, kWrite, 1, EINVAL,
     StampWrite(162, "Runtime error 162 at 0002:0030.")},
    {"stamp_write_interrupted_is_retried", Start::Relocating, kWrite, 1, EINTR, Upgraded()},
    {"stamp_write_short_is_continued", Start::Relocating, kWriteShort, 1, 0, Upgraded()},
    {"record_write_short_is_continued", Start::Relocating, kWriteShort, 2, 0, Upgraded()},

    // Closes: every checked close of every path.
    {"exists_probe_close_EIO", Start::Relocating, kClose, 1, EIO,
     Failed(160, "Runtime error 160 at 0003:0010.", kNone, U, TU)},
    {"setup_close_EIO", Start::Relocating, kClose, 2, EIO,
     Failed(160, "Runtime error 160 at 0001:0040.", kNone, U, TU)},
    {"setup_close_after_write_EIO", Start::Relocating, kClose, 3, EIO,
     Failed(160, "Runtime error 160 at 0002:0060.", kScanned, P, TS)},
    {"target_close_EIO", Start::Relocating, kClose, 4, EIO,
     Failed(160, "Runtime error 160 at 0002:0070.", kScanned, P, TS)},
    {"setup_close_before_erasure_EIO", Start::NoStampPos, kClose, 2, EIO,
     Failed(160, "Runtime error 160 at 0001:0020.", kNone, U, TU)},
    // The target without a tag is 300 bytes long: one dot.
    {"target_close_without_tag_EIO", Start::NoTag, kClose, 3, EIO,
     Failed(160, "Runtime error 160 at 0002:0080.", kScanned + "." + kCorrupt, U, TU)},
    {"target_close_ENOSPC_is_no_write", Start::Relocating, kClose, 4, ENOSPC,
     Failed(162, "Runtime error 162 at 0002:0070.", kScanned, P, TS)},
    {"target_close_interrupted_is_closed", Start::Relocating, kClose, 4, EINTR, Upgraded()},

    // The erasure: every row of the table that an unlink can give.
    {"erase_ENOENT", Start::NoStampPos, kUnlink, 1, ENOENT,
     Erase(2, "Runtime error 002 at 0001:0030.")},
    {"erase_ENOTDIR", Start::NoStampPos, kUnlink, 1, ENOTDIR,
     Erase(3, "Runtime error 003 at 0001:0030.")},
    {"erase_ENAMETOOLONG", Start::NoStampPos, kUnlink, 1, ENAMETOOLONG,
     Erase(3, "Runtime error 003 at 0001:0030.")},
    {"erase_ELOOP", Start::NoStampPos, kUnlink, 1, ELOOP,
     Erase(3, "Runtime error 003 at 0001:0030.")},
    {"erase_EACCES", Start::NoStampPos, kUnlink, 1, EACCES,
     Erase(5, "Runtime error 005 at 0001:0030.")},
    {"erase_EPERM", Start::NoStampPos, kUnlink, 1, EPERM,
     Erase(5, "Runtime error 005 at 0001:0030.")},
    {"erase_EISDIR", Start::NoStampPos, kUnlink, 1, EISDIR,
     Erase(5, "Runtime error 005 at 0001:0030.")},
    {"erase_EBUSY", Start::NoStampPos, kUnlink, 1, EBUSY,
     Erase(5, "Runtime error 005 at 0001:0030.")},
    {"erase_EROFS", Start::NoStampPos, kUnlink, 1, EROFS,
     Erase(150, "Runtime error 150 at 0001:0030.")},
    {"erase_EIO", Start::NoStampPos, kUnlink, 1, EIO,
     Erase(162, "Runtime error 162 at 0001:0030.")},
    {"erase_EINVAL", Start::NoStampPos, kUnlink, 1, EINVAL,
     Erase(162, "Runtime error 162 at 0001:0030.")},
    {"erase_stamp_in_place_EACCES", Start::StampInPlace, kUnlink, 1, EACCES,
     Failed(5, "Runtime error 005 at 0001:0070.", kNone, U, TU)},
    {"erase_stamp_in_place_ENOENT", Start::StampInPlace, kUnlink, 1, ENOENT,
     Failed(2, "Runtime error 002 at 0001:0070.", kNone, U, TU)},

    // Syncs: each of the three, then the table's rows at the stamp's. A
    // sync that fails before the erasure leaves the setup file in place.
    {"stamp_commit_EIO", Start::Relocating, kCommit, 1, EIO,
     StampCommit(160, "Runtime error 160 at 0002:0038.")},
    {"record_commit_EIO", Start::Relocating, kCommit, 2, EIO,
     Failed(160, "Runtime error 160 at 0002:0058.", kScanned, P, TS)},
    {"commit_before_erasure_EIO", Start::StampInPlace, kCommit, 1, EIO,
     Failed(160, "Runtime error 160 at 0001:0068.", kNone, U, TU)},
    {"commit_before_erasure_ENOSPC", Start::StampInPlace, kCommit, 1, ENOSPC,
     Failed(101, "Runtime error 101 at 0001:0068.", kNone, U, TU)},
    {"stamp_commit_ENOSPC", Start::Relocating, kCommit, 1, ENOSPC,
     StampCommit(101, "Runtime error 101 at 0002:0038.")},
    {"stamp_commit_EDQUOT", Start::Relocating, kCommit, 1, EDQUOT,
     StampCommit(101, "Runtime error 101 at 0002:0038.")},
    {"stamp_commit_EROFS", Start::Relocating, kCommit, 1, EROFS,
     StampCommit(150, "Runtime error 150 at 0002:0038.")},
    {"stamp_commit_EBADF", Start::Relocating, kCommit, 1, EBADF,
     StampCommit(162, "Runtime error 162 at 0002:0038.")},
    // A file that cannot be synced has nothing to make durable.
    {"stamp_commit_EINVAL_is_durable", Start::Relocating, kCommit, 1, EINVAL, Upgraded()},
    {"commit_before_erasure_EINVAL_is_durable", Start::StampInPlace, kCommit, 1, EINVAL,
     SetupErased()},
    {"record_commit_interrupted_is_retried", Start::Relocating, kCommit, 2, EINTR, Upgraded()},
    // Where the setup file records no position nothing is synced.
    {"erasure_without_position_syncs_nothing", Start::NoStampPos, kCommit, 1, EIO, SetupErased(),
     true, false},

    // Seeks and the end-of-file query.
    {"old_stamp_seek_EIO", Start::Relocating, kSeek, 1, EIO,
     Failed(161, "Runtime error 161 at 0001:0050.", kNone, U, TU)},
    {"scan_start_seek_EIO", Start::Relocating, kSeek, 2, EIO,
     Failed(161, "Runtime error 161 at 0002:0010.", kScanned, U, TU)},
    {"new_stamp_seek_EIO", Start::Relocating, kSeek, 3, EIO,
     Failed(161, "Runtime error 161 at 0002:0028.", kScanned, U, TU)},
    {"old_stamp_seek_EINVAL", Start::Relocating, kSeek, 1, EINVAL,
     Failed(162, "Runtime error 162 at 0001:0050.", kNone, U, TU)},
    {"old_stamp_seek_ENXIO", Start::Relocating, kSeek, 1, ENXIO,
     Failed(152, "Runtime error 152 at 0001:0050.", kNone, U, TU)},
    {"scan_position_EIO", Start::NoTag, kSeek, 3, EIO,
     Failed(161, "Runtime error 161 at 0002:0020.", kScanned + ".", U, TU)},
    {"scan_size_EIO", Start::NoTag, kFstat, 4, EIO,
     Failed(161, "Runtime error 161 at 0002:0020.", kScanned + ".", U, TU)},
    // Behind the short last chunk of a longer target the query asks the
    // position and the size again.
    {"two_chunk_scan_position_EIO", Start::NoTagTwoChunks, kSeek, 3, EIO,
     Failed(161, "Runtime error 161 at 0002:0020.", kScanned + std::string(kTwoChunks / 201, '.'),
            U, TU)},
    {"two_chunk_scan_size_EIO", Start::NoTagTwoChunks, kFstat, 4, EIO,
     Failed(161, "Runtime error 161 at 0002:0020.", kScanned + std::string(kTwoChunks / 201, '.'),
            U, TU)},
    {"scan_size_EOVERFLOW", Start::NoTag, kFstat, 4, EOVERFLOW,
     Failed(162, "Runtime error 162 at 0002:0020.", kScanned + ".", U, TU)},
    // An open whose look at the opened file fails gives that failure's code.
    {"target_open_fstat_EIO", Start::Relocating, kFstat, 3, EIO, NotFound()},
    {"reopen_fstat_EIO", Start::Relocating, kFstat, 4, EIO,
     Reopen(162, "Runtime error 162 at 0002:0040.")},
    {"reopen_fstat_ENOMEDIUM", Start::Relocating, kFstat, 4, ENOMEDIUM,
     Reopen(152, "Runtime error 152 at 0002:0040.")},

    // Names found ignoring case need the directory read: a directory that
    // cannot be read gives its own code, never "not found". The reopen and
    // the erasure use the spelling the open found, and read no directory.
    {"upper_case_every_directory_read_fails", Start::UpperCase, kOpenDir, 1, EMFILE, LeftAlone(),
     true},
    {"upper_case_setup_lookup_fails", Start::UpperCase, kOpenDir, 2, EMFILE, LeftAlone()},
    {"upper_case_target_lookup_fails", Start::UpperCase, kOpenDir, 3, EMFILE, NotFound()},
    {"upper_case_reopen_reads_no_directory", Start::UpperCase, kOpenDir, 4, EMFILE, Upgraded(),
     true, false},
    {"upper_case_erasure_reads_no_directory", Start::UpperCaseNoStampPos, kOpenDir, 3, EMFILE,
     SetupErased(), true, false},
};

class InjectedFault : public testing::TestWithParam<Row> {};

TEST_P(InjectedFault, TakesTheWayOutOfItsStep) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "libfiu's POSIX preload wraps malloc, which the sanitizer runtime owns: "
                  "injected faults run against the optimised build";
#endif
  if (std::string(QV_FAULT_SHIM).empty()) {
    GTEST_SKIP() << "built without libfiu-dev: fault_shim could not be built";
  }
  if (access(kFiuPreload, R_OK) != 0) {
    GTEST_SKIP() << kFiuPreload << " is missing: install libfiu0 (fiu-utils)";
  }
  const Row& row = GetParam();
  TempDir dir;
  const Installation before = Make(row.start);
  const bool upper = UpperCaseNames(row.start);
  const std::string setupPath = dir.path() + (upper ? "/SETUP.QV" : "/setup.qv");
  const std::string targetPath = dir.path() + (upper ? "/QV.EXE" : "/qv.exe");
  WriteFileBytes(setupPath, before.setup);
  WriteFileBytes(targetPath, before.target);

  TempDir logDir;
  const std::string log = logDir.path() + "/faults";
  const ProcessResult got = RunProgram(
      dir.path(), {},
      {"LD_PRELOAD=" + std::string(QV_FAULT_SHIM) + " " + kFiuPreload,
       std::string("QV_FAULT_POINT=") + row.point, "QV_FAULT_NTH=" + std::to_string(row.nth),
       "QV_FAULT_ERRNO=" + std::to_string(row.err),
       row.fromOn ? "QV_FAULT_FROM=1" : "QV_FAULT_FROM=0", "QV_FAULT_LOG=" + log});
  ExpectOutcome(got, row.want, before, setupPath, targetPath);
  // A row proves nothing unless the run met its fault, or, where the row
  // says that the call is not made, unless the run did not make it.
  if (row.met) {
    EXPECT_NE(ReadFileBytes(log), Bytes())
        << "the run never reached call " << row.nth << " of " << row.point;
  } else {
    EXPECT_EQ(ReadFileBytes(log), Bytes())
        << "the run made call " << row.nth << " of " << row.point;
  }
}

std::string RowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Libfiu, InjectedFault, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace qvtest

// The hosted backend's failures where the machine gives no real fault:
// libfiu's POSIX preload fails one call of the built program, picked by
// fault_shim's count of the calls on its own files, with a chosen errno.
// Each row names the installation, the step of the run, the call and the
// errno; the call's number comes from the reference run's order of steps,
// and where the step is checked, the report, the screen and the files come
// from the step's place in the reference run. The rows take each step
// through each class of failure it can meet; which errno gives which I/O
// result is the errno table's own unit test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "call_order.h"
#include "fault_fixture.h"

#ifndef QV_FAULT_SHIM
#error "QV_FAULT_SHIM must name the fault_shim library"
#endif

namespace qvtest {
namespace {

using reference::Step;

const char kFiuPreload[] = "/usr/lib/fiu/fiu_posix_preload.so";

// libfiu's points for the calls the backend makes.
const char kOpen[] = "posix/io/oc/open";
const char kRead[] = "posix/io/rw/read";
const char kReadShort[] = "posix/io/rw/read/reduce";
const char kWrite[] = "posix/io/rw/write";
const char kWriteShort[] = "posix/io/rw/write/reduce";
const char kClose[] = "posix/io/oc/close";
const char kOpenDir[] = "posix/io/dir/fdopendir";
const char kCommit[] = "posix/io/sync/fdatasync";
// fault_shim's own points.
const char kUnlink[] = "qv/unlinkat";
const char kSeek[] = "qv/lseek";
const char kFstat[] = "qv/fstat";

Call CallOf(const std::string& point) {
  if (point == kOpen) return Call::Open;
  if (point == kRead || point == kReadShort) return Call::Read;
  if (point == kWrite || point == kWriteShort) return Call::Write;
  if (point == kClose) return Call::Close;
  if (point == kUnlink) return Call::Unlink;
  if (point == kOpenDir) return Call::OpenDir;
  if (point == kCommit) return Call::Sync;
  if (point == kSeek) return Call::Seek;
  return Call::Fstat;
}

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

// What a row must give: a checked step's failure with `code` (the rest
// comes from the reference run), or where `code` is 0, `outcome`.
struct Want {
  int code;
  Outcome outcome;
};
Want Fails(int code) { return Want{code, Outcome{}}; }
Want Gives(const Outcome& outcome) { return Want{0, outcome}; }

struct Row {
  const char* name;
  Start start;
  Step step;          // the step whose call fails
  const char* point;  // the call, as libfiu's point for it
  int err;
  Want want;
  bool fromOn = false;   // fail every call from then on
  bool met = true;       // the step makes such a call; false: it must not, nor any later step
  uint64_t scanned = 0;  // for the scan's steps: the first one at or past this many bytes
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

const Row kRows[] = {
    // The probed opens: only "not found" at the presence test counts as absent.
    {"exists_probe_not_found", Start::Relocating, Step::ProbeOpen, kOpen, ENOENT,
     Gives(LeftAlone())},
    {"exists_probe_denied_counts_as_present", Start::Relocating, Step::ProbeOpen, kOpen, EACCES,
     Gives(Upgraded())},
    {"exists_probe_too_many_files_counts_as_present", Start::Relocating, Step::ProbeOpen, kOpen,
     EMFILE, Gives(Upgraded())},
    {"setup_open_denied", Start::Relocating, Step::OpenSetup, kOpen, EACCES, Gives(LeftAlone())},
    {"setup_open_not_found", Start::Relocating, Step::OpenSetup, kOpen, ENOENT, Gives(LeftAlone())},
    {"every_open_denied", Start::Relocating, Step::ProbeOpen, kOpen, EACCES, Gives(LeftAlone()),
     true},
    {"target_open_denied", Start::Relocating, Step::OpenTarget, kOpen, EACCES, Gives(NotFound())},
    {"target_open_io_error", Start::Relocating, Step::OpenTarget, kOpen, EIO, Gives(NotFound())},
    {"target_open_write_protected", Start::Relocating, Step::OpenTarget, kOpen, EROFS,
     Gives(NotFound())},

    // The checked reopen of the setup file: each class of the table an open
    // can give.
    {"reopen_ENOENT", Start::Relocating, Step::ReopenSetupFile, kOpen, ENOENT, Fails(2)},
    {"reopen_ENOTDIR", Start::Relocating, Step::ReopenSetupFile, kOpen, ENOTDIR, Fails(3)},
    {"reopen_EMFILE", Start::Relocating, Step::ReopenSetupFile, kOpen, EMFILE, Fails(4)},
    {"reopen_EACCES", Start::Relocating, Step::ReopenSetupFile, kOpen, EACCES, Fails(5)},
    {"reopen_EROFS", Start::Relocating, Step::ReopenSetupFile, kOpen, EROFS, Fails(150)},
    {"reopen_ENXIO", Start::Relocating, Step::ReopenSetupFile, kOpen, ENXIO, Fails(152)},
    {"reopen_EIO", Start::Relocating, Step::ReopenSetupFile, kOpen, EIO, Fails(162)},

    // Reads: each step, then each class at the read of the record.
    {"record_read_EIO", Start::Relocating, Step::ReadSetupRecord, kRead, EIO, Fails(161)},
    {"old_stamp_read_EIO", Start::Relocating, Step::ReadOldStamp, kRead, EIO, Fails(161)},
    {"scan_read_EIO", Start::Relocating, Step::ReadTarget, kRead, EIO, Fails(161)},
    // The read ahead behind a full chunk fails at the read of that chunk,
    // after the dots of the first.
    {"scan_read_ahead_EIO", Start::NoTagTwoChunks, Step::ReadTarget, kRead, EIO, Fails(161), false,
     true, kChunk},
    {"record_read_ENXIO", Start::Relocating, Step::ReadSetupRecord, kRead, ENXIO, Fails(152)},
    {"record_read_EACCES", Start::Relocating, Step::ReadSetupRecord, kRead, EACCES, Fails(5)},
    {"record_read_ENOSPC_is_no_write", Start::Relocating, Step::ReadSetupRecord, kRead, ENOSPC,
     Fails(162)},
    {"record_read_interrupted_is_retried", Start::Relocating, Step::ReadSetupRecord, kRead, EINTR,
     Gives(Upgraded())},
    {"scan_read_interrupted_is_retried", Start::Relocating, Step::ReadTarget, kRead, EINTR,
     Gives(Upgraded())},
    {"record_read_short_is_continued", Start::Relocating, Step::ReadSetupRecord, kReadShort, 0,
     Gives(Upgraded())},
    {"old_stamp_read_short_is_continued", Start::Relocating, Step::ReadOldStamp, kReadShort, 0,
     Gives(Upgraded())},

    // Writes: both steps, then each class at the stamp write.
    {"stamp_write_ENOSPC", Start::Relocating, Step::WriteStamp, kWrite, ENOSPC, Fails(101)},
    {"record_write_ENOSPC", Start::Relocating, Step::WriteStampPos, kWrite, ENOSPC, Fails(101)},
    {"record_write_EIO", Start::Relocating, Step::WriteStampPos, kWrite, EIO, Fails(160)},
    {"stamp_write_EIO", Start::Relocating, Step::WriteStamp, kWrite, EIO, Fails(160)},
    {"stamp_write_EROFS", Start::Relocating, Step::WriteStamp, kWrite, EROFS, Fails(150)},
    {"stamp_write_ENXIO", Start::Relocating, Step::WriteStamp, kWrite, ENXIO, Fails(152)},
    {"stamp_write_EACCES", Start::Relocating, Step::WriteStamp, kWrite, EACCES, Fails(5)},
    {"stamp_write_EINVAL", Start::Relocating, Step::WriteStamp, kWrite, EINVAL, Fails(162)},
    {"stamp_write_interrupted_is_retried", Start::Relocating, Step::WriteStamp, kWrite, EINTR,
     Gives(Upgraded())},
    {"stamp_write_short_is_continued", Start::Relocating, Step::WriteStamp, kWriteShort, 0,
     Gives(Upgraded())},
    {"record_write_short_is_continued", Start::Relocating, Step::WriteStampPos, kWriteShort, 0,
     Gives(Upgraded())},

    // Closes: every checked close of every path.
    {"exists_probe_close_EIO", Start::Relocating, Step::CloseProbedFile, kClose, EIO, Fails(160)},
    {"setup_close_EIO", Start::Relocating, Step::CloseSetupFile, kClose, EIO, Fails(160)},
    {"setup_close_after_write_EIO", Start::Relocating, Step::CloseSetupAfter, kClose, EIO,
     Fails(160)},
    {"target_close_EIO", Start::Relocating, Step::CloseTarget, kClose, EIO, Fails(160)},
    {"setup_close_before_erasure_EIO", Start::NoStampPos, Step::CloseSetupNoStamp, kClose, EIO,
     Fails(160)},
    {"target_close_without_tag_EIO", Start::NoTag, Step::CloseTargetCorrupt, kClose, EIO,
     Fails(160)},
    {"target_close_ENOSPC_is_no_write", Start::Relocating, Step::CloseTarget, kClose, ENOSPC,
     Fails(162)},
    {"target_close_interrupted_is_closed", Start::Relocating, Step::CloseTarget, kClose, EINTR,
     Gives(Upgraded())},

    // The erasures: each class of the table an unlink can give.
    {"erase_ENOENT", Start::NoStampPos, Step::EraseSetupNoStamp, kUnlink, ENOENT, Fails(2)},
    {"erase_ENOTDIR", Start::NoStampPos, Step::EraseSetupNoStamp, kUnlink, ENOTDIR, Fails(3)},
    {"erase_EACCES", Start::NoStampPos, Step::EraseSetupNoStamp, kUnlink, EACCES, Fails(5)},
    {"erase_EROFS", Start::NoStampPos, Step::EraseSetupNoStamp, kUnlink, EROFS, Fails(150)},
    {"erase_EIO", Start::NoStampPos, Step::EraseSetupNoStamp, kUnlink, EIO, Fails(162)},
    {"erase_stamp_in_place_EACCES", Start::StampInPlace, Step::EraseSetupUpgraded, kUnlink, EACCES,
     Fails(5)},
    {"erase_stamp_in_place_ENOENT", Start::StampInPlace, Step::EraseSetupUpgraded, kUnlink, ENOENT,
     Fails(2)},

    // Syncs: each of the three, then each class at the stamp's. A sync that
    // fails before the erasure leaves the setup file in place.
    {"stamp_commit_EIO", Start::Relocating, Step::CommitStamp, kCommit, EIO, Fails(160)},
    {"record_commit_EIO", Start::Relocating, Step::CommitSetupRecord, kCommit, EIO, Fails(160)},
    {"commit_before_erasure_EIO", Start::StampInPlace, Step::CommitTargetUpgraded, kCommit, EIO,
     Fails(160)},
    {"commit_before_erasure_ENOSPC", Start::StampInPlace, Step::CommitTargetUpgraded, kCommit,
     ENOSPC, Fails(101)},
    {"stamp_commit_ENOSPC", Start::Relocating, Step::CommitStamp, kCommit, ENOSPC, Fails(101)},
    {"stamp_commit_EROFS", Start::Relocating, Step::CommitStamp, kCommit, EROFS, Fails(150)},
    {"stamp_commit_EBADF", Start::Relocating, Step::CommitStamp, kCommit, EBADF, Fails(162)},
    // A file that cannot be synced has nothing to make durable.
    {"stamp_commit_EINVAL_is_durable", Start::Relocating, Step::CommitStamp, kCommit, EINVAL,
     Gives(Upgraded())},
    {"commit_before_erasure_EINVAL_is_durable", Start::StampInPlace, Step::CommitTargetUpgraded,
     kCommit, EINVAL, Gives(SetupErased())},
    {"record_commit_interrupted_is_retried", Start::Relocating, Step::CommitSetupRecord, kCommit,
     EINTR, Gives(Upgraded())},
    // Where the setup file records no position nothing is synced.
    {"erasure_without_position_syncs_nothing", Start::NoStampPos, Step::EraseSetupNoStamp, kCommit,
     EIO, Gives(SetupErased()), true, false},

    // Seeks and the end-of-file query.
    {"old_stamp_seek_EIO", Start::Relocating, Step::SeekOldStamp, kSeek, EIO, Fails(161)},
    {"scan_start_seek_EIO", Start::Relocating, Step::SeekTargetStart, kSeek, EIO, Fails(161)},
    {"tag_found_seek_EIO", Start::Relocating, Step::SeekTagFound, kSeek, EIO, Fails(161)},
    {"old_stamp_seek_EINVAL", Start::Relocating, Step::SeekOldStamp, kSeek, EINVAL, Fails(162)},
    {"old_stamp_seek_ENXIO", Start::Relocating, Step::SeekOldStamp, kSeek, ENXIO, Fails(152)},
    {"scan_position_EIO", Start::NoTag, Step::TargetAtEnd, kSeek, EIO, Fails(161)},
    {"scan_size_EIO", Start::NoTag, Step::TargetAtEnd, kFstat, EIO, Fails(161)},
    // Behind the short last chunk of a longer target the query asks the
    // position and the size again.
    {"two_chunk_scan_position_EIO", Start::NoTagTwoChunks, Step::TargetAtEnd, kSeek, EIO,
     Fails(161)},
    {"two_chunk_scan_size_EIO", Start::NoTagTwoChunks, Step::TargetAtEnd, kFstat, EIO, Fails(161)},
    {"scan_size_EOVERFLOW", Start::NoTag, Step::TargetAtEnd, kFstat, EOVERFLOW, Fails(162)},
    // The folder that cannot be looked at is not worked in: every file
    // operation gives that failure's code, and the presence test's is no
    // "not found".
    {"folder_look_EIO", Start::Relocating, Step::ProbeOpen, kFstat, EIO, Gives(LeftAlone())},
    // The descriptor that the reopen's look took is given back; a failure
    // to do so changes nothing.
    {"reopen_look_close_EIO", Start::Relocating, Step::ReopenSetupFile, kClose, EIO,
     Gives(Upgraded())},
    // An open whose look at the file fails gives that failure's code.
    {"target_open_fstat_EIO", Start::Relocating, Step::OpenTarget, kFstat, EIO, Gives(NotFound())},
    {"reopen_fstat_EIO", Start::Relocating, Step::ReopenSetupFile, kFstat, EIO, Fails(162)},
    {"reopen_fstat_ENOMEDIUM", Start::Relocating, Step::ReopenSetupFile, kFstat, ENOMEDIUM,
     Fails(152)},

    // Names found ignoring case need the directory read: a directory that
    // cannot be read gives its own code, never "not found". The reopen and
    // the erasure use the spelling the open found, and read no directory.
    {"upper_case_every_directory_read_fails", Start::UpperCase, Step::ProbeOpen, kOpenDir, EMFILE,
     Gives(LeftAlone()), true},
    {"upper_case_setup_lookup_fails", Start::UpperCase, Step::OpenSetup, kOpenDir, EMFILE,
     Gives(LeftAlone())},
    {"upper_case_target_lookup_fails", Start::UpperCase, Step::OpenTarget, kOpenDir, EMFILE,
     Gives(NotFound())},
    {"upper_case_reopen_reads_no_directory", Start::UpperCase, Step::ReopenSetupFile, kOpenDir,
     EMFILE, Gives(Upgraded()), true, false},
    {"upper_case_erasure_reads_no_directory", Start::UpperCaseNoStampPos, Step::EraseSetupNoStamp,
     kOpenDir, EMFILE, Gives(SetupErased()), true, false},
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
  // Which call to fail, and what the failure gives, from the step's place
  // in the reference run.
  const memory::Directory files = AsDirectory(before, upper);
  const reference::Expected run = reference::Run(files);
  const CallPlace place =
      PlaceOf(files, run, row.step, CallOf(row.point), upper, FolderDepth(dir.path()), row.scanned);
  ASSERT_GE(place.index, 0) << "the run takes no step " << reference::StepName(row.step);
  ASSERT_EQ(place.made, row.met) << reference::StepName(row.step)
                                 << (place.made ? " makes" : " makes no") << " call of "
                                 << row.point;
  const Outcome want = row.want.code != 0
                           ? FailedAt(run, static_cast<size_t>(place.index), row.want.code)
                           : row.want.outcome;
  const ProcessResult got = RunProgram(
      dir.path(), {},
      {"LD_PRELOAD=" + std::string(QV_FAULT_SHIM) + " " + kFiuPreload,
       std::string("QV_FAULT_POINT=") + row.point, "QV_FAULT_NTH=" + std::to_string(place.nth),
       "QV_FAULT_ERRNO=" + std::to_string(row.err),
       row.fromOn ? "QV_FAULT_FROM=1" : "QV_FAULT_FROM=0", "QV_FAULT_LOG=" + log});
  ExpectOutcome(got, want, before, setupPath, targetPath);
  // A row proves nothing unless the run met its fault, or, where the row
  // says that the call is not made, unless the run did not make it.
  if (row.met) {
    EXPECT_NE(ReadFileBytes(log), Bytes())
        << "the run never reached call " << place.nth << " of " << row.point;
  } else {
    EXPECT_EQ(ReadFileBytes(log), Bytes())
        << "the run made call " << place.nth << " of " << row.point;
  }
}

std::string RowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Libfiu, InjectedFault, testing::ValuesIn(kRows), RowName);

// A read of the directory that fails half-way, in the look for another
// spelling of qv.exe (the installation holds QV.EXE): every readdir from the
// second on fails. The failure's own code, as --check shows it, never "not
// found" and never a spelling met before the failure: the directory was not
// read whole, so which entry is the one cannot be told.
struct DirectoryReadRow {
  const char* name;
  int err;
  int code;  // the I/O result the check line names
};

void PrintTo(const DirectoryReadRow& row, std::ostream* os) { *os << row.name; }

const DirectoryReadRow kDirectoryReadRows[] = {{"EIO", EIO, 162}, {"ENXIO", ENXIO, 152}};

class DirectoryReadFailsHalfWay : public testing::TestWithParam<DirectoryReadRow> {};

TEST_P(DirectoryReadFailsHalfWay, GivesItsOwnCode) {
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
  const DirectoryReadRow& row = GetParam();
  TempDir dir;
  const Installation before = Relocating();
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/QV.EXE";
  WriteFileBytes(setupPath, before.setup);
  WriteFileBytes(targetPath, before.target);
  TempDir logDir;
  const std::string log = logDir.path() + "/faults";
  ProcessOptions options;
  options.argv = {QV_PROGRAM, "--check"};
  options.directory = dir.path();
  options.environment = {"LD_PRELOAD=" + std::string(QV_FAULT_SHIM) + " " + kFiuPreload,
                         "QV_FAULT_POINT=qv/readdir",
                         "QV_FAULT_NTH=2",
                         "QV_FAULT_ERRNO=" + std::to_string(row.err),
                         "QV_FAULT_FROM=1",
                         "QV_FAULT_LOG=" + log};
  const ProcessResult got = RunProcess(options);
  EXPECT_EQ(got.exitCode, 2);
  EXPECT_EQ(got.standardOutput,
            "not-found QV.EXE not found!: qv.exe cannot be opened for reading and writing (I/O "
            "result " +
                std::to_string(row.code) + ")\n");
  EXPECT_NE(ReadFileBytes(log), Bytes()) << "no read of the directory failed";
  EXPECT_EQ(ReadFileBytes(setupPath), before.setup);
  EXPECT_EQ(ReadFileBytes(targetPath), before.target);
}

INSTANTIATE_TEST_SUITE_P(Libfiu, DirectoryReadFailsHalfWay, testing::ValuesIn(kDirectoryReadRows),
                         [](const testing::TestParamInfo<DirectoryReadRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest

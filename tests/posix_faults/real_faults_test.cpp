// The errno table proved on the built program with the faults the machine
// really gives: a full file system, a read-only one, one whose disk fails, a
// user whom permission bits bind, immutable files, the limits on open
// descriptors and on the file size, a target that is running. Each group is
// a table of rows: the installation, where the fault is, and the outcome that
// the failure tables give for the step that meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "../harness/program_texts.h"
#include "fault_fixture.h"

namespace qvtest {
namespace {

constexpr auto U = SetupAfter::Unchanged;
constexpr auto P = SetupAfter::NewPos;
constexpr auto PR = SetupAfter::PartlyRewritten;
constexpr auto TU = TargetAfter::Unchanged;
constexpr auto TS = TargetAfter::Stamped;
constexpr auto TP = TargetAfter::PartStamp;

std::string Dots(size_t count) { return std::string(count, '.'); }

std::string MakeDir(const std::string& path, mode_t mode = 0755) {
  std::filesystem::create_directory(path);
  chmod(path.c_str(), mode);
  return path;
}

// --- A full file system -----------------------------------------------------

// A 64 KiB tmpfs holds the installation and a filler that takes every page
// left, so that the stamp gets room only where the target's last page has it.
struct DiskFullRow {
  const char* name;
  size_t targetSize;
  size_t tagAt;
  Outcome want;
  bool shortWrite;  // the stamp straddles the end of the last page
};

void PrintTo(const DiskFullRow& row, std::ostream* os) { *os << row.name; }

const DiskFullRow kDiskFullRows[] = {
    // The stamp starts at a page boundary: no byte of it fits.
    {"stamp_behind_a_page_end", 8192, 8189,
     Failed(101, At::WriteStamp, kBanner + Dots(8192 / 201), U, TU), false},
    // Two bytes fit in the last page: the write comes back short, and its
    // continuation fails.
    {"stamp_straddling_a_page_end", 8190, 8187,
     Failed(101, At::WriteStamp, kBanner + Dots(8190 / 201), U, TP), true},
    // Seven or more bytes behind the tag: the stamp needs no new room, and
    // the record is written over itself.
    {"stamp_inside_the_target", 8192, 100, Upgraded(), false},
};

class DiskFull : public testing::TestWithParam<DiskFullRow> {};

TEST_P(DiskFull, StampWrite) {
  const DiskFullRow& row = GetParam();
  TempDir base;
  const std::string root = MakeDir(base.path() + "/tmpfs");
  Mount mount("qvfull", root, "tmpfs", 0, "size=64k,mode=0755");
  if (!mount.ok()) GTEST_SKIP() << mount.error();

  const Installation before = Relocating(row.targetSize, row.tagAt);
  WriteInstallation(before, root);
  const int filler = open((root + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  const std::vector<char> page(4096, 'f');
  while (write(filler, page.data(), page.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC) << "the filler should have filled the file system";
  close(filler);

  const ProcessResult got = RunProgram(root);
  ExpectOutcome(got, row.want, before, root + "/setup.qv", root + "/qv.exe");
  if (row.shortWrite) {
    EXPECT_GT(ReadFileBytes(root + "/qv.exe").size(), before.target.size())
        << "the fixture should give a write that comes back short";
  }
}

std::string DiskFullName(const testing::TestParamInfo<DiskFullRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, DiskFull, testing::ValuesIn(kDiskFullRows), DiskFullName);

// --- The file size limit ----------------------------------------------------

// RLIMIT_FSIZE makes writes past it fail with EFBIG, and sends SIGXFSZ, which
// the program must not die of: the write is a short one, 101.
struct SizeLimitRow {
  const char* name;
  size_t targetSize;
  size_t tagAt;
  long limit;
  Outcome want;
};

void PrintTo(const SizeLimitRow& row, std::ostream* os) { *os << row.name; }

const SizeLimitRow kSizeLimitRows[] = {
    {"stamp_past_the_limit", 300, 297, 300, Failed(101, At::WriteStamp, kBanner + ".", U, TU)},
    // Only StampPos is written back, and the limit cuts it in two.
    {"record_past_the_limit", 150, 40, 126, Failed(101, At::WriteStampPos, kBanner, PR, TS)},
    {"everything_within_the_limit", 300, 40, 385, Upgraded()},
};

class FileSizeLimit : public testing::TestWithParam<SizeLimitRow> {};

TEST_P(FileSizeLimit, Writes) {
  const SizeLimitRow& row = GetParam();
  TempDir dir;
  const Installation before = Relocating(row.targetSize, row.tagAt);
  WriteInstallation(before, dir.path());
  const ProcessResult got = RunProgram(dir.path(), {}, {}, row.limit);
  ExpectOutcome(got, row.want, before, dir.path() + "/setup.qv", dir.path() + "/qv.exe");
}

std::string SizeLimitName(const testing::TestParamInfo<SizeLimitRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rlimit, FileSizeLimit, testing::ValuesIn(kSizeLimitRows), SizeLimitName);

// --- A read-only file system ------------------------------------------------

// A folder bind-mounted read-only gives EROFS (150, write-protected). Opens
// for reading and writing fail there, so a checked step meets EROFS only
// where the file it opened lives elsewhere: the setup file's entry on the
// read-only mount is a symbolic link to a writable file, and its erasure
// removes that entry.
enum class Where { ReadOnly, Writable };

struct ReadOnlyRow {
  const char* name;
  Installation (*make)();
  Where runIn;
  Where setupIn;
  Where targetIn;
  Outcome want;
};

void PrintTo(const ReadOnlyRow& row, std::ostream* os) { *os << row.name; }

Installation MakeRelocating() { return Relocating(); }

const ReadOnlyRow kReadOnlyRows[] = {
    {"installation_read_only", MakeRelocating, Where::ReadOnly, Where::ReadOnly, Where::ReadOnly,
     LeftAlone()},
    {"erasure_of_a_setup_file_naming_no_offset", NoStampPos, Where::ReadOnly, Where::Writable,
     Where::Writable, Failed(150, At::EraseSetupNoStamp, "", U, TU)},
    {"erasure_of_an_upgraded_setup_file", StampInPlace, Where::ReadOnly, Where::Writable,
     Where::Writable, Failed(150, At::EraseSetupUpgraded, "", U, TU)},
    {"target_read_only", MakeRelocating, Where::Writable, Where::Writable, Where::ReadOnly,
     NotFound()},
};

class ReadOnly : public testing::TestWithParam<ReadOnlyRow> {};

TEST_P(ReadOnly, BindMount) {
  const ReadOnlyRow& row = GetParam();
  TempDir base;
  // The read-only view shows `source`; files that live in the writable folder
  // are linked from the other one.
  const std::string source = MakeDir(base.path() + "/source");
  const std::string readOnly = MakeDir(base.path() + "/readonly");
  const std::string writable = MakeDir(base.path() + "/writable");
  const Installation before = row.make();
  auto place = [&](const char* name, const Bytes& bytes, Where where) {
    const std::string real = (where == Where::ReadOnly ? source : writable) + "/" + name;
    WriteFileBytes(real, bytes);
    if (where != row.runIn) {
      const std::string seen = (where == Where::ReadOnly ? readOnly : writable) + "/" + name;
      const std::string entry = (row.runIn == Where::ReadOnly ? source : writable) + "/" + name;
      EXPECT_EQ(symlink(seen.c_str(), entry.c_str()), 0);
    }
    return real;
  };
  const std::string setupPath = place("setup.qv", before.setup, row.setupIn);
  const std::string targetPath = place("qv.exe", before.target, row.targetIn);

  Mount mount(source, readOnly, nullptr, MS_BIND, "");
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  if (!mount.RemountReadOnly()) GTEST_SKIP() << mount.error();

  const ProcessResult got = RunProgram(row.runIn == Where::ReadOnly ? readOnly : writable);
  ExpectOutcome(got, row.want, before, setupPath, targetPath);
}

std::string ReadOnlyName(const testing::TestParamInfo<ReadOnlyRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Erofs, ReadOnly, testing::ValuesIn(kReadOnlyRows), ReadOnlyName);

// --- A failing disk ---------------------------------------------------------

// failing_fs.py shows a backing folder and fails reads, writes, closes or
// erasures of one file as its rules say: EIO unless a rule names another.
struct DiskFaultRow {
  const char* name;
  Installation (*make)();
  std::vector<std::string> rules;
  Outcome want;
};

void PrintTo(const DiskFaultRow& row, std::ostream* os) { *os << row.name; }

// The tag at 3000 of 4000 bytes, the old stamp at 100.
Installation LongTarget() { return Relocating(4000, 3000); }

const DiskFaultRow kDiskFaultRows[] = {
    {"record_read",
     MakeRelocating,
     {"read:setup.qv:0"},
     Failed(161, At::ReadSetupRecord, "", U, TU)},
    {"record_read_after_200_bytes",
     MakeRelocating,
     {"read:setup.qv:200"},
     Failed(161, At::ReadSetupRecord, "", U, TU)},
    {"record_read_not_ready",
     MakeRelocating,
     {"read:setup.qv:0:ENXIO"},
     Failed(152, At::ReadSetupRecord, "", U, TU)},
    {"old_stamp_read",
     MakeRelocating,
     {"read:qv.exe:100"},
     Failed(161, At::ReadOldStamp, "", U, TU)},
    // The scan gets the 1000 good bytes (four dots), then the fault.
    {"scan_read",
     LongTarget,
     {"read:qv.exe:1000"},
     Failed(161, At::ReadTarget, kBanner + Dots(4), U, TU)},
    // Without the tag the scan asks for the size after its first read.
    {"scan_size", NoTag, {"stat:qv.exe"}, Failed(161, At::TargetAtEnd, kBanner + ".", U, TU)},
    {"stamp_write",
     MakeRelocating,
     {"write:qv.exe:0"},
     Failed(160, At::WriteStamp, kBanner, U, TU)},
    {"stamp_write_after_3_bytes",
     MakeRelocating,
     {"write:qv.exe:46"},
     Failed(160, At::WriteStamp, kBanner, U, TP)},
    {"stamp_write_disk_full",
     MakeRelocating,
     {"write:qv.exe:0:ENOSPC"},
     Failed(101, At::WriteStamp, kBanner, U, TU)},
    {"record_write",
     MakeRelocating,
     {"write:setup.qv:0"},
     Failed(160, At::WriteStampPos, kBanner, U, TS)},
    {"record_write_after_2_bytes",
     MakeRelocating,
     {"write:setup.qv:126"},
     Failed(160, At::WriteStampPos, kBanner, PR, TS)},
    // The first close of the setup file is that of the presence test.
    {"presence_test_close",
     MakeRelocating,
     {"flush:setup.qv"},
     Failed(160, At::CloseProbedFile, "", U, TU)},
    {"target_close",
     MakeRelocating,
     {"flush:qv.exe"},
     Failed(160, At::CloseTarget, kBanner, P, TS)},
    {"target_close_without_tag",
     NoTag,
     {"flush:qv.exe"},
     Failed(160, At::CloseTargetCorrupt, kBanner + "." + kCorrupt, U, TU)},
    // A sync that fails: the run ends there, the files as the steps before
    // left them; before the erasure the setup file stays.
    {"stamp_commit",
     MakeRelocating,
     {"fsync:qv.exe"},
     Failed(160, At::CommitStamp, kBanner, U, TS)},
    {"record_commit_disk_full",
     MakeRelocating,
     {"fsync:setup.qv:ENOSPC"},
     Failed(101, At::CommitSetupRecord, kBanner, P, TS)},
    {"commit_before_erasure",
     StampInPlace,
     {"fsync:qv.exe"},
     Failed(160, At::CommitTargetUpgraded, "", U, TU)},
    // A file system that cannot sync the file: it counts as durable.
    {"commit_not_supported", MakeRelocating, {"fsync:qv.exe:EINVAL"}, Upgraded()},
    // An erasure that fails with EIO is no read and no write: general failure.
    {"erasure", NoStampPos, {"unlink:setup.qv"}, Failed(162, At::EraseSetupNoStamp, "", U, TU)},
    {"erasure_write_protected",
     StampInPlace,
     {"unlink:setup.qv:EROFS"},
     Failed(150, At::EraseSetupUpgraded, "", U, TU)},
};

class DiskFault : public testing::TestWithParam<DiskFaultRow> {};

TEST_P(DiskFault, Fuse) {
  const DiskFaultRow& row = GetParam();
  TempDir base;
  const std::string backing = MakeDir(base.path() + "/backing");
  const std::string mountpoint = MakeDir(base.path() + "/mnt");
  const Installation before = row.make();
  WriteInstallation(before, backing);
  FailingFs fs(backing, mountpoint, row.rules);
  if (!fs.ok()) GTEST_SKIP() << fs.error();

  const ProcessResult got = RunProgram(mountpoint);
  ExpectOutcome(got, row.want, before, backing + "/setup.qv", backing + "/qv.exe");
}

std::string DiskFaultName(const testing::TestParamInfo<DiskFaultRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Eio, DiskFault, testing::ValuesIn(kDiskFaultRows), DiskFaultName);

// --- Permissions ------------------------------------------------------------

// The program run by setpriv as user and group 65534 with no supplementary
// groups: EACCES, 5, where the permission bits bind that user. The run
// trusts a folder and files of its own user or of root only, so each entry
// belongs to one of the two, and only its owner may write it.
constexpr uid_t kRoot = 0;
constexpr uid_t kUser = 65534;

struct PermissionRow {
  const char* name;
  Installation (*make)();
  uid_t dirOwner;
  mode_t dirMode;
  uid_t setupOwner;
  mode_t setupMode;
  uid_t targetOwner;
  mode_t targetMode;
  Outcome want;
};

void PrintTo(const PermissionRow& row, std::ostream* os) { *os << row.name; }

const PermissionRow kPermissionRows[] = {
    {"erasure_in_a_folder_of_root", NoStampPos, kRoot, 0755, kUser, 0644, kUser, 0644,
     Failed(5, At::EraseSetupNoStamp, "", U, TU)},
    {"erasure_of_an_upgraded_setup_file", StampInPlace, kRoot, 0755, kUser, 0644, kUser, 0644,
     Failed(5, At::EraseSetupUpgraded, "", U, TU)},
    {"relocation_in_a_folder_of_root", MakeRelocating, kRoot, 0755, kUser, 0644, kUser, 0644,
     Upgraded()},
    {"setup_file_of_root", MakeRelocating, kUser, 0755, kRoot, 0644, kUser, 0644, LeftAlone()},
    {"target_of_root", MakeRelocating, kUser, 0755, kUser, 0644, kRoot, 0644, NotFound()},
    {"setup_file_read_only", MakeRelocating, kUser, 0755, kUser, 0444, kUser, 0644, LeftAlone()},
    {"target_read_only", MakeRelocating, kUser, 0755, kUser, 0644, kUser, 0444, NotFound()},
    {"folder_not_searchable", MakeRelocating, kRoot, 0700, kRoot, 0644, kRoot, 0644, LeftAlone()},
};

class Permission : public testing::TestWithParam<PermissionRow> {};

TEST_P(Permission, Unprivileged) {
  if (!IsRoot()) GTEST_SKIP() << "setpriv needs root to change to user 65534";
  const PermissionRow& row = GetParam();
  TempDir dir;
  const Installation before = row.make();
  WriteInstallation(before, dir.path());
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  ASSERT_EQ(chown(setupPath.c_str(), row.setupOwner, row.setupOwner), 0);
  ASSERT_EQ(chown(targetPath.c_str(), row.targetOwner, row.targetOwner), 0);
  ASSERT_EQ(chown(dir.path().c_str(), row.dirOwner, row.dirOwner), 0);
  chmod(setupPath.c_str(), row.setupMode);
  chmod(targetPath.c_str(), row.targetMode);
  chmod(dir.path().c_str(), row.dirMode);

  // The build tree may be closed to user 65534: a copy of the program runs.
  std::string why;
  const std::string program = CopyForUnprivileged(QV_PROGRAM, &why);
  if (program.empty()) GTEST_SKIP() << why;
  ProcessOptions options;
  options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
  options.directory = dir.path();
  options.timeoutSeconds = 20;
  const ProcessResult got = RunProcess(options);
  ExpectOutcome(got, row.want, before, setupPath, targetPath);
}

std::string PermissionName(const testing::TestParamInfo<PermissionRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Eacces, Permission, testing::ValuesIn(kPermissionRows), PermissionName);

// --- Immutable files --------------------------------------------------------

// chattr +i refuses writing and erasing even to root: EPERM, 5.
enum class Frozen { Folder, Setup, Target };

struct ImmutableRow {
  const char* name;
  Installation (*make)();
  Frozen frozen;
  Outcome want;
};

void PrintTo(const ImmutableRow& row, std::ostream* os) { *os << row.name; }

const ImmutableRow kImmutableRows[] = {
    {"erasure_in_an_immutable_folder", NoStampPos, Frozen::Folder,
     Failed(5, At::EraseSetupNoStamp, "", U, TU)},
    {"erasure_of_an_upgraded_setup_file", StampInPlace, Frozen::Folder,
     Failed(5, At::EraseSetupUpgraded, "", U, TU)},
    {"relocation_in_an_immutable_folder", MakeRelocating, Frozen::Folder, Upgraded()},
    {"immutable_setup_file", MakeRelocating, Frozen::Setup, LeftAlone()},
    {"immutable_target", MakeRelocating, Frozen::Target, NotFound()},
};

class ImmutableFile : public testing::TestWithParam<ImmutableRow> {};

TEST_P(ImmutableFile, Eperm) {
  if (!IsRoot()) GTEST_SKIP() << "chattr +i needs root";
  const ImmutableRow& row = GetParam();
  TempDir dir;
  const Installation before = row.make();
  WriteInstallation(before, dir.path());
  const std::string path = row.frozen == Frozen::Folder  ? dir.path()
                           : row.frozen == Frozen::Setup ? dir.path() + "/setup.qv"
                                                         : dir.path() + "/qv.exe";
  Immutable immutable(path);
  if (!immutable.ok()) GTEST_SKIP() << "the temporary folder's file system refuses chattr +i";

  const ProcessResult got = RunProgram(dir.path());
  ExpectOutcome(got, row.want, before, dir.path() + "/setup.qv", dir.path() + "/qv.exe");
}

std::string ImmutableName(const testing::TestParamInfo<ImmutableRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Chattr, ImmutableFile, testing::ValuesIn(kImmutableRows), ImmutableName);

// --- Open descriptors -------------------------------------------------------

// ulimit -n leaves the program descriptors 0 to 2 and `limit` - 3 more:
// EMFILE, 4. The run holds at most six at once (the folder, a pin for each
// of the two files, qv.exe open, setup.qv open again and the look before
// that reopen) and takes them all before its first file operation: under
// any limit from 4 to 9 a run either does the whole upgrade or fails there
// with the report, before it has touched anything, and a run under the same
// limit again does the same. (With none free the dynamic loader cannot even
// open the C library.)
struct DescriptorRow {
  const char* name;
  Installation (*make)();
  bool upperCase;  // names that are found by reading the directory
  Outcome enough;  // with 6 descriptors free
};

void PrintTo(const DescriptorRow& row, std::ostream* os) { *os << row.name; }

const DescriptorRow kDescriptorRows[] = {
    {"relocation", MakeRelocating, false, Upgraded()},
    {"relocation_upper_case_names", MakeRelocating, true, Upgraded()},
    {"stamp_in_place", StampInPlace, false, SetupErased()},
    {"stamp_in_place_upper_case_names", StampInPlace, true, SetupErased()},
    {"no_position", NoStampPos, false, SetupErased()},
};

class Descriptors : public testing::TestWithParam<DescriptorRow> {};

TEST_P(Descriptors, AllOrNothingFrom4To9) {
  const DescriptorRow& row = GetParam();
  for (int limit = 4; limit <= 9; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    TempDir dir;
    const Installation before = row.make();
    const std::string setupPath = dir.path() + (row.upperCase ? "/SETUP.QV" : "/setup.qv");
    const std::string targetPath = dir.path() + (row.upperCase ? "/QV.EXE" : "/qv.exe");
    WriteFileBytes(setupPath, before.setup);
    WriteFileBytes(targetPath, before.target);
    // Descriptors the test runner may have left open are closed first.
    const std::string script =
        "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; ulimit -n " +
        std::to_string(limit) + " && exec \"$0\"";
    const Outcome want = limit >= 9 ? row.enough
                                    : Failed(4, At::TakeFileHandles, "", SetupAfter::Unchanged,
                                             TargetAfter::Unchanged);
    ExpectOutcome(RunProgram(dir.path(), {"/bin/sh", "-c", script}), want, before, setupPath,
                  targetPath);
    if (limit < 9) {
      // The next run under the limit ends the same way, and one with
      // enough descriptors does the whole upgrade.
      ExpectOutcome(RunProgram(dir.path(), {"/bin/sh", "-c", script}), want, before, setupPath,
                    targetPath);
      ExpectOutcome(RunProgram(dir.path()), row.enough, before, setupPath, targetPath);
    }
  }
}

std::string DescriptorName(const testing::TestParamInfo<DescriptorRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Ulimit, Descriptors, testing::ValuesIn(kDescriptorRows), DescriptorName);

// --- A running program ------------------------------------------------------

// A file that is being run cannot be opened for writing: ETXTBSY, 5.
class BusyFile : public testing::TestWithParam<const char*> {};

TEST_P(BusyFile, Etxtbsy) {
  const std::string name = GetParam();
  TempDir dir;
  Installation before = Relocating();
  if (name == "qv.exe") before.target = ReadFileBytes("/bin/sleep");
  if (name == "setup.qv") before.setup = ReadFileBytes("/bin/sleep");
  WriteInstallation(before, dir.path());
  const std::string busy = dir.path() + "/" + name;
  chmod(busy.c_str(), 0755);

  const pid_t pid = fork();
  if (pid == 0) {
    execl(busy.c_str(), busy.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // Wait until the file is the running program's image.
  bool running = false;
  for (int i = 0; i < 250 && !running; ++i) {
    std::error_code ignored;
    running = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) ==
              std::filesystem::path(busy);
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(running) << "the copy of /bin/sleep did not start";
  const int probe = open(busy.c_str(), O_RDWR);
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "this kernel lets a running program's file be opened for writing";
  }
  ASSERT_EQ(errno, ETXTBSY);

  const ProcessResult got = RunProgram(dir.path());
  ExpectOutcome(got, name == "qv.exe" ? NotFound() : LeftAlone(), before, dir.path() + "/setup.qv",
                dir.path() + "/qv.exe");
}

INSTANTIATE_TEST_SUITE_P(Running, BusyFile, testing::Values("setup.qv", "qv.exe"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] == 's' ? "setup" : "target");
                         });

}  // namespace
}  // namespace qvtest

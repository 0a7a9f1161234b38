// The built program on a file system that loses what was not synced when
// the power fails: power_cut_fs.py keeps every write in its own memory
// until the file is synced, puts erasures on its disk (the backing folder)
// at once, and is killed in place of the machine. After each run below the
// backing folder must hold an upgraded installation, or one that the next
// run upgrades; the log of the file system gives the order of the syncs and
// the erasure. The first three kill the file system after the runs of the
// three ways an upgrade used to be lost; the table makes it kill itself
// right before or right after each sync and erasure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fault_fixture.h"

#ifndef QV_POWER_CUT_FS
#error "QV_POWER_CUT_FS must name power_cut_fs.py"
#endif

namespace qvtest {
namespace {

std::string MakeDir(const std::string& path) {
  std::filesystem::create_directory(path);
  return path;
}

std::string ReadLog(const std::string& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A folder with a backing folder (the disk), a mount point and the log.
struct Machine {
  TempDir base;
  std::string backing = MakeDir(base.path() + "/backing");
  std::string mountpoint = MakeDir(base.path() + "/mnt");
  std::string log = base.path() + "/syncs";
};

std::vector<std::string> LogArgument(const Machine& m) { return {"log=" + m.log}; }

// "Done." is shown, then the power fails: both files are on the disk as
// the run left them.
TEST(PowerCut, AfterDoneTheUpgradeIsOnTheDisk) {
  Machine m;
  const Installation before = Relocating();
  WriteInstallation(before, m.backing);
  FailingFs fs(m.backing, m.mountpoint, LogArgument(m), QV_POWER_CUT_FS);
  if (!fs.ok()) GTEST_SKIP() << fs.error();

  const ProcessResult got = RunProgram(m.mountpoint);
  fs.Kill();
  ExpectOutcome(got, Upgraded(), before, m.backing + "/setup.qv", m.backing + "/qv.exe");
  // The stamp is durable before the record is written, the record before
  // "Done.".
  EXPECT_EQ(ReadLog(m.log), "fsync qv.exe\nfsync setup.qv\n");
}

// A relocation, then a run that finds the stamp in place and erases the
// setup file, then the power fails: the erasure is on the disk, and so is
// the stamp it relies on.
TEST(PowerCut, AnErasureAfterARelocationFindsTheStampOnTheDisk) {
  Machine m;
  const Installation before = Relocating();
  WriteInstallation(before, m.backing);
  FailingFs fs(m.backing, m.mountpoint, LogArgument(m), QV_POWER_CUT_FS);
  if (!fs.ok()) GTEST_SKIP() << fs.error();

  const ProcessResult first = RunProgram(m.mountpoint);
  EXPECT_EQ(first.exitCode, 0);
  const ProcessResult second = RunProgram(m.mountpoint);
  fs.Kill();
  ExpectOutcome(second, Outcome{0, "", "", SetupAfter::Erased, TargetAfter::Stamped}, before,
                m.backing + "/setup.qv", m.backing + "/qv.exe");
  EXPECT_EQ(ReadLog(m.log),
            "fsync qv.exe\nfsync setup.qv\n"
            "fsync qv.exe\nunlink setup.qv\n");
}

// An installer copies a stamped qv.exe into place without a sync, and the
// run finds the stamp and erases the setup file: the copy is made durable
// before the erasure.
TEST(PowerCut, AQvExeCopiedInIsOnTheDiskBeforeTheSetupFileIsErased) {
  Machine m;
  const Installation old = Relocating();  // no stamp at the recorded offset
  const Installation copied = StampInPlace();
  WriteInstallation(old, m.backing);
  FailingFs fs(m.backing, m.mountpoint, LogArgument(m), QV_POWER_CUT_FS);
  if (!fs.ok()) GTEST_SKIP() << fs.error();

  WriteFileBytes(m.mountpoint + "/qv.exe", copied.target);
  ASSERT_EQ(ReadFileBytes(m.mountpoint + "/qv.exe"), copied.target);
  ASSERT_EQ(ReadFileBytes(m.backing + "/qv.exe"), old.target)
      << "the file system should hold the copy in memory, not on its disk";

  const ProcessResult got = RunProgram(m.mountpoint);
  fs.Kill();
  ExpectOutcome(got, SetupErased(), copied, m.backing + "/setup.qv", m.backing + "/qv.exe");
  EXPECT_EQ(ReadLog(m.log), "fsync qv.exe\nunlink setup.qv\n");
}

// --- The power cut at each sync and erasure ---------------------------------

// The file system kills itself at the sync or erasure that `cut` names
// (power_cut_fs.py's cut=WHEN:OP:NAME:N), in the last of `runs` runs. Right
// after, the backing folder must never lack the setup file while qv.exe
// there lacks the stamp at the position it recorded; the runs that follow
// on the disk alone (the machine started again) must leave the setup file
// erased and qv.exe as `want` holds it.
struct CutRow {
  const char* name;
  bool copyIn;  // an installer copies StampInPlace()'s qv.exe in first, without a sync
  int runs;
  const char* cut;
  bool wantCopied;  // qv.exe in the end: the copy as it came; otherwise Relocating()'s, stamped
};

void PrintTo(const CutRow& row, std::ostream* os) { *os << row.name; }

const CutRow kCutRows[] = {
    {"before_the_stamp_is_synced", false, 1, "before:fsync:qv.exe:1", false},
    {"after_the_stamp_is_synced", false, 1, "after:fsync:qv.exe:1", false},
    {"before_the_record_is_synced", false, 1, "before:fsync:setup.qv:1", false},
    {"after_the_record_is_synced", false, 1, "after:fsync:setup.qv:1", false},
    {"before_the_sync_ahead_of_the_erasure", false, 2, "before:fsync:qv.exe:2", false},
    {"after_the_erasure", false, 2, "after:unlink:setup.qv:1", false},
    // The copy lost: the old qv.exe is on the disk, and is upgraded.
    {"copy_in_before_its_sync", true, 1, "before:fsync:qv.exe:1", false},
    {"copy_in_after_its_sync", true, 1, "after:fsync:qv.exe:1", true},
    {"copy_in_after_the_erasure", true, 1, "after:unlink:setup.qv:1", true},
};

bool HasStampAt(const Bytes& target, uint32_t at) {
  return uint64_t(at) + kStampText.size() <= target.size() &&
         std::equal(kStampText.begin(), kStampText.end(), target.begin() + at);
}

class PowerCutAt : public testing::TestWithParam<CutRow> {};

TEST_P(PowerCutAt, LeavesAnUpgradedOrRedoableInstallation) {
  const CutRow& row = GetParam();
  Machine m;
  const Installation old = Relocating();
  const Installation copied = StampInPlace();
  WriteInstallation(old, m.backing);
  const std::string setup = m.backing + "/setup.qv";
  const std::string target = m.backing + "/qv.exe";
  {
    FailingFs fs(m.backing, m.mountpoint, {std::string("cut=") + row.cut}, QV_POWER_CUT_FS);
    if (!fs.ok()) GTEST_SKIP() << fs.error();
    if (row.copyIn) WriteFileBytes(m.mountpoint + "/qv.exe", copied.target);
    for (int r = 1; r < row.runs; ++r) EXPECT_EQ(RunProgram(m.mountpoint).exitCode, 0);
    // The position the setup file records before the run that is cut.
    const uint32_t recorded = StampPosOf(ReadFileBytes(m.mountpoint + "/setup.qv"));
    const ProcessResult cut = RunProgram(m.mountpoint);
    fs.Kill();
    EXPECT_FALSE(cut.timedOut);
    // The request under way when the power went fails: the run meets it.
    EXPECT_NE(cut.exitCode, 0) << "the run never came to the cut";
    if (!std::filesystem::exists(setup)) {
      EXPECT_TRUE(HasStampAt(ReadFileBytes(target), recorded))
          << "setup.qv is erased on the disk, and qv.exe there lacks the stamp at " << recorded;
    }
  }
  // The machine is up again: runs on the disk until the setup file is gone.
  for (int r = 0; r < 3 && std::filesystem::exists(setup); ++r) {
    EXPECT_EQ(RunProgram(m.backing).exitCode, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(setup)) << "the installation is never upgraded";
  Bytes want = row.wantCopied ? copied.target : old.target;
  if (!row.wantCopied) {
    std::copy(kStampText.begin(), kStampText.end(), want.begin() + old.newStampPos);
  }
  EXPECT_EQ(ReadFileBytes(target), want);
}

std::string CutName(const testing::TestParamInfo<CutRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(PowerCutFs, PowerCutAt, testing::ValuesIn(kCutRows), CutName);

}  // namespace
}  // namespace qvtest

// The built program on a file system that loses what was not synced when
// the power fails: power_cut_fs.py keeps every write in its own memory
// until the file is synced, puts erasures on its disk (the backing folder)
// at once, and is killed in place of the machine. After each run below the
// backing folder must hold an upgraded installation, or one that the next
// run upgrades; the log of the file system gives the order of the syncs and
// the erasure.
#include <gtest/gtest.h>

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

std::vector<std::string> LogArgument(const Machine& m) { return {m.log}; }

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

}  // namespace
}  // namespace qvtest

// What --check says where the case table cannot set the scene: a qv.exe
// that is setup.qv under another name, and a standard output that cannot
// take the check's line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"

namespace qvtest {
namespace {

ProcessResult RunWith(const std::string& dir, const std::string& shellLine) {
  ProcessOptions program;
  program.argv = {"/bin/sh", "-c", "exec \"$0\" " + shellLine, QV_PROGRAM};
  program.directory = dir;
  return RunProcess(program);
}

// Both names lead to one file: no program to upgrade, whichever is asked.
TEST(CheckLine, TargetThatIsTheSetupFileUnderAnotherName) {
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  ASSERT_EQ(link((dir.path() + "/setup.qv").c_str(), (dir.path() + "/qv.exe").c_str()), 0);

  const ProcessResult check = RunWith(dir.path(), "--check");
  ASSERT_FALSE(check.timedOut);
  EXPECT_EQ(check.exitCode, 2);
  EXPECT_EQ(check.standardOutput,
            "not-found QV.EXE not found!: qv.exe is setup.qv under another name\n");
  EXPECT_EQ(check.standardError, "");

  const ProcessResult run = RunWith(dir.path(), "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError, NotFoundStream());
  EXPECT_EQ(FirstDifference(setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
}

// The status says it all where standard output cannot take the line.
TEST(CheckLine, StatusStandsWhereTheLineCannotBeWritten) {
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  Bytes target = Letters(300);
  target[40] = target[41] = target[42] = '*';
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  WriteFileBytes(dir.path() + "/qv.exe", target);
  const ProcessResult got = RunWith(dir.path(), "--check >/dev/full");
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_EQ(FirstDifference(setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
  EXPECT_EQ(FirstDifference(target, ReadFileBytes(dir.path() + "/qv.exe")), "");
}

}  // namespace
}  // namespace qvtest

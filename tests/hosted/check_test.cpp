// What --check says where the case table cannot set the scene: a qv.exe
// that is setup.qv under another name, a setup file with a second name, and
// a standard output that cannot take the check's line.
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
// The names are two links of the user's to one file; a file with a second
// name of its own (a hard link) is refused before (below).
TEST(CheckLine, TargetThatIsTheSetupFileUnderAnotherName) {
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(dir.path() + "/both", setup);
  ASSERT_EQ(symlink("both", (dir.path() + "/setup.qv").c_str()), 0);
  ASSERT_EQ(symlink("both", (dir.path() + "/qv.exe").c_str()), 0);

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

// One file under both names as a hard link: a file with more than one name
// is refused, by the check as by the run, and nothing is touched.
TEST(CheckLine, SetupFileWithASecondNameIsRefused) {
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  const std::string setupPath = dir.path() + "/setup.qv";
  WriteFileBytes(setupPath, setup);
  ASSERT_EQ(link(setupPath.c_str(), (dir.path() + "/qv.exe").c_str()), 0);
  const std::string refusal = "qvupgrade: not run: " + setupPath +
                              " has more than one name; make it a file of its own: cd " +
                              dir.path() +
                              " && cp setup.qv setup.qv.new && mv setup.qv.new setup.qv\n";
  for (const char* arguments : {"--check", ""}) {
    SCOPED_TRACE(arguments);
    const ProcessResult got = RunWith(dir.path(), arguments);
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.exitCode, 77);
    EXPECT_EQ(got.standardOutput, "");
    EXPECT_EQ(Printable(got.standardError), Printable(refusal));
    EXPECT_EQ(FirstDifference(setup, ReadFileBytes(setupPath)), "");
  }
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

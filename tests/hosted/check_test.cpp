// What --check says where the case table cannot set the scene: a qv.exe
// that is setup.qv under another name, a setup file with a second name, a
// standard output that cannot take the check's line, and a folder the run
// refuses.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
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
  EXPECT_EQ(run.standardError, OnPipe(NotFoundStream()));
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
    EXPECT_EQ(got.standardOutput, *arguments == 0 ? "" : "refused " + refusal.substr(20));
    EXPECT_EQ(Printable(got.standardError), Printable(refusal));
    EXPECT_EQ(FirstDifference(setup, ReadFileBytes(setupPath)), "");
  }
}

// A script that reads the status alone would take a lost line for an
// answer: the check ends with the write's I/O result, as --help does, and
// says so on standard error, naming the folder.
TEST(CheckLine, LineThatCannotBeWrittenEndsWithItsIoResult) {
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  Bytes target = Letters(300);
  target[40] = target[41] = target[42] = '*';
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  WriteFileBytes(dir.path() + "/qv.exe", target);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  // Every kind of answer: a relocation, a refused directory, no
  // installation.
  const struct {
    const char* arguments;
    const char* line;
  } rows[] = {
      {"--check", "relocate the 7 bytes at 100"},
      {"-nC missing", "no-directory \""},
      {"-n -C /", "absent neither"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments);
    const ProcessResult got = RunWith(dir.path(), std::string(row.arguments) + " >/dev/full");
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.exitCode, 101);
    const std::string& error = got.standardError;
    const std::string lead =
        "qvupgrade: standard output cannot take the check's line (I/O result 101) (in ";
    const size_t at = error.find(lead);
    ASSERT_NE(at, std::string::npos) << Printable(error);
    EXPECT_EQ(error.substr(error.size() - 1), "\n");
    EXPECT_NE(error.find(std::string("): ") + row.line, at), std::string::npos) << Printable(error);
    EXPECT_EQ(FirstDifference(setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
    EXPECT_EQ(FirstDifference(target, ReadFileBytes(dir.path() + "/qv.exe")), "");
  }
  const ProcessResult inFolder = RunWith(dir.path(), "--check >/dev/full");
  EXPECT_NE(inFolder.standardError.find(std::string("(in ") + real + "): "), std::string::npos)
      << Printable(inFolder.standardError);
}

// A folder others can write: the check refuses it as a run does, with a
// line of its own on standard output and the folder named on standard
// error; neither touches a file.
TEST(CheckLine, RefusalHasItsLineAndTheRunAgrees) {
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  Bytes target = Letters(300);
  target[40] = target[41] = target[42] = '*';
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  WriteFileBytes(dir.path() + "/qv.exe", target);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  const std::string reason = std::string(real) +
                             " is writable by other users; make it writable only by its owner: "
                             "chmod go-w " +
                             real;
  const std::string errorLine = "qvupgrade: not run: " + reason + "\n";

  const ProcessResult check = RunWith(dir.path(), "--check");
  ASSERT_FALSE(check.timedOut);
  EXPECT_EQ(check.exitCode, 77);
  EXPECT_EQ(check.standardOutput, "refused " + reason + "\n");
  EXPECT_EQ(check.standardError, errorLine);

  const ProcessResult run = RunWith(dir.path(), "-q");
  EXPECT_EQ(run.exitCode, 77);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, errorLine);
  EXPECT_EQ(FirstDifference(setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
  EXPECT_EQ(FirstDifference(target, ReadFileBytes(dir.path() + "/qv.exe")), "");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
}

}  // namespace
}  // namespace qvtest

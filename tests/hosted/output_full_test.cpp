// The usage text and the version are the whole result of such a run: where
// standard output cannot take them, the run fails like any failed write
// (101 at 0004:0010) instead of ending with 0, and touches neither file.
#include <gtest/gtest.h>

#include <string>

#include "../harness/case_table.h"
#include "../harness/process.h"

namespace qvtest {
namespace {

TEST(FullStandardOutput, HelpAndVersionThatCannotBeWrittenEndWith101) {
  for (const char* argument : {"--help", "-V"}) {
    SCOPED_TRACE(argument);
    TempDir dir;
    const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
    Bytes target = Letters(300);
    target[40] = target[41] = target[42] = '*';
    WriteFileBytes(dir.path() + "/setup.qv", setup);
    WriteFileBytes(dir.path() + "/qv.exe", target);

    ProcessOptions program;
    program.argv = {"/bin/sh", "-c", std::string("exec \"$0\" ") + argument + " >/dev/full",
                    QV_PROGRAM};
    program.directory = dir.path();
    const ProcessResult got = RunProcess(program);
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.exitCode, 101);
    EXPECT_EQ(got.standardError, "");
    EXPECT_EQ(FirstDifference(setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
    EXPECT_EQ(FirstDifference(target, ReadFileBytes(dir.path() + "/qv.exe")), "");
  }
}

}  // namespace
}  // namespace qvtest

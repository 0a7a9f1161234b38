// The case table against the Windows program under Wine: each case in a
// fresh directory, standard output and the screen captured through pipes.
// Without a console the program writes the screen's characters to standard
// error, as the hosted program does when standard error is no terminal.
#include "../harness/case_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../harness/process.h"
#include "wine.h"

namespace qvtest {
namespace {

class CaseTable : public testing::TestWithParam<Case> {};

TEST_P(CaseTable, Run) {
  const Case& c = GetParam();
  const bool unprivileged = c.needsUnprivileged && IsRoot();
  const std::string skip = unprivileged ? UnprivilegedWineSkipReason() : WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();

  SCOPED_TRACE("cases.txt line " + std::to_string(c.line));
  TempDir dir;
  WriteFixture(c, dir.path());
  if (unprivileged) OpenFixtureToUnprivileged(c, dir.path());

  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    const RunExpectation& want = c.runs[r];
    ProcessOptions options;
    options.argv = WineArgv();
    options.directory = dir.path();
    options.unprivileged = unprivileged;
    options.environment = WineEnvironment(unprivileged);
    const ProcessResult got = RunProcess(options);
    ASSERT_FALSE(got.timedOut);
    // The program never exits with 1: that, without a word, is Wine failing
    // to start it (seen once in many runs, not understood).
    ASSERT_FALSE(got.exitCode == 1 && got.standardOutput.empty() && got.standardError.empty())
        << "wine exited with 1 and no output: the program did not run";
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exitCode, want.exitCode);
    EXPECT_EQ(Printable(got.standardOutput), Printable(want.standardOutput));
    EXPECT_EQ(Printable(got.standardError), Printable(StreamWithoutClearing(want.screen)));
    for (const std::string& difference : CompareFiles(c, r, dir.path()))
      ADD_FAILURE() << difference;
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Windows, CaseTable, testing::ValuesIn(LoadDefaultCases()), CaseName);

}  // namespace
}  // namespace qvtest

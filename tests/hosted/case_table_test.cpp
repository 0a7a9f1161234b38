// The case table against the hosted program: each case in a fresh directory,
// standard output and the screen (standard error, not a terminal here)
// captured apart.
#include "../harness/case_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../harness/process.h"

namespace qvtest {
namespace {

class CaseTable : public testing::TestWithParam<Case> {};

TEST_P(CaseTable, Run) {
  const Case& c = GetParam();
  SCOPED_TRACE("cases.txt line " + std::to_string(c.line));
  TempDir dir;
  WriteFixture(c, dir.path());
  const bool unprivileged = c.needsUnprivileged && IsRoot();
  if (unprivileged) OpenFixtureToUnprivileged(c, dir.path());

  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    const RunExpectation& want = c.runs[r];
    ProcessOptions options;
    options.argv = {QV_PROGRAM};
    options.directory = dir.path();
    options.unprivileged = unprivileged;
    const ProcessResult got = RunProcess(options);
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exitCode, want.exitCode);
    EXPECT_EQ(Printable(got.standardOutput), Printable(want.standardOutput));
    EXPECT_EQ(Printable(got.standardError), Printable(StreamWithoutClearing(want.screen)));
    for (const std::string& difference : CompareFiles(c, r, dir.path()))
      ADD_FAILURE() << difference;
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Hosted, CaseTable, testing::ValuesIn(LoadDefaultCases()), CaseName);

}  // namespace
}  // namespace qvtest

// The case table against the hosted program: each case in a fresh directory,
// standard output and the screen (standard error, not a terminal here)
// captured apart.
#include "../harness/case_table.h"

#include <gtest/gtest.h>

#include "../harness/pipe_runner.h"
#include "../harness/process.h"

namespace qvtest {
namespace {

class CaseTable : public testing::TestWithParam<Case> {};

TEST_P(CaseTable, Run) {
  const Case& c = GetParam();
  ProcessOptions program;
  program.argv = {QV_PROGRAM};
  if (c.needsUnprivileged && IsRoot()) {
    std::string why;
    program.argv = {CopyForUnprivileged(QV_PROGRAM, &why)};
    if (!why.empty()) GTEST_SKIP() << why;
  }
  RunCaseThroughPipes(c, program);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Hosted, CaseTable, testing::ValuesIn(LoadDefaultCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(HostedArguments, CaseTable, testing::ValuesIn(LoadArgumentCases("hosted")),
                         CaseName);

}  // namespace
}  // namespace qvtest

// The case table against the hosted program (or a build of it for another
// machine, under an emulator): each case in a fresh directory, standard
// output and the screen (standard error, not a terminal here) captured apart.
#include "../harness/case_table.h"

#include <gtest/gtest.h>

#include "../harness/pipe_runner.h"
#include "../harness/process.h"
#include "../harness/program_under_test.h"

namespace qvtest {
namespace {

class CaseTable : public testing::TestWithParam<Case> {};

TEST_P(CaseTable, Run) {
  ProcessOptions program;
  program.argv = ProgramUnderTest();
  RunCaseThroughPipes(GetParam(), program);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Hosted, CaseTable, testing::ValuesIn(LoadDefaultCases()), CaseName);

}  // namespace
}  // namespace qvtest

// The case table against the hosted program (or a build of it for another
// machine, under an emulator): each case in a fresh directory, standard
// output and the screen (standard error, not a terminal here) captured apart.
#include "../harness/case_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "../harness/pipe_runner.h"
#include "../harness/process.h"
#include "../harness/program_under_test.h"

namespace qvtest {
namespace {

class CaseTable : public testing::TestWithParam<Case> {};

TEST_P(CaseTable, Run) {
  const Case& c = GetParam();
  ProcessOptions program;
  program.argv = ProgramUnderTest();
  if (c.needsUnprivileged && IsRoot()) {
    // The program itself, not the emulator in front of it, is what user
    // 65534 must be able to reach.
    std::string why;
    program.argv.back() = CopyForUnprivileged(program.argv.back(), &why);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  RunCaseThroughPipes(c, program);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Hosted, CaseTable, testing::ValuesIn(LoadDefaultCases()), CaseName);

// The cases with a read-only file once more as the user who runs the tests:
// a file without any write permission is refused to root too, as DOS
// refuses a file with the read-only attribute to everybody.
std::vector<Case> ReadOnlyCasesAsIs() {
  std::vector<Case> cases;
  for (Case c : LoadDefaultCases()) {
    if (!c.needsUnprivileged) continue;
    c.needsUnprivileged = false;
    cases.push_back(std::move(c));
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(HostedAsRunner, CaseTable, testing::ValuesIn(ReadOnlyCasesAsIs()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(HostedArguments, CaseTable, testing::ValuesIn(LoadArgumentCases("hosted")),
                         CaseName);

}  // namespace
}  // namespace qvtest

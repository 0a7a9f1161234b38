// The case table against the hosted program (or a build of it for another
// machine, under an emulator): each case in a fresh directory, standard
// output and the screen (standard error, not a terminal here) captured apart;
// then every case again with -q, with -C DIR, and with --check before each
// run.
#include "../harness/case_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "../harness/pipe_runner.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "../harness/program_under_test.h"

namespace qvtest {
namespace {

class CaseTable : public testing::TestWithParam<Case> {};

// The program for a case: as user 65534 where the case needs it, the
// program itself, not the emulator in front of it, being what that user
// must be able to reach. Empty, with `why`, where it cannot be.
ProcessOptions ProgramFor(const Case& c, std::string* why) {
  ProcessOptions program;
  program.argv = ProgramUnderTest();
  if (c.needsUnprivileged && IsRoot()) {
    program.argv.back() = CopyForUnprivileged(program.argv.back(), why);
  }
  return program;
}

TEST_P(CaseTable, Run) {
  std::string why;
  const ProcessOptions program = ProgramFor(GetParam(), &why);
  if (!why.empty()) GTEST_SKIP() << why;
  RunCaseThroughPipes(GetParam(), program, kHostedLineEnd);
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
INSTANTIATE_TEST_SUITE_P(HostedQuiet, CaseTable, testing::ValuesIn(QuietCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(HostedDirectory, CaseTable, testing::ValuesIn(DirectoryCases()), CaseName);

// Every case of the table with --check before each of its runs.
class CheckFirst : public testing::TestWithParam<Case> {};

TEST_P(CheckFirst, Run) {
  std::string why;
  const ProcessOptions program = ProgramFor(GetParam(), &why);
  if (!why.empty()) GTEST_SKIP() << why;
  RunCaseCheckedFirst(GetParam(), program, kHostedLineEnd);
}

INSTANTIATE_TEST_SUITE_P(Hosted, CheckFirst, testing::ValuesIn(LoadDefaultCases()), CaseName);

}  // namespace
}  // namespace qvtest

// The case table against the Windows program under Wine: each case in a
// fresh directory, standard output and the screen captured through pipes.
// Without a console the program writes the screen's characters to standard
// error, as the hosted program does when standard error is no terminal.
#include "../harness/case_table.h"

#include <gtest/gtest.h>

#include "../harness/pipe_runner.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "wine.h"

namespace qvtest {
namespace {

class CaseTable : public testing::TestWithParam<Case> {};

// The program under Wine for a case, as user 65534 where the case needs
// it; `why` says why it cannot run.
ProcessOptions ProgramFor(const Case& c, std::string* why) {
  const bool unprivileged = c.needsUnprivileged && IsRoot();
  *why = unprivileged ? UnprivilegedWineSkipReason() : WineSkipReason();
  ProcessOptions program;
  if (!why->empty()) return program;
  UseWineEnvironment();
  program.argv = WineArgv();
  if (unprivileged) {
    // The build tree may be closed to user 65534: a copy of the program runs.
    program.argv.back() = CopyForUnprivileged(program.argv.back(), why);
  }
  program.environment = WineEnvironment(unprivileged);
  return program;
}

TEST_P(CaseTable, Run) {
  std::string why;
  const ProcessOptions program = ProgramFor(GetParam(), &why);
  if (!why.empty()) GTEST_SKIP() << why;
  // A check's exit 1 comes with its line, so WineStartedIt tells it from
  // Wine failing to start the program.
  RunCaseThroughPipes(GetParam(), program, kDosLineEnd, WineStartedIt);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// The read-only cases run by root too. Wine, run by root, opens a read-only
// file for writing all the same (the attribute is its permission bits), as
// an administrator's backup rights would on Windows: the program refuses the
// attribute itself, whoever runs it.
class ReadOnlyAsRoot : public testing::TestWithParam<Case> {};

TEST_P(ReadOnlyAsRoot, Run) {
  if (!IsRoot()) GTEST_SKIP() << "not root: the case table runs this case as this user already";
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  Case c = GetParam();
  c.needsUnprivileged = false;
  ProcessOptions program;
  program.argv = WineArgv();
  program.environment = WineEnvironment(false);
  RunCaseThroughPipes(c, program, kDosLineEnd, WineStartedIt);
}

std::vector<Case> ReadOnlyCases() {
  std::vector<Case> cases;
  for (const Case& c : LoadDefaultCases()) {
    if (c.needsUnprivileged) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(WindowsAsRoot, ReadOnlyAsRoot, testing::ValuesIn(ReadOnlyCases()),
                         CaseName);

INSTANTIATE_TEST_SUITE_P(Windows, CaseTable, testing::ValuesIn(LoadDefaultCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(WindowsArguments, CaseTable,
                         testing::ValuesIn(LoadArgumentCases("windows")), CaseName);
INSTANTIATE_TEST_SUITE_P(WindowsQuiet, CaseTable, testing::ValuesIn(QuietCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(WindowsDirectory, CaseTable, testing::ValuesIn(DirectoryCases()),
                         CaseName);

// Every case of the table with --check before each of its runs.
class CheckFirst : public testing::TestWithParam<Case> {};

TEST_P(CheckFirst, Run) {
  std::string why;
  const ProcessOptions program = ProgramFor(GetParam(), &why);
  if (!why.empty()) GTEST_SKIP() << why;
  RunCaseCheckedFirst(GetParam(), program, kDosLineEnd, WineStartedIt);
}

INSTANTIATE_TEST_SUITE_P(Windows, CheckFirst, testing::ValuesIn(LoadDefaultCases()), CaseName);

}  // namespace
}  // namespace qvtest

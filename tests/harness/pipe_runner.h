// Runs a case of the table against a program whose screen is its standard
// error stream (not a terminal) and checks every run: exit code, standard
// output, screen stream and both files. Reports through GoogleTest.
#ifndef QVUPGRADE_TESTS_HARNESS_PIPE_RUNNER_H
#define QVUPGRADE_TESTS_HARNESS_PIPE_RUNNER_H

#include <functional>
#include <string>

#include "case_table.h"
#include "process.h"

namespace qvtest {

// Writes the fixture of `c` into a fresh directory and runs `program` there
// once per run of the case. `program.directory` and `program.unprivileged`
// are set here. `started`, when given, tells from a result whether the
// program ran at all (an emulator may fail to start it, touching nothing): a
// run it did not is made again, at most twice, and said so; a third fails the
// case. A case run as user 65534
// needs `program.argv` to name files that user can reach
// (CopyForUnprivileged).
// RunProcess, made again while `started` says that the program did not run
// at all (an emulator failing to start it, touching nothing): at most twice,
// each time said so on standard output, naming `what`. A third such run is
// a test failure, and its result is returned as it is.
ProcessResult RunUntilStarted(const ProcessOptions& options,
                              const std::function<bool(const ProcessResult&)>& started,
                              const std::string& what);

// `lineEnd` is the line end of the program's standard streams through
// pipes (kHostedLineEnd, kDosLineEnd): the table's CR LF of the screen and
// the report becomes it.
void RunCaseThroughPipes(const Case& c, ProcessOptions program, const std::string& lineEnd,
                         const std::function<bool(const ProcessResult&)>& started = nullptr);

// What --check must say before run `runIndex` of `c`, from what the table
// says that run does: the line's first word and the exit status.
struct CheckVerdict {
  std::string word;
  int status;
};
CheckVerdict CheckVerdictFor(const Case& c, size_t runIndex);

// As RunCaseThroughPipes, with a run of the program with --check in front
// of each run: the check must leave both files as they are, bytes, size,
// permissions and times but the access time, and say in one line (ended by
// `lineEnd`, the build's) what the run then does to them: its first word
// and its status as CheckVerdictFor gives them, and where the run ends with
// the run-time error report, that report.
void RunCaseCheckedFirst(const Case& c, ProcessOptions program, const std::string& lineEnd,
                         const std::function<bool(const ProcessResult&)>& started = nullptr);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_PIPE_RUNNER_H

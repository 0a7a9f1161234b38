// Running the Windows program under Wine from the windows tests: headless,
// in the prefix that the wine_session fixture prepared, with a wineserver
// already running.
#ifndef QVUPGRADE_TESTS_WINDOWS_WINE_H
#define QVUPGRADE_TESTS_WINDOWS_WINE_H

#include <string>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"

namespace qvtest {

// Why the Windows program cannot be run here, or "" when it can: Wine not
// installed, the program not built, the prefix not prepared.
std::string WineSkipReason();

// The same for a run as user 65534, which the read-only cases need when the
// tests run as root.
std::string UnprivilegedWineSkipReason();

// WineSkipReason, or why the Windows test helper `helper` (a path in the
// Windows build tree) cannot be run: it is not built.
std::string HelperSkipReason(const char* helper);

// wine and the program: the argument vector of a run.
std::vector<std::string> WineArgv();

// The variables a run needs, for the root prefix or user 65534's (the folder
// that the build tree's link to it names, where it is a link).
std::vector<std::string> WineEnvironment(bool unprivileged);

// Puts WineEnvironment(false) into this process's own environment, for
// runners that pass theirs on unchanged (the pseudo-terminal).
void UseWineEnvironment();

// Whether a run's result shows that Wine started the program: the program
// never exits with 1 without a word, which is Wine failing to start it
// (seen a few times in many runs under load, not understood).
bool WineStartedIt(const ProcessResult& result);

// RunProcess, the run made again (at most twice, and said so on standard
// output) when Wine did not start the program; `what` names the run.
ProcessResult RunUnderWine(const ProcessOptions& options, const std::string& what);

// A run of traced_program.exe (the program with its file system calls
// recorded, traced_program.cpp) and its record, a call a line.
struct TracedRun {
  ProcessResult result;
  std::vector<std::string> calls;
};

// Runs the traced program once in `dir`, with `settings` (QV_FAIL_FLUSH=...,
// QV_FAKE_LINK=..., QV_FAKE_DACL=...) added to its environment and
// `arguments` on its command line.
TracedRun RunTraced(const std::string& dir, const std::vector<std::string>& settings,
                    const std::vector<std::string>& arguments = {});

// A case of the default table by its name; throws when there is none.
const Case& FindCase(const std::string& name);

// What a run that failed part of the way leaves of a case's files.
enum class Left {
  Nothing,    // both files as before the run
  StampOnly,  // the stamp written, the record not
  Both,       // both files as an ordinary run leaves them
};

// The case with its first run's file expectation made `left`.
Case AsLeft(const Case& c, Left left);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_WINDOWS_WINE_H

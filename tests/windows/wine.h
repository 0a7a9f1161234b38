// Running the Windows program under Wine from the windows tests: headless,
// in the prefix that the wine_session fixture prepared, with a wineserver
// already running.
#ifndef QVUPGRADE_TESTS_WINDOWS_WINE_H
#define QVUPGRADE_TESTS_WINDOWS_WINE_H

#include <string>
#include <vector>

namespace qvtest {

// Why the Windows program cannot be run here, or "" when it can: Wine not
// installed, the program not built, the prefix not prepared.
std::string WineSkipReason();

// The same for a run as user 65534, which the read-only cases need when the
// tests run as root.
std::string UnprivilegedWineSkipReason();

// wine and the program: the argument vector of a run.
std::vector<std::string> WineArgv();

// The variables a run needs, for the root prefix or user 65534's (the folder
// that the build tree's link to it names, where it is a link).
std::vector<std::string> WineEnvironment(bool unprivileged);

// Puts WineEnvironment(false) into this process's own environment, for
// runners that pass theirs on unchanged (the pseudo-terminal).
void UseWineEnvironment();

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_WINDOWS_WINE_H

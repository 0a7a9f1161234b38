#include "wine.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "../harness/pipe_runner.h"

namespace qvtest {
namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string WineSkipReason() {
  if (std::string(QV_WINE).empty() || access(QV_WINE, X_OK) != 0) {
    return "wine is not installed (tools/test.sh installs it when run as root)";
  }
  if (!Exists(QV_WINDOWS_PROGRAM)) {
    return std::string(QV_WINDOWS_PROGRAM) +
           " is not built (the windows preset builds it with g++-mingw-w64-x86-64; "
           "QV_WINDOWS_BUILD_DIR names its tree)";
  }
  if (!Exists(std::string(QV_WINE_PREFIX) + "/ready")) {
    return "the Wine prefix " + std::string(QV_WINE_PREFIX) +
           " is not prepared (the test windows_wine_start does that)";
  }
  return "";
}

std::string UnprivilegedWineSkipReason() {
  std::string reason = WineSkipReason();
  if (reason.empty() && !Exists(std::string(QV_WINE_PREFIX_UNPRIVILEGED) + "/ready.session")) {
    reason = "no Wine prefix and wineserver for user 65534 (see the output of windows_wine_start)";
  }
  return reason;
}

std::string HelperSkipReason(const char* helper) {
  std::string reason = WineSkipReason();
  if (reason.empty() && !Exists(helper)) reason = std::string(helper) + " is not built";
  return reason;
}

std::vector<std::string> WineArgv() { return {QV_WINE, QV_WINDOWS_PROGRAM}; }

std::vector<std::string> WineEnvironment(bool unprivileged) {
  // User 65534's prefix may be a link to a folder that user can reach
  // (wine_session.sh): Wine, run as that user, is given the folder itself.
  std::string prefix = QV_WINE_PREFIX;
  if (unprivileged) {
    char resolved[PATH_MAX];
    prefix = realpath(QV_WINE_PREFIX_UNPRIVILEGED, resolved) != nullptr
                 ? std::string(resolved)
                 : std::string(QV_WINE_PREFIX_UNPRIVILEGED);
  }
  std::vector<std::string> env = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all",
                                  "WINEDLLOVERRIDES=mscoree,mshtml="};
  if (unprivileged) env.push_back("HOME=" + prefix);
  return env;
}

void UseWineEnvironment() {
  for (const std::string& e : WineEnvironment(false)) {
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  // Headless: no window may open.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

bool WineStartedIt(const ProcessResult& result) {
  return !(result.exitCode == 1 && result.standardOutput.empty() && result.standardError.empty());
}

ProcessResult RunUnderWine(const ProcessOptions& options, const std::string& what) {
  return RunUntilStarted(options, WineStartedIt, what);
}

TracedRun RunTraced(const std::string& dir, const std::vector<std::string>& settings,
                    const std::vector<std::string>& arguments) {
  TempDir logDir;
  const std::string log = logDir.path() + "/calls.log";
  std::string windowsLog = "Z:" + log;
  std::replace(windowsLog.begin(), windowsLog.end(), '/', '\\');

  ProcessOptions options;
  options.argv = {QV_WINE, QV_TRACED_PROGRAM};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.directory = dir;
  options.environment = WineEnvironment(false);
  options.environment.push_back("QV_CALL_LOG=" + windowsLog);
  options.environment.insert(options.environment.end(), settings.begin(), settings.end());
  TracedRun run;
  run.result = RunUnderWine(options, "traced_program");
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) run.calls.push_back(line);
  return run;
}

const Case& FindCase(const std::string& name) {
  static const std::vector<Case> cases = LoadDefaultCases();
  for (const Case& c : cases) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no case " + name + " in the table");
}

Case AsLeft(const Case& c, Left left) {
  Case changed = c;
  RunExpectation& run = changed.runs.front();
  if (left == Left::Nothing) {
    run.setupAfter = RunExpectation::SetupAfter::Unchanged;
    run.targetStamped = false;
  } else if (left == Left::StampOnly) {
    run.setupAfter = RunExpectation::SetupAfter::Unchanged;
  }
  return changed;
}

}  // namespace qvtest

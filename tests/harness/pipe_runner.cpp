#include "pipe_runner.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qvtest {

ProcessResult RunUntilStarted(const ProcessOptions& options,
                              const std::function<bool(const ProcessResult&)>& started,
                              const std::string& what) {
  constexpr int kAttempts = 3;
  ProcessResult got = RunProcess(options);
  for (int attempt = 1; !got.timedOut && !started(got); ++attempt) {
    if (attempt == kAttempts) {
      ADD_FAILURE() << what << ": the program did not start in " << kAttempts << " attempts";
      break;
    }
    std::printf("%s: the program did not start (exit %d); run made again\n", what.c_str(),
                got.exitCode);
    got = RunProcess(options);
  }
  return got;
}

void RunCaseThroughPipes(const Case& c, ProcessOptions program,
                         const std::function<bool(const ProcessResult&)>& started) {
  SCOPED_TRACE(c.table + " line " + std::to_string(c.line));
  TempDir dir;
  WriteFixture(c, dir.path());
  program.unprivileged = c.needsUnprivileged && IsRoot();
  program.directory = dir.path();
  if (program.unprivileged) OpenFixtureToUnprivileged(c, dir.path());

  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    const RunExpectation& want = c.runs[r];
    ProcessOptions run = program;
    run.argv.insert(run.argv.end(), want.arguments.begin(), want.arguments.end());
    const ProcessResult got =
        started ? RunUntilStarted(run, started, c.name + ", run " + std::to_string(r + 1))
                : RunProcess(run);
    if (started && !got.timedOut && !started(got)) return;
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exitCode, want.exitCode);
    EXPECT_EQ(Printable(got.standardOutput), Printable(want.standardOutput));
    EXPECT_EQ(Printable(got.standardError), Printable(StreamWithoutClearing(want.screen)));
    for (const std::string& difference : CompareFiles(c, r, dir.path())) {
      ADD_FAILURE() << difference;
    }
  }
}

}  // namespace qvtest

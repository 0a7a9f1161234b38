#include "pipe_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "program_texts.h"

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

namespace {

using Started = std::function<bool(const ProcessResult&)>;

// Runs `run`, made again where `started` says the program never ran; false
// (the case failed, saying why) when it did not start in three attempts.
bool RunStarted(const Case& c, size_t runIndex, const ProcessOptions& run, const Started& started,
                ProcessResult* got) {
  if (!started) {
    *got = RunProcess(run);
    return true;
  }
  *got = RunUntilStarted(run, started, c.name + ", run " + std::to_string(runIndex + 1));
  return got->timedOut || started(*got);
}

// What a run must give, the files included.
void ExpectRun(const Case& c, size_t runIndex, const ProcessResult& got, const std::string& dir,
               const std::string& lineEnd) {
  RunExpectation want = InRunDirectory(c.runs[runIndex], dir);
  want.standardOutput = OnStream(want.standardOutput, lineEnd);
  want.screen = OnStream(want.screen, lineEnd);
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitCode, want.exitCode);
  EXPECT_EQ(Printable(got.standardOutput), Printable(want.standardOutput));
  EXPECT_EQ(Printable(got.standardError), Printable(StreamWithoutClearing(want.screen)));
  for (const std::string& difference : CompareFiles(c, runIndex, dir)) {
    ADD_FAILURE() << difference;
  }
}

// A file as the system records it: what a look that changes nothing must
// leave as it was. The access time is left out: the system may note a read.
struct FileState {
  bool exists = false;
  Bytes bytes;
  struct stat st {};
};

FileState StateOf(const std::string& path) {
  FileState state;
  state.exists = lstat(path.c_str(), &state.st) == 0;
  if (state.exists && S_ISREG(state.st.st_mode)) state.bytes = ReadFileBytes(path);
  return state;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void ExpectUntouched(const char* what, const FileState& before, const FileState& after) {
  ASSERT_EQ(after.exists, before.exists) << what;
  if (!before.exists) return;
  EXPECT_EQ(FirstDifference(before.bytes, after.bytes), "") << what;
  EXPECT_EQ(after.st.st_ino, before.st.st_ino) << what;
  EXPECT_EQ(after.st.st_mode, before.st.st_mode) << what;
  EXPECT_EQ(after.st.st_size, before.st.st_size) << what;
  EXPECT_EQ(after.st.st_nlink, before.st.st_nlink) << what;
  EXPECT_TRUE(SameTime(after.st.st_mtim, before.st.st_mtim)) << what << ": modification time";
  EXPECT_TRUE(SameTime(after.st.st_ctim, before.st.st_ctim)) << what << ": status change time";
}

// Writes the fixture into the run directory `dir` and makes `program` run
// there, as user 65534 where the case needs it.
void PlaceFixture(const Case& c, const std::string& dir, ProcessOptions* program) {
  WriteFixture(c, dir);
  program->unprivileged = c.needsUnprivileged && IsRoot();
  program->directory = dir;
  if (program->unprivileged) OpenFixtureToUnprivileged(c, dir);
}

}  // namespace

namespace {

// A file as run `runIndex` of `c` finds it: the fixture's, or what the runs
// before left.
std::optional<Bytes> SetupBefore(const Case& c, size_t runIndex) {
  if (runIndex == 0) {
    return c.setup.kind == FileFixture::Kind::File ? std::optional<Bytes>(c.setup.bytes)
                                                   : std::nullopt;
  }
  return ExpectedSetup(c, runIndex - 1);
}

std::optional<Bytes> TargetBefore(const Case& c, size_t runIndex) {
  if (runIndex == 0) {
    return c.target.kind == FileFixture::Kind::File ? std::optional<Bytes>(c.target.bytes)
                                                    : std::nullopt;
  }
  return ExpectedTarget(c, runIndex - 1);
}

}  // namespace

CheckVerdict CheckVerdictFor(const Case& c, size_t runIndex) {
  const RunExpectation& want = c.runs.at(runIndex);
  const std::string& screen = want.screen;
  if (want.exitCode != 0) return {"error", 2};
  if (want.setupAfter == RunExpectation::SetupAfter::Erased) return {"erase", 1};
  if (want.setupAfter == RunExpectation::SetupAfter::StampPos) {
    // A relocation that leaves both files as it found them: every run after
    // it does the same.
    const bool changesNothing = ExpectedSetup(c, runIndex) == SetupBefore(c, runIndex) &&
                                ExpectedTarget(c, runIndex) == TargetBefore(c, runIndex);
    return changesNothing ? CheckVerdict{"stuck", 2} : CheckVerdict{"relocate", 1};
  }
  if (screen.find(NotFoundStream()) != std::string::npos) return {"not-found", 2};
  if (screen.find(CorruptStream()) != std::string::npos) return {"corrupt", 2};
  // Nothing done, nothing said: no setup file, or one that cannot be opened.
  const bool setupThere =
      c.setup.kind == FileFixture::Kind::Directory || SetupBefore(c, runIndex).has_value();
  if (setupThere) return {"unusable", 2};
  const bool targetThere =
      c.target.kind == FileFixture::Kind::Directory || TargetBefore(c, runIndex).has_value();
  return targetThere ? CheckVerdict{"none", 0} : CheckVerdict{"absent", 2};
}

void RunCaseThroughPipes(const Case& c, ProcessOptions program, const std::string& lineEnd,
                         const Started& started) {
  SCOPED_TRACE(c.table + " line " + std::to_string(c.line));
  TempDir dir;
  PlaceFixture(c, dir.path(), &program);

  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    const RunExpectation& want = c.runs[r];
    ProcessOptions run = program;
    run.argv.insert(run.argv.end(), want.arguments.begin(), want.arguments.end());
    ProcessResult got;
    if (!RunStarted(c, r, run, started, &got)) return;
    ExpectRun(c, r, got, dir.path(), lineEnd);
  }
}

void RunCaseCheckedFirst(const Case& c, ProcessOptions program, const std::string& lineEnd,
                         const Started& started) {
  SCOPED_TRACE(c.table + " line " + std::to_string(c.line));
  TempDir dir;
  PlaceFixture(c, dir.path(), &program);
  const std::string folder = FixtureFolder(c, dir.path());
  const std::string setupPath = folder + "/" + c.setup.name;
  const std::string targetPath = folder + "/" + c.target.name;

  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    const RunExpectation& want = c.runs[r];
    const CheckVerdict verdict = CheckVerdictFor(c, r);
    const FileState setupBefore = StateOf(setupPath);
    const FileState targetBefore = StateOf(targetPath);

    ProcessOptions check = program;
    check.argv.push_back("--check");
    check.argv.insert(check.argv.end(), want.arguments.begin(), want.arguments.end());
    ProcessResult got;
    if (!RunStarted(c, r, check, started, &got)) return;
    ASSERT_FALSE(got.timedOut);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exitCode, verdict.status) << Printable(got.standardOutput);
    EXPECT_EQ(Printable(got.standardError), "");
    const std::string& line = got.standardOutput;
    EXPECT_EQ(line.rfind(verdict.word + " ", 0), 0u) << Printable(line);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << Printable(line);
    EXPECT_EQ(line.substr(line.size() < lineEnd.size() ? 0 : line.size() - lineEnd.size()), lineEnd)
        << Printable(line);
    if (verdict.word == "error") {
      // The report the run gives, as the line's facts.
      const std::string report = want.standardOutput.substr(0, want.standardOutput.size() - 2);
      std::string want = "error " + report;
      want += lineEnd;
      EXPECT_EQ(Printable(line), Printable(want));
    }
    ExpectUntouched("setup file", setupBefore, StateOf(setupPath));
    ExpectUntouched("target file", targetBefore, StateOf(targetPath));

    // The run itself, as the table says; and what it did to the files is
    // what the check's word said it would do.
    ProcessOptions run = program;
    run.argv.insert(run.argv.end(), want.arguments.begin(), want.arguments.end());
    if (!RunStarted(c, r, run, started, &got)) return;
    ExpectRun(c, r, got, dir.path(), lineEnd);
    const FileState setupAfter = StateOf(setupPath);
    const FileState targetAfter = StateOf(targetPath);
    const bool erased = setupBefore.exists && !setupAfter.exists;
    const bool setupChanged = setupAfter.exists && setupAfter.bytes != setupBefore.bytes;
    const bool targetChanged = targetAfter.bytes != targetBefore.bytes;
    EXPECT_EQ(erased, verdict.word == "erase");
    EXPECT_EQ(setupChanged && targetChanged, verdict.word == "relocate");
    if (verdict.status != 1) {
      EXPECT_FALSE(erased || setupChanged || targetChanged);
    }
    EXPECT_EQ(got.exitCode != 0, verdict.word == "error");
  }
}

}  // namespace qvtest

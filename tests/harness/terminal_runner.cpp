#include "terminal_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "process.h"
#include "program_texts.h"

namespace qvtest {

std::string AsOnTerminal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::vector<std::string> ExpectedTerminalRows(const std::vector<std::string>& before,
                                              const std::string& stream, Wrap wrap) {
  ScreenGrid grid;
  for (const std::string& line : before) grid.Put(line + "\r\n");
  // The grid wraps at once. Where the terminal waits at the edge instead, a
  // line end behind a full line goes one line less far: the carriage return
  // alone brings the grid's cursor where the terminal's line end leaves it.
  const std::string text = AsOnTerminal(stream);
  bool atTheEdge = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (atTheEdge && wrap == Wrap::AtTheNextCharacter && ch == '\r' && i + 1 < text.size() &&
        text[i + 1] == '\n') {
      grid.Put("\r");
      ++i;
      atTheEdge = false;
      continue;
    }
    grid.Put(std::string(1, ch));
    atTheEdge = ch != '\r' && ch != '\n' && ch != '\f' && grid.column == 0;
  }
  return WholeScreen(grid.Lines());
}

std::vector<std::string> ExpectedTerminalRows(const std::vector<std::string>& before,
                                              const RunExpectation& want, Wrap wrap) {
  return ExpectedTerminalRows(before, want.screen + want.standardOutput, wrap);
}

namespace {

// `argv` behind a shell that first writes `lines` on the terminal.
std::vector<std::string> BehindLines(const std::vector<std::string>& lines,
                                     const std::vector<std::string>& argv) {
  if (lines.empty()) return argv;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::vector<std::string> out = {"/bin/sh", "-c", "printf '%s' \"$0\" && exec \"$@\"", text};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

void RunCaseOnTerminal(const Case& c, const TerminalProgram& program) {
  SCOPED_TRACE(c.table + " line " + std::to_string(c.line));
  std::vector<std::string> argv = program.argv;
  const bool unprivileged = c.needsUnprivileged && IsRoot();
  if (unprivileged) {
    // Root writes a read-only file all the same: such a case needs a user
    // whom permission bits bind.
    if (!program.unprivilegedArgv) {
      GTEST_SKIP() << "a read-only fixture needs a run as user 65534, which this terminal "
                      "program has no way to make";
    }
    std::string why;
    argv = program.unprivilegedArgv(&why);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir;
  WriteFixture(c, dir.path());
  if (unprivileged) OpenFixtureToUnprivileged(c, dir.path());

  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    const RunExpectation want = InRunDirectory(c.runs[r], dir.path());
    std::vector<std::string> run = argv;
    run.insert(run.end(), want.arguments.begin(), want.arguments.end());
    std::unique_ptr<PtyRun> started;
    int exitCode = -1;
    for (int attempt = 1;; ++attempt) {
      started = std::make_unique<PtyRun>(BehindLines(program.linesBefore, run), dir.path(),
                                         program.options);
      exitCode = started->Wait(program.timeoutSeconds);
      if (!program.didNotStart || !program.didNotStart(exitCode, *started)) break;
      if (attempt == 3) {
        ADD_FAILURE() << "the program did not start in " << attempt
                      << " attempts; the terminal received "
                      << Printable(started->Received().substr(0, 400));
        return;
      }
      std::printf(
          "%s, run %zu: the program did not start (exit %d, %zu bytes on the terminal); "
          "run made again\n",
          c.name.c_str(), r + 1, exitCode, started->Received().size());
    }
    const PtyRun& terminal = *started;
    if (program.check && !program.check(want, exitCode, terminal)) return;
    EXPECT_EQ(terminal.EndSignal(), 0);
    EXPECT_EQ(exitCode, want.exitCode);
    const std::vector<std::string> expected =
        ExpectedTerminalRows(program.linesBefore, want, program.wrap);
    const std::vector<std::string> rows = terminal.Rows();
    for (size_t row = 0; row < expected.size(); ++row) {
      EXPECT_EQ(Printable(row < rows.size() ? rows[row] : ""), Printable(expected[row]))
          << "screen row " << row;
    }
    for (const std::string& difference : CompareFiles(c, r, dir.path())) {
      ADD_FAILURE() << difference;
    }
  }
}

void WriteLongScan(const std::string& dir, off_t size) {
  WriteFileBytes(dir + "/setup.qv", MakeSetupRecord(100, kReferenceStamp));
  WriteSparseTaggedTarget(dir + "/qv.exe", size);
}

void ExpectLongScanUntouched(const std::string& dir, off_t size) {
  EXPECT_EQ(ReadFileBytes(dir + "/setup.qv"), MakeSetupRecord(100, kReferenceStamp));
  struct stat st;
  ASSERT_EQ(stat((dir + "/qv.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
}

std::string LastNonEmptyRow(const std::vector<std::string>& rows) {
  const auto last =
      std::find_if(rows.rbegin(), rows.rend(), [](const std::string& r) { return !r.empty(); });
  return last == rows.rend() ? "" : *last;
}

void ExpectCtrlCTypedDuringTheScan(PtyRun& run, int timeoutSeconds, int endSignal) {
  // The terminal is read only as fast as this reads it, so the scan cannot
  // run ahead of the keystroke.
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; },
                            timeoutSeconds));
  run.Type("\x03");
  EXPECT_EQ(run.Wait(60), endSignal != 0 ? -1 : 255);
  EXPECT_EQ(run.EndSignal(), endSignal);
  EXPECT_EQ(CountOf(run.Received(), "^C"), 1u);
  const std::string last = LastNonEmptyRow(run.Rows());
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(last.substr(last.size() - 3), ".^C") << "\"^C\" directly behind the dots";
  EXPECT_EQ(run.Received().find(kDoneText), std::string::npos);
}

}  // namespace qvtest

// The hosted program on a terminal: an 80x25 pseudo-terminal as its
// controlling terminal, the screen read back through a terminal emulator.
// The case table runs here through the terminal runner; by hand only what a
// case cannot say: keys typed and signals sent while the scan runs, job
// control, faults of the system, the terminal's type.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "../harness/pty_screen.h"
#include "../harness/terminal_runner.h"

namespace qvtest {
namespace {

class Terminal : public testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }

  void WriteLongScan(off_t size) { qvtest::WriteLongScan(dir_.path(), size); }
  void ExpectLongScanUntouched(off_t size) { qvtest::ExpectLongScanUntouched(dir_.path(), size); }

  TempDir dir_;
};

// The terminal's modes the program may change, and the ones its runs must
// leave as they found them.
void ExpectSameModes(const struct termios& want, const struct termios& got) {
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
}

bool EchoesControlCharacters(const struct termios& modes) { return (modes.c_lflag & ECHOCTL) != 0; }

// Waits until the program has turned the terminal's echo of control
// characters off (true) or `timeoutSeconds` pass.
bool WaitForQuietTerminal(PtyRun& run, int timeoutSeconds) {
  return run.ReadUntil([](const PtyRun& r) { return !EchoesControlCharacters(r.Modes()); },
                       timeoutSeconds);
}

// Written on the terminal before each run: a run that does not clear the
// screen leaves them standing, one that clears must not.
const std::vector<std::string> kLinesBefore = {"previous 1", "previous 2", "previous 3"};

// Changes the user for a run: util-linux's, in every Debian system.
const char kSetpriv[] = "/usr/bin/setpriv";

// The program on a terminal of type `term` (a "NAME=value" or "NAME" of
// PtyOptions::environment).
TerminalProgram HostedOnTerminal(const std::string& term) {
  TerminalProgram program;
  program.argv = {QV_PROGRAM};
  program.options.environment = {term};
  program.linesBefore = kLinesBefore;
  program.wrap = Wrap::AtTheNextCharacter;  // the terminal emulator is an xterm
  program.unprivilegedArgv = [](std::string* why) -> std::vector<std::string> {
    if (access(kSetpriv, X_OK) != 0) {
      *why = std::string(kSetpriv) + " is missing: no run as user 65534 on a terminal";
      return {};
    }
    // The build tree may be closed to that user: a copy of the program runs.
    const std::string copy = CopyForUnprivileged(QV_PROGRAM, why);
    if (!why->empty()) return {};
    return {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", copy};
  };
  return program;
}

class TerminalCases : public testing::TestWithParam<Case> {};

TEST_P(TerminalCases, Run) {
  TerminalProgram program = HostedOnTerminal("TERM=xterm");
  program.check = [](const RunExpectation& want, int, const PtyRun& run) {
    // The clearing is the one escape sequence the program sends.
    EXPECT_EQ(run.Received().find('\x1b') != std::string::npos,
              want.screen.find('\f') != std::string::npos)
        << Printable(run.Received());
    return true;
  };
  RunCaseOnTerminal(GetParam(), program);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Hosted, TerminalCases, testing::ValuesIn(LoadDefaultCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(HostedArguments, TerminalCases,
                         testing::ValuesIn(LoadArgumentCases("hosted")), CaseName);
// On a terminal, where a plain run clears the screen: -q sends no clearing.
INSTANTIATE_TEST_SUITE_P(HostedQuiet, TerminalCases, testing::ValuesIn(QuietCases()), CaseName);

// The terminal runner's model of this terminal, held against the terminal
// itself: streams written by printf, rows as the runner expects them.
struct Rendering {
  const char* name;
  std::string stream;
};

void PrintTo(const Rendering& r, std::ostream* os) { *os << r.name; }

class TerminalModel : public testing::TestWithParam<Rendering> {};

TEST_P(TerminalModel, ExpectedRowsAreTheTerminals) {
  // "\f" stands for the clearing, which the program sends as xterm's.
  std::string printed;
  for (const char ch : GetParam().stream) {
    printed += ch == '\f' ? std::string("\x1b[H\x1b[2J") : std::string(1, ch);
  }
  TempDir dir;
  PtyRun run({"/usr/bin/printf", "%s", printed}, dir.path());
  ASSERT_EQ(run.Wait(20), 0);
  EXPECT_EQ(run.Rows(), ExpectedTerminalRows({}, GetParam().stream, Wrap::AtTheNextCharacter));
  EXPECT_NE(ExpectedTerminalRows({}, GetParam().stream, Wrap::AtTheNextCharacter),
            ExpectedTerminalRows({}, GetParam().stream, Wrap::AtOnce))
      << "a row that does not tell the two ways of wrapping apart";
}

const std::string kFullLine(80, '.');

INSTANTIATE_TEST_SUITE_P(
    Hosted, TerminalModel,
    testing::Values(Rendering{"line_end_behind_a_full_line", "x\r\n" + kFullLine + "\r\nDone.\r\n"},
                    Rendering{"bare_line_feed_behind_a_full_line", kFullLine + "\nDone.\n"},
                    Rendering{"full_line_behind_a_clearing",
                              "old\r\n\f" + kFullLine + "\r\nDone.\r\n"},
                    Rendering{"full_last_row_then_a_line_end",
                              std::string(24 * 80 + 79, '.') + "x\r\nlast\r\n"}),
    [](const testing::TestParamInfo<Rendering>& info) { return std::string(info.param.name); });

TEST_F(Terminal, RunTimeErrorReportFollowsTheDots) {
  // The file size limit stops the stamp from being appended behind a tag at
  // the very end: a short write of the stamp.
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(Path("setup.qv"), setup);
  Bytes target = Letters(603);
  std::fill_n(target.end() - 3, 3, '*');
  WriteFileBytes(Path("qv.exe"), target);

  PtyRun run({QV_PROGRAM}, dir_.path(), static_cast<long>(target.size()));
  EXPECT_EQ(run.Wait(20), 101);
  EXPECT_EQ(run.Rows(),
            ExpectedTerminalRows(
                {}, BannerStream() + std::string(3, '.') + RunErrorReport(101, At::WriteStamp),
                Wrap::AtTheNextCharacter));
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), setup);
  EXPECT_EQ(ReadFileBytes(Path("qv.exe")), target);
}

TEST_F(Terminal, CtrlCDuringALongScanEndsBySigintAndChangesNothing) {
  constexpr off_t kSize = off_t{1} << 30;
  WriteLongScan(kSize);
  PtyRun run({QV_PROGRAM}, dir_.path());
  ExpectCtrlCTypedDuringTheScan(run, 20, SIGINT);
  // "^C" and its line end directly behind the dots in what was sent too
  // (less the terminal's own echo of the keystroke, a bare 0x03; the
  // terminal turns each line feed into CR LF on the way).
  std::string sent = run.Received();
  sent.erase(std::remove(sent.begin(), sent.end(), '\x03'), sent.end());
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent.substr(sent.size() - 6), ".^C\r\r\n");
  ExpectLongScanUntouched(kSize);
}

TEST_F(Terminal, BreakSentWhileTheTerminalIsFullStillShowsCaretC) {
  // Not typed: a typed Ctrl-C makes the terminal discard its pending output,
  // a SIGINT from elsewhere finds it full and the program waiting on it.
  constexpr off_t kSize = off_t{1} << 30;
  WriteLongScan(kSize);
  PtyRun run({QV_PROGRAM}, dir_.path());
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run.Send(SIGINT);
  EXPECT_EQ(run.Wait(60), -1);
  EXPECT_EQ(run.EndSignal(), SIGINT);
  EXPECT_EQ(CountOf(run.Received(), "^C"), 1u);
  const std::string& sent = run.Received();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent.substr(sent.size() - 6), ".^C\r\r\n");
  ExpectLongScanUntouched(kSize);
}

TEST_F(Terminal, GraceRunOutIsNotWaitedForAgain) {
  // The terminal full and not read when the break comes; one burst read
  // gives the write under way room to go on, then the terminal stalls for
  // good. The run ends by the grace alone: after it, the rest is dropped
  // and nothing is waited for again.
  constexpr off_t kSize = off_t{1} << 30;
  WriteLongScan(kSize);
  PtyRun run({QV_PROGRAM}, dir_.path());
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the terminal fills up
  run.Send(SIGINT);
  run.ReadOnce(1024, 100);
  EXPECT_TRUE(run.EndsWithoutReading(10)) << "the run waited for a stalled terminal";
  EXPECT_EQ(run.Wait(60), -1);
  EXPECT_EQ(run.EndSignal(), SIGINT);
  const std::string& sent = run.Received();
  const size_t start = sent.find(kBannerText);
  ASSERT_NE(start, std::string::npos);
  std::string rest = sent.substr(start + std::string(kBannerText).size());
  if (rest.size() >= 5 && rest.substr(rest.size() - 5) == "^C\r\r\n") rest.resize(rest.size() - 5);
  EXPECT_EQ(rest.find_first_not_of('.'), std::string::npos)
      << "dots, and at most \"^C\" at the very end: " << Printable(rest.substr(0, 40));
  ExpectLongScanUntouched(kSize);
}

TEST_F(Terminal, RunStartedInTheBackgroundCompletesAndLeavesTheModes) {
  WriteFileBytes(Path("setup.qv"), MakeSetupRecord(100, kReferenceStamp));
  Bytes target = Letters(30000);
  std::fill_n(target.begin() + 20100, 3, '*');
  WriteFileBytes(Path("qv.exe"), target);

  PtyOptions options;
  options.job = PtyJob::Background;
  PtyRun run({QV_PROGRAM}, dir_.path(), options);
  EXPECT_EQ(run.Wait(20), 0) << "a background run must neither stop nor fail";
  EXPECT_NE(run.Received().find(kDoneText), std::string::npos);
  ExpectSameModes(run.InitialModes(), run.Modes());
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), MakeSetupRecord(20103, kReferenceStamp));
}

TEST_F(Terminal, RunInTheBackgroundLeavesTheModesWhileItLasts) {
  constexpr off_t kSize = off_t{64} << 20;
  WriteLongScan(kSize);
  PtyOptions options;
  options.job = PtyJob::Background;
  PtyRun run({QV_PROGRAM}, dir_.path(), options);
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  ExpectSameModes(run.InitialModes(), run.Modes());
  EXPECT_EQ(run.Wait(60), 0);
  ExpectSameModes(run.InitialModes(), run.Modes());
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), MakeSetupRecord(kSize, kReferenceStamp));
}

TEST_F(Terminal, CtrlZIgnoredFromTheStartDoesNotStopTheRun) {
  constexpr off_t kSize = off_t{64} << 20;
  WriteLongScan(kSize);
  PtyOptions options;
  options.job = PtyJob::Foreground;
  options.ignoredSignals = {SIGTSTP};
  PtyRun run({QV_PROGRAM}, dir_.path(), options);
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  run.Type("\x1a");
  EXPECT_EQ(run.Wait(60), 0) << "a stop key ignored from the start must stay ignored";
  EXPECT_NE(run.Received().find(kDoneText), std::string::npos);
  ExpectSameModes(run.InitialModes(), run.Modes());
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), MakeSetupRecord(kSize, kReferenceStamp));
}

TEST_F(Terminal, CtrlCStopsAShellLoopOfRuns) {
  // Three installations, a bash loop over them; Ctrl-C during the second,
  // long run must stop the loop as it stops one of sleep: the third never
  // starts.
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0);
  }
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  Bytes quick = Letters(300);
  std::fill_n(quick.begin() + 40, 3, '*');
  WriteFileBytes(Path("one/setup.qv"), setup);
  WriteFileBytes(Path("one/qv.exe"), quick);
  constexpr off_t kSize = off_t{1} << 30;
  qvtest::WriteLongScan(Path("two"), kSize);
  WriteFileBytes(Path("three/setup.qv"), setup);
  WriteFileBytes(Path("three/qv.exe"), quick);

  const std::string loop =
      std::string("for d in one two three; do (cd \"$d\" && exec ") + QV_PROGRAM + "); done";
  PtyRun run({"/bin/bash", "-c", loop}, dir_.path());
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  run.Type("\x03");
  EXPECT_EQ(run.Wait(60), -1);
  EXPECT_EQ(run.EndSignal(), SIGINT) << "the shell must stop its loop as a break asks";
  EXPECT_EQ(CountOf(run.Received(), kDoneText), 1u) << "only the first run may end with Done.";
  EXPECT_EQ(ReadFileBytes(Path("one/setup.qv")), MakeSetupRecord(43, kReferenceStamp));
  qvtest::ExpectLongScanUntouched(Path("two"), kSize);
  EXPECT_EQ(ReadFileBytes(Path("three/setup.qv")), setup) << "the third run must never start";
  EXPECT_EQ(ReadFileBytes(Path("three/qv.exe")), quick);
}

TEST_F(Terminal, CtrlZThenBackgroundCompletesAndLeavesTheModes) {
  constexpr off_t kSize = off_t{64} << 20;
  WriteLongScan(kSize);
  PtyOptions options;
  options.job = PtyJob::Foreground;
  PtyRun run({QV_PROGRAM}, dir_.path(), options);
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  EXPECT_FALSE(EchoesControlCharacters(run.Modes())) << "the echo is off while the run lasts";
  run.Type("\x1a");
  ASSERT_TRUE(run.WaitStopped(20));
  ExpectSameModes(run.InitialModes(), run.Modes());
  run.ContinueInBackground();

  EXPECT_EQ(run.Wait(60), 0) << "the run must end in the background, not be stopped";
  EXPECT_NE(run.Received().find(kDoneText), std::string::npos);
  ExpectSameModes(run.InitialModes(), run.Modes());
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), MakeSetupRecord(kSize, kReferenceStamp));
}

// How a run in the foreground is stopped: by the stop key, whose handler
// puts the modes back first, or by SIGSTOP, which no handler sees.
struct StopWay {
  const char* name;
  bool key;  // Ctrl-Z typed; else SIGSTOP sent
};

void PrintTo(const StopWay& w, std::ostream* os) { *os << w.name; }

class StopAndForeground : public Terminal, public testing::WithParamInterface<StopWay> {};

TEST_P(StopAndForeground, ThenCtrlCShowsCaretCOnce) {
  constexpr off_t kSize = off_t{1} << 30;
  WriteLongScan(kSize);
  PtyOptions options;
  options.job = PtyJob::Foreground;
  PtyRun run({QV_PROGRAM}, dir_.path(), options);
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  if (GetParam().key) {
    run.Type("\x1a");
  } else {
    run.Send(SIGSTOP);
  }
  ASSERT_TRUE(run.WaitStopped(20));
  // After the stop key the terminal is as it was while the run is stopped;
  // the shell puts its own modes back all the same, and gives the terminal
  // back with "fg".
  if (GetParam().key) ExpectSameModes(run.InitialModes(), run.Modes());
  run.SetModes(run.InitialModes());
  run.ContinueInForeground();
  EXPECT_TRUE(WaitForQuietTerminal(run, 20)) << "the echo must go off again in the foreground";

  run.Type("\x03");
  EXPECT_EQ(run.Wait(60), 128 + SIGINT) << "the job must end by SIGINT";
  EXPECT_EQ(CountOf(run.Received(), "^C"), 1u);
  ExpectSameModes(run.InitialModes(), run.Modes());
  ExpectLongScanUntouched(kSize);
}

INSTANTIATE_TEST_SUITE_P(Hosted, StopAndForeground,
                         testing::Values(StopWay{"ctrl_z", true}, StopWay{"sigstop", false}),
                         [](const testing::TestParamInfo<StopWay>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Terminal, QuitKeyPutsTheModesBackAndEndsBySigquit) {
  constexpr off_t kSize = off_t{1} << 30;
  WriteLongScan(kSize);
  PtyRun run({QV_PROGRAM}, dir_.path());
  ASSERT_TRUE(EchoesControlCharacters(run.InitialModes()));
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  EXPECT_FALSE(EchoesControlCharacters(run.Modes()));
  run.Type("\x1c");
  EXPECT_EQ(run.Wait(60), -1);
  EXPECT_EQ(run.EndSignal(), SIGQUIT);
  ExpectSameModes(run.InitialModes(), run.Modes());
  ExpectLongScanUntouched(kSize);
}

// The clearing is sent to a terminal whose type says it can clear, and to
// no other.
struct TerminalType {
  const char* name;
  const char* variable;  // as PtyOptions::environment takes it
  bool clears;
};

void PrintTo(const TerminalType& t, std::ostream* os) { *os << t.name; }

class TerminalTypes : public Terminal, public testing::WithParamInterface<TerminalType> {};

TEST_P(TerminalTypes, ClearingOnlyWhereTheTerminalCanClear) {
  // A relocation: its screen starts with a clearing. A terminal that cannot
  // clear keeps the lines before the run and receives no escape sequence.
  Case c;
  for (const Case& each : LoadDefaultCases()) {
    if (each.name == "tag_ending_at_byte_402") c = each;
  }
  ASSERT_EQ(c.name, "tag_ending_at_byte_402");
  ASSERT_NE(c.runs.at(0).screen.find('\f'), std::string::npos);
  if (!GetParam().clears) {
    std::string& screen = c.runs[0].screen;
    screen.erase(std::remove(screen.begin(), screen.end(), '\f'), screen.end());
  }
  TerminalProgram program = HostedOnTerminal(GetParam().variable);
  program.check = [](const RunExpectation&, int, const PtyRun& run) {
    EXPECT_EQ(run.Received().find('\x1b') != std::string::npos, GetParam().clears)
        << Printable(run.Received());
    return true;
  };
  RunCaseOnTerminal(c, program);
}

INSTANTIATE_TEST_SUITE_P(Hosted, TerminalTypes,
                         testing::Values(TerminalType{"xterm", "TERM=xterm", true},
                                         TerminalType{"dumb", "TERM=dumb", false},
                                         TerminalType{"empty", "TERM=", false},
                                         TerminalType{"unset", "TERM", false}),
                         [](const testing::TestParamInfo<TerminalType>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest

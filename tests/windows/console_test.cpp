// The Windows program's console and its breaks under Wine.
//
// On an 80x25 pseudo-terminal Wine gives the program a console and renders
// it as ANSI text, which a terminal emulator reads back: the screen as the
// console shows it, for every case of the table through the terminal runner
// and by hand for a typed Ctrl-C and a full disk; a Windows helper on the
// same console reads back what the
// rendering leaves out (attributes, lines written before the run). Through
// pipes there is no console: a SIGINT sent to the Wine process reaches the
// program's control handler as a Ctrl-C. A full filesystem (a small tmpfs,
// mounted when the tests run as root) makes the system report a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "../harness/pty_screen.h"
#include "../harness/terminal_runner.h"
#include "wine.h"

namespace qvtest {
namespace {

// A sparse gigabyte with the tag at its very end.
constexpr off_t kLongTargetSize = off_t{1} << 30;

// A directory on a filesystem with no room left: a file of 8192 bytes there
// can be rewritten in place but not grown by a single byte.
class FullDisk {
 public:
  FullDisk() {
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      reason_ = std::string("cannot mount a small tmpfs (") + strerror(errno) +
                "): needs root and a system that allows mounting";
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  const std::string& SkipReason() const { return reason_; }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }

  // Takes every byte left: first whole pages, then single bytes.
  void Fill() const {
    const int fd = open(Path("filler").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'x');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

// Puts the installation of a stamp write that cannot succeed onto a full
// disk: 8192 bytes with the tag at the very end, so that the stamp would
// grow the file. Returns the setup record written.
Bytes PrepareFullDisk(const FullDisk& disk, Bytes* target) {
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(disk.Path("setup.qv"), setup);
  *target = Letters(8192);
  std::fill_n(target->end() - 3, 3, '*');
  WriteFileBytes(disk.Path("qv.exe"), *target);
  disk.Fill();
  return setup;
}

class Console : public testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = WineSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    UseWineEnvironment();
  }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

// Changes the user for a run: util-linux's, in every Debian system.
const char kSetpriv[] = "/usr/bin/setpriv";

// Wine and the program as user 65534, in that user's prefix.
std::vector<std::string> UnprivilegedWineArgv(std::string* why) {
  *why = UnprivilegedWineSkipReason();
  if (why->empty() && access(kSetpriv, X_OK) != 0) {
    *why = std::string(kSetpriv) + " is missing: no run as user 65534 on a terminal";
  }
  if (!why->empty()) return {};
  // The build tree may be closed to that user: a copy of the program runs.
  const std::string copy = CopyForUnprivileged(QV_WINDOWS_PROGRAM, why);
  if (!why->empty()) return {};
  std::vector<std::string> argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/bin/env"};
  for (const std::string& e : WineEnvironment(true)) argv.push_back(e);
  argv.push_back(QV_WINE);
  argv.push_back(copy);
  return argv;
}

class ConsoleCases : public testing::TestWithParam<Case> {};

TEST_P(ConsoleCases, Run) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  // Wine draws the console afresh on the terminal: no line written before
  // the run stays in view (the console probe reads those back).
  TerminalProgram program;
  program.argv = WineArgv();
  program.unprivilegedArgv = UnprivilegedWineArgv;
  program.didNotStart = [](int exitCode, const PtyRun& run) {
    // The program never exits with 1: that, on an empty screen, is Wine
    // failing to start it (seen now and then, in a few milliseconds).
    const std::vector<std::string> rows = run.Rows();
    return exitCode == 1 &&
           std::all_of(rows.begin(), rows.end(), [](const std::string& r) { return r.empty(); });
  };
  RunCaseOnTerminal(GetParam(), program);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Windows, ConsoleCases, testing::ValuesIn(LoadDefaultCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(WindowsArguments, ConsoleCases,
                         testing::ValuesIn(LoadArgumentCases("windows")), CaseName);

TEST_F(Console, RunTimeErrorReportFollowsTheDots) {
  FullDisk disk;
  if (!disk.SkipReason().empty()) GTEST_SKIP() << disk.SkipReason();
  Bytes target;
  const Bytes setup = PrepareFullDisk(disk, &target);

  // 40 dots: 35 on the banner line, 5 below, and the report (standard
  // output, the same console) directly behind them.
  PtyRun run(WineArgv(), disk.Path(""));
  EXPECT_EQ(run.Wait(30), 101);
  EXPECT_EQ(run.Rows(),
            ExpectedTerminalRows(
                {}, BannerStream() + std::string(40, '.') + RunErrorReport(101, At::WriteStamp),
                Wrap::AtOnce));
  EXPECT_EQ(ReadFileBytes(disk.Path("setup.qv")), setup);
  EXPECT_EQ(ReadFileBytes(disk.Path("qv.exe")), target);
}

TEST_F(Console, CtrlCDuringALongScanEndsWith255AndChangesNothing) {
  WriteLongScan(dir_.path(), kLongTargetSize);
  // A Windows console does not echo a typed Ctrl-C; the Unix terminal that
  // Wine draws the console on would, so its echo is turned off here, as the
  // hosted program turns it off for itself. Any "^C" seen is the program's.
  std::vector<std::string> argv = {"/bin/sh", "-c", "stty -echoctl && exec \"$0\" \"$1\""};
  for (const std::string& a : WineArgv()) argv.push_back(a);
  PtyRun run(argv, dir_.path());
  ExpectCtrlCTypedDuringTheScan(run, 30);
  ExpectLongScanUntouched(dir_.path(), kLongTargetSize);
}

// What the console holds after a run, read back by a Windows helper running
// on the same console (console_probe.cpp): the attributes, which Wine's
// terminal shows only approximately, and the text of the window, which may
// hold lines written before the run.
struct ProbeResult {
  std::string attributes;         // "exit=N banner=XX cleared=XX current=XX"
  std::vector<std::string> rows;  // the window's rows, trailing blanks removed
};

class ConsoleProbe {
 public:
  ConsoleProbe() {
    reason_ = WineSkipReason();
    if (reason_.empty() && access(QV_CONSOLE_PROBE, F_OK) != 0) {
      reason_ = std::string(QV_CONSOLE_PROBE) + " is not built";
    }
    if (reason_.empty()) UseWineEnvironment();
  }
  const std::string& SkipReason() const { return reason_; }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }

  // Runs the program on an 80x25 console whose cursor stands on attribute
  // `under` behind `lines` lines written before.
  ProbeResult Run(const char* under, int lines) const {
    ProbeResult result;
    // Wine failing to start the probe (exit 1 on an empty screen, now and
    // then, in a few milliseconds, or on a loaded machine any other failure
    // before the probe has written its report): the run is made again, twice
    // at most, and said so.
    int exitCode = -1;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      unlink(Path("probe.txt").c_str());
      PtyRun run({QV_WINE, QV_CONSOLE_PROBE, QV_WINDOWS_PROGRAM, under, std::to_string(lines)},
                 dir_.path());
      exitCode = run.Wait(30);
      const std::vector<std::string> rows = run.Rows();
      const bool emptyScreen =
          std::all_of(rows.begin(), rows.end(), [](const std::string& r) { return r.empty(); });
      const bool reported = access(Path("probe.txt").c_str(), F_OK) == 0;
      const bool started = exitCode == 0 ? reported : !(exitCode == 1 && emptyScreen) && reported;
      if (started || attempt == 3) break;
      std::cout << "Wine did not start the console probe or it wrote no report (run " << attempt
                << ", exit " << exitCode << "): made again\n";
    }
    if (exitCode != 0) return result;
    const Bytes probe = ReadFileBytes(Path("probe.txt"));
    std::vector<std::string> output;
    std::string line;
    for (const uint8_t byte : probe) {
      if (byte != '\n') {
        line += static_cast<char>(byte);
      } else {
        output.push_back(line);
        line.clear();
      }
    }
    if (output.empty()) return result;
    result.attributes = output.front();
    result.rows.assign(output.begin() + 1, output.end());
    return result;
  }

  // A setup file and a target whose tag ends at byte 43: no dot.
  void WriteRelocation() const {
    WriteFileBytes(Path("setup.qv"), MakeSetupRecord(100, kReferenceStamp));
    Bytes target = Letters(300);
    std::fill_n(target.begin() + 40, 3, '*');
    WriteFileBytes(Path("qv.exe"), target);
  }

 private:
  std::string reason_;
  TempDir dir_;
};

// The text attribute: the one under the cursor at the start with the
// background's blink (intensity) bit cleared, used for the messages and for
// the clearing alike; the console's own attribute is put back at the end.
struct AttributeCase {
  const char* under;     // the attribute under the cursor before the run
  const char* expected;  // the one the run writes in
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << "under " << c.under; }

class ConsoleAttribute : public testing::TestWithParam<AttributeCase> {};

TEST_P(ConsoleAttribute, MessagesAndClearingUseTheAttributeUnderTheCursor) {
  ConsoleProbe probe;
  if (!probe.SkipReason().empty()) GTEST_SKIP() << probe.SkipReason();
  probe.WriteRelocation();
  const ProbeResult got = probe.Run(GetParam().under, 0);
  const std::string expected = GetParam().expected;
  EXPECT_EQ(got.attributes, "exit=0 banner=" + expected + " cleared=" + expected + " current=2A");
  ASSERT_GE(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[2], kDoneText);
}

INSTANTIATE_TEST_SUITE_P(Windows, ConsoleAttribute,
                         testing::Values(AttributeCase{"9E", "1E"}, AttributeCase{"1E", "1E"},
                                         AttributeCase{"F0", "70"}, AttributeCase{"07", "07"},
                                         AttributeCase{"8F", "0F"}),
                         [](const testing::TestParamInfo<AttributeCase>& info) {
                           return std::string("under_") + info.param.under;
                         });

TEST(ConsoleText, ClearingBlanksTheWindowAndHomesTheCursor) {
  ConsoleProbe probe;
  if (!probe.SkipReason().empty()) GTEST_SKIP() << probe.SkipReason();
  probe.WriteRelocation();
  const ProbeResult got = probe.Run("07", 3);
  std::vector<std::string> expected = {"", kBannerText, kDoneText};
  expected.resize(25);
  EXPECT_EQ(got.rows, expected);
}

TEST(ConsoleText, NotFoundIsWrittenAtTheCursorBelowWhatWasThere) {
  ConsoleProbe probe;
  if (!probe.SkipReason().empty()) GTEST_SKIP() << probe.SkipReason();
  WriteFileBytes(probe.Path("setup.qv"), MakeSetupRecord(100, kReferenceStamp));
  const ProbeResult got = probe.Run("07", 3);
  std::vector<std::string> expected = {"previous 1", "previous 2", "previous 3", kNotFoundText};
  expected.resize(25);
  EXPECT_EQ(got.rows, expected);
}

// The Windows program with pipes for standard output and error, driven by
// the test while it runs.
class PipedRun {
 public:
  PipedRun(const std::vector<std::string>& argv, const std::string& directory) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ProcessOptions options;
    options.argv = argv;
    options.directory = directory;
    pid_ = StartProcess(options, kNullStream, out[1], err[1]);
    if (pid_ < 0) throw std::runtime_error("fork");
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~PipedRun() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  // Reads both pipes until standard error holds `dots` dots or `seconds`
  // pass. The program blocks while its pipe is full, so it runs no further
  // ahead of this than a pipe holds.
  bool ReadUntilDots(size_t dots, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (CountOf(standardError, ".") < dots) {
      if (std::chrono::steady_clock::now() >= deadline || !Pump(50)) return false;
    }
    return true;
  }

  void Signal(int sig) const { kill(pid_, sig); }

  // Reads until both pipes are closed; the exit status, -1 when a signal
  // ended the program or it did not end in time.
  int Wait(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Pump(50)) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    if (WIFSIGNALED(status)) endSignal = WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string standardOutput;
  int endSignal = 0;  // the signal that ended the program, if any
  std::string standardError;

 private:
  bool Pump(int timeoutMs) {  // false once both pipes are closed
    struct pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (poll(p, 2, timeoutMs) <= 0) return true;
    std::string* sinks[2] = {&standardOutput, &standardError};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || p[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds_[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  bool exited_ = false;
};

class Piped : public Console {};

TEST_F(Piped, InterruptDuringALongScanEndsWith255AndChangesNothing) {
  WriteLongScan(dir_.path(), kLongTargetSize);
  PipedRun run(WineArgv(), dir_.path());
  ASSERT_TRUE(run.ReadUntilDots(200, 30));
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(60), 255);
  EXPECT_EQ(run.endSignal, 0);

  const std::string& screen = run.standardError;
  EXPECT_EQ(screen.rfind(StreamWithoutClearing(BannerStream()), 0), 0u)
      << Printable(screen.substr(0, 60));
  EXPECT_EQ(CountOf(screen, "^C"), 1u);
  ASSERT_GE(screen.size(), 5u);
  EXPECT_EQ(Printable(screen.substr(screen.size() - 5)), Printable(".^C\r\n"));
  EXPECT_EQ(screen.find(kDoneText), std::string::npos);
  EXPECT_EQ(run.standardOutput, "") << "no run-time error report after a break";
  ExpectLongScanUntouched(dir_.path(), kLongTargetSize);
}

TEST_F(Piped, FullDiskMakesTheStampWriteShort) {
  FullDisk disk;
  if (!disk.SkipReason().empty()) GTEST_SKIP() << disk.SkipReason();
  Bytes target;
  const Bytes setup = PrepareFullDisk(disk, &target);

  ProcessOptions options;
  options.argv = WineArgv();
  options.directory = disk.Path("");
  const ProcessResult got = RunProcess(options);
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, 101);
  EXPECT_EQ(Printable(got.standardOutput), Printable(RunErrorReport(101, At::WriteStamp)));
  EXPECT_EQ(Printable(got.standardError),
            Printable(StreamWithoutClearing(BannerStream()) + std::string(40, '.')));
  EXPECT_EQ(ReadFileBytes(disk.Path("setup.qv")), setup);
  EXPECT_EQ(ReadFileBytes(disk.Path("qv.exe")), target);
}

}  // namespace
}  // namespace qvtest

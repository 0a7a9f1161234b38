// Files shared with other processes, on the Windows program under Wine:
// another process (file_holder.exe, under the same Wine session) holds one
// of the files with a share mode that excludes the run's, reads it, or tries
// to replace qv.exe while the run holds it; a process outside Wine, whose
// opens no share mode binds, renames a new qv.exe in while the run's screen
// is stalled. Each checks the exit code, the report and both files byte for
// byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "../harness/pty_screen.h"
#include "../harness/terminal_runner.h"
#include "wine.h"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there on `fd` into `sink` for at most `milliseconds`; false
// once the other end has closed.
bool ReadSome(int fd, std::string* sink, int milliseconds) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, milliseconds) <= 0) return true;
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink->append(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

// The exit code of `pid`, waited for at most `seconds` (then killed: -1).
int WaitFor(pid_t pid, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// file_holder.exe at work in `dir` (file_holder.cpp): its first line once it
// holds the file or has done what it was asked, until Release.
class Holder {
 public:
  Holder(const std::vector<std::string>& arguments, const std::string& dir) {
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      Start(arguments, dir);
      if (!line_.empty()) return;
      // Not a word: Wine did not start it (the holder always writes a line).
      const int code = Release();
      std::printf("file_holder %s: did not start (exit %d); started again\n",
                  arguments.front().c_str(), code);
    }
    ADD_FAILURE() << "file_holder did not start in " << kAttempts << " attempts";
  }
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  const std::string& FirstLine() const { return line_; }

  // Lets the file go (the holder's standard input ends) and waits for its
  // end; its exit code.
  int Release() {
    if (pid_ <= 0) return code_;
    close(input_);
    close(output_);
    code_ = WaitFor(pid_, 60);
    pid_ = -1;
    return code_;
  }

 private:
  void Start(const std::vector<std::string>& arguments, const std::string& dir) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ProcessOptions options;
    options.argv = {QV_WINE, QV_FILE_HOLDER};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.directory = dir;
    options.environment = WineEnvironment(false);
    pid_ = StartProcess(options, in[0], out[1], kNullStream);
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) throw std::runtime_error("fork");
    input_ = in[1];
    output_ = out[0];
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (text.find('\n') == std::string::npos && Clock::now() < deadline &&
           ReadSome(output_, &text, 50)) {
    }
    line_ = text.substr(0, text.find('\n'));
    // Its standard output is text: CR LF line ends.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int code_ = -1;
  std::string line_;
};

class SharedFiles : public testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = HelperSkipReason(QV_FILE_HOLDER);
    if (!skip.empty()) GTEST_SKIP() << skip;
    UseWineEnvironment();
  }
};

ProcessOptions ProgramIn(const std::string& dir) {
  ProcessOptions options;
  options.argv = WineArgv();
  options.directory = dir;
  options.environment = WineEnvironment(false);
  return options;
}

// Another process holds one of the files for the whole run.
struct HoldCase {
  const char* name;
  const char* caseName;  // the fixture, from the case table
  const char* action;    // file_holder's: exclusive, reader
  const char* file;
  bool asTheCaseSays;  // the run is an ordinary one; otherwise:
  int exitCode;
  std::string report;  // standard output
  std::string screen;  // standard error
  Left left;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class HeldFile : public SharedFiles, public testing::WithParamInterface<HoldCase> {};

TEST_P(HeldFile, GivesTheCodeDosGivesAndChangesNothing) {
  const HoldCase& param = GetParam();
  const Case& c = FindCase(param.caseName);
  TempDir dir;
  WriteFixture(c, dir.path());
  Holder holder({param.action, param.file}, dir.path());
  ASSERT_EQ(holder.FirstLine(), "held");
  const ProcessResult run = RunUnderWine(ProgramIn(dir.path()), param.name);
  EXPECT_EQ(holder.Release(), 0);
  ASSERT_FALSE(run.timedOut);
  const RunExpectation& want = c.runs.front();
  EXPECT_EQ(run.exitCode, param.asTheCaseSays ? want.exitCode : param.exitCode);
  EXPECT_EQ(Printable(run.standardOutput),
            Printable(param.asTheCaseSays ? want.standardOutput : param.report));
  EXPECT_EQ(Printable(run.standardError),
            Printable(param.asTheCaseSays ? StreamWithoutClearing(want.screen) : param.screen));
  for (const std::string& difference : CompareFiles(AsLeft(c, param.left), 0, dir.path())) {
    ADD_FAILURE() << difference;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, HeldFile,
    testing::Values(
        // A reader that does not share erasure (an editor, a virus scanner)
        // lets the run read and write, but not erase: a sharing violation,
        // DOS's critical error 13.
        HoldCase{"setup_read_by_another_when_the_stamp_is_in_place", "reference_stamp_in_place",
                 "reader", "setup.qv", false, 163, RunErrorReport(163, At::EraseSetupUpgraded), "",
                 Left::Nothing},
        HoldCase{"setup_read_by_another_when_no_position_is_recorded",
                 "no_stamp_pos_leaves_the_target_alone", "reader", "setup.qv", false, 163,
                 RunErrorReport(163, At::EraseSetupNoStamp), "", Left::Nothing},
        // Held by another that shares nothing: the setup file cannot be
        // opened (the quiet end), the program cannot be used.
        HoldCase{"setup_held_by_another", "tag_ending_at_byte_402", "exclusive", "setup.qv", false,
                 0, "", "", Left::Nothing},
        HoldCase{"target_held_by_another", "tag_ending_at_byte_402", "exclusive", "qv.exe", false,
                 0, "", NotFoundStream(), Left::Nothing},
        // A reader that shares writing is no obstacle to the run.
        HoldCase{"target_read_by_another", "tag_ending_at_byte_402", "reader", "qv.exe", true, 0,
                 "", "", Left::Both}),
    [](const testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

// A new qv.exe put in while the run's screen takes nothing: by a process
// outside Wine, which no share mode binds (a rename over the name), or by a
// Windows process, which the run's share mode refuses; or a second run
// started meanwhile.
enum class Replacer { OutsideRename, WindowsRename, WindowsCopy, SecondRun };

struct StallCase {
  const char* name;
  Replacer replacer;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledScreen : public SharedFiles, public testing::WithParamInterface<StallCase> {};

// Long enough that the dots of the scan fill the pipe many times over.
constexpr off_t kScanSize = off_t{64} << 20;

struct StalledRun {
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
};

TEST_P(StalledScreen, NothingIsWrittenIntoANewQvExe) {
  const StallCase& param = GetParam();
  TempDir dir;
  WriteLongScan(dir.path(), kScanSize);
  const std::string target = dir.path() + "/qv.exe";
  Bytes newTarget = Letters(3000);
  Poke(newTarget, 1000, {'*', '*', '*'});
  WriteFileBytes(dir.path() + "/new.exe", newTarget);

  StalledRun run;
  bool replaced = false;
  for (int attempt = 1; attempt <= 3 && !replaced; ++attempt) {
    int out[2];
    int err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = StartProcess(ProgramIn(dir.path()), kNullStream, out[1], err[1]);
    ASSERT_GT(pid, 0);
    close(out[1]);
    close(err[1]);
    run = StalledRun{};
    // Some dots read, then no more: the screen stalls the scan, with qv.exe
    // open, until it is read again.
    bool open = true;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (open && CountOf(run.standardError, ".") < 200 && Clock::now() < deadline) {
      open = ReadSome(err[0], &run.standardError, 50);
    }
    if (CountOf(run.standardError, ".") >= 200) {
      replaced = true;
      // Where it is renamed over, the file the run scans keeps a second
      // name, to look at it afterwards: made once the run has judged and
      // opened it, as a file of one name. Elsewhere the name stays its own:
      // a second name would change the file as the run saw it (its change
      // time), which the run takes for a file changed under it.
      if (param.replacer == Replacer::OutsideRename) {
        EXPECT_EQ(link(target.c_str(), (dir.path() + "/scanned").c_str()), 0);
        EXPECT_EQ(rename((dir.path() + "/new.exe").c_str(), target.c_str()), 0);
      } else if (param.replacer == Replacer::SecondRun) {
        // The setup file held by the first: the second cannot open it,
        // which ends a run without a word, and touches nothing.
        const ProcessResult second = RunUnderWine(ProgramIn(dir.path()), "the second run");
        EXPECT_EQ(second.exitCode, 0);
        EXPECT_EQ(second.standardOutput, "");
        EXPECT_EQ(second.standardError, "");
      } else {
        Holder installer(
            {param.replacer == Replacer::WindowsRename ? "replace" : "copy", "qv.exe", "new.exe"},
            dir.path());
        // Refused while the run holds the file: the installer sees it.
        EXPECT_NE(installer.FirstLine(), "done");
        EXPECT_EQ(installer.Release(), 3);
      }
    }
    // Both streams read to their ends, the screen first: the run stops
    // for neither.
    bool errorOpen = open;
    bool outputOpen = true;
    const auto end = Clock::now() + std::chrono::seconds(120);
    while ((errorOpen || outputOpen) && Clock::now() < end) {
      if (errorOpen) errorOpen = ReadSome(err[0], &run.standardError, 10);
      if (outputOpen) outputOpen = ReadSome(out[0], &run.standardOutput, errorOpen ? 0 : 10);
    }
    close(out[0]);
    close(err[0]);
    run.exitCode = WaitFor(pid, 60);
    if (!replaced) {
      ASSERT_EQ(run.exitCode, 1) << "the scan ended before 200 dots: " << run.standardError;
      std::printf("%s: the program did not start (exit 1); run made again\n", param.name);
    }
  }
  ASSERT_TRUE(replaced) << "the program did not start in 3 attempts";

  const Bytes setupBefore = MakeSetupRecord(100, kReferenceStamp);
  struct stat scanned;
  const std::string scannedPath =
      param.replacer == Replacer::OutsideRename ? dir.path() + "/scanned" : target;
  ASSERT_EQ(stat(scannedPath.c_str(), &scanned), 0);
  if (param.replacer == Replacer::OutsideRename) {
    // The name leads elsewhere: nothing written to either file.
    EXPECT_EQ(run.exitCode, 165);
    EXPECT_EQ(Printable(run.standardOutput),
              Printable(RunErrorReport(165, At::TargetStillScanned)));
    EXPECT_EQ(run.standardError.find(kDoneText), std::string::npos);
    EXPECT_EQ(FirstDifference(newTarget, ReadFileBytes(target)), "");
    EXPECT_EQ(FirstDifference(setupBefore, ReadFileBytes(dir.path() + "/setup.qv")), "");
    EXPECT_EQ(scanned.st_size, kScanSize);
    return;
  }
  // The installer was refused, the second run did nothing: the run upgrades
  // the file it scanned.
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardOutput, "");
  const std::string done = DoneStream();
  ASSERT_GE(run.standardError.size(), done.size());
  EXPECT_EQ(run.standardError.substr(run.standardError.size() - done.size()), done);
  EXPECT_EQ(FirstDifference(newTarget, ReadFileBytes(dir.path() + "/new.exe")), "");
  EXPECT_EQ(FirstDifference(MakeSetupRecord(static_cast<int32_t>(kScanSize), kReferenceStamp),
                            ReadFileBytes(dir.path() + "/setup.qv")),
            "");
  ASSERT_EQ(scanned.st_size, kScanSize + 7);
  std::ifstream in(target, std::ios::binary);
  in.seekg(kScanSize - 3);
  std::string end(10, '\0');
  in.read(&end[0], 10);
  EXPECT_EQ(end, std::string("***") + kReferenceStamp);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, StalledScreen,
    testing::Values(StallCase{"renamed_over_from_outside", Replacer::OutsideRename},
                    StallCase{"renamed_over_by_a_windows_installer", Replacer::WindowsRename},
                    StallCase{"copied_over_by_a_windows_installer", Replacer::WindowsCopy},
                    StallCase{"a_second_run_meanwhile", Replacer::SecondRun}),
    [](const testing::TestParamInfo<StallCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvtest

// The program in hostile process environments: a standard stream closed, a
// pipe that another process made non-blocking and that is full for a while,
// a reader that has gone, standard output a file over the size limit, a
// screen or an output pipe that nobody drains or that drains slowly while a
// break or a request to end arrives, and those signals ignored from the
// start. Both files byte for byte and the exit code, as with the stream sent
// to /dev/null.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "../harness/program_texts.h"
#include "fault_fixture.h"

namespace qvtest {
namespace {

enum class Env {
  StdinClosed,
  StdoutClosed,
  StderrClosed,
  StdoutNonBlockingFull,  // O_NONBLOCK set by another process, full for a moment
  StderrNonBlockingFull,
  StdoutReaderGone,
  StdoutFileOverTheLimit,  // a file, which the file size limit keeps from growing
};

constexpr auto kFullFor = std::chrono::milliseconds(300);
constexpr int kHangGuardSeconds = 20;

// Fills a pipe through its non-blocking write end until it takes no more;
// returns how many bytes it holds.
size_t FillPipe(int writeEnd) {
  const std::string filler(4096, 'f');
  size_t n = 0;
  for (;;) {
    const ssize_t w = write(writeEnd, filler.data(), filler.size());
    if (w > 0) {
      n += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EAGAIN && write(writeEnd, "f", 1) == 1) {
      ++n;
      continue;
    }
    return n;
  }
}

void MakeNonBlocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) throw std::runtime_error("fcntl");
}

// Waits for `pid` for at most `seconds`; kills it and reports a time-out
// after that.
void Reap(pid_t pid, ProcessResult* result, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result->timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result->exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->signal = WTERMSIG(status);
}

// Sets up the child's standard streams: input /dev/null, output and error the
// write ends of the pipes (output `file` where that is not -1), then closes
// what `env` says. Async-signal-safe.
void ChildStreams(Env env, int out, int err, int file = -1) {
  const int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  dup2(file >= 0 ? file : out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (env == Env::StdinClosed) close(STDIN_FILENO);
  if (env == Env::StdoutClosed) close(STDOUT_FILENO);
  if (env == Env::StderrClosed) close(STDERR_FILENO);
}

[[noreturn]] void ExecProgram(const std::string& dir, long fileSizeLimit,
                              const char* argument = nullptr) {
  if (chdir(dir.c_str()) != 0) _exit(120);
  if (fileSizeLimit >= 0) {
    const struct rlimit limit = {static_cast<rlim_t>(fileSizeLimit),
                                 static_cast<rlim_t>(fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(121);
  }
  execl(QV_PROGRAM, QV_PROGRAM, argument, static_cast<char*>(nullptr));
  _exit(127);
}

// Runs the program in `dir` in the environment `env`. A pipe kept full
// holds its filler first: that is taken off what was read.
ProcessResult RunIn(Env env, const std::string& dir, long fileSizeLimit,
                    const char* argument = nullptr) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  size_t outFiller = 0;
  size_t errFiller = 0;
  if (env == Env::StdoutNonBlockingFull) {
    MakeNonBlocking(out[1]);
    outFiller = FillPipe(out[1]);
  }
  if (env == Env::StderrNonBlockingFull) {
    MakeNonBlocking(err[1]);
    errFiller = FillPipe(err[1]);
  }
  if (env == Env::StdoutReaderGone) {
    close(out[0]);
    out[0] = -1;
  }
  TempDir fileDir;
  const std::string filePath = fileDir.path() + "/output";
  int file = -1;
  if (env == Env::StdoutFileOverTheLimit) {
    file = open(filePath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) throw std::runtime_error("cannot create " + filePath);
  }

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ChildStreams(env, out[1], err[1], file);
    ExecProgram(dir, fileSizeLimit, argument);
  }
  close(out[1]);
  close(err[1]);
  if (file >= 0) close(file);
  if (outFiller + errFiller > 0) std::this_thread::sleep_for(kFullFor);

  ProcessResult result;
  DrainPipes(out[0], &result.standardOutput, err[0], &result.standardError, kHangGuardSeconds);
  Reap(pid, &result, kHangGuardSeconds);
  if (file >= 0) {
    std::ifstream in(filePath, std::ios::binary);
    result.standardOutput.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(result.standardOutput.substr(0, outFiller), std::string(outFiller, 'f'));
  EXPECT_EQ(result.standardError.substr(0, errFiller), std::string(errFiller, 'f'));
  result.standardOutput.erase(0, outFiller);
  result.standardError.erase(0, errFiller);
  return result;
}

// What a run in the environment must leave: the outcome of the same run with
// its streams intact, less what a stream that is closed or unread cannot
// carry.
Outcome InEnvironment(Outcome want, Env env) {
  if (env == Env::StdoutClosed || env == Env::StdoutReaderGone ||
      env == Env::StdoutFileOverTheLimit) {
    want.report.clear();
  }
  if (env == Env::StderrClosed) want.screen.clear();
  return want;
}

// A record pointing past the end of a target of 300 letters.
Installation StampPosPastTheEnd() {
  Installation out = Relocating();
  out.setup = MakeSetupRecord(5000, kStampText);
  return out;
}

// The tag at the very end of 603 letters, and a file size limit of 603
// bytes: the stamp write is short after the banner and three dots.
Installation StampOverTheSizeLimit() { return Relocating(603, 600); }

struct EnvCase {
  const char* name;
  Env env;
  Installation (*installation)();
  long fileSizeLimit;
  Outcome want;  // with the streams intact
};

const Outcome kUpgraded = Upgraded();
const Outcome kPastTheEnd =
    Failed(100, At::ReadOldStamp, "", SetupAfter::Unchanged, TargetAfter::Unchanged);
const Outcome kOverTheLimit =
    Failed(101, At::WriteStamp, kBanner + "...", SetupAfter::Unchanged, TargetAfter::Unchanged);
// With a file size limit of 0 the stamp write fails with EFBIG, and so does
// the report's into a file: the report is lost, the exit code is not.
const Outcome kNothingMayGrow =
    Failed(101, At::WriteStamp, kBanner, SetupAfter::Unchanged, TargetAfter::Unchanged);

Installation Relocation() { return Relocating(); }

const EnvCase kEnvCases[] = {
    {"stdin_closed_relocation", Env::StdinClosed, Relocation, -1, kUpgraded},
    {"stdout_closed_relocation", Env::StdoutClosed, Relocation, -1, kUpgraded},
    {"stderr_closed_relocation", Env::StderrClosed, Relocation, -1, kUpgraded},
    {"stdin_closed_run_time_error", Env::StdinClosed, StampPosPastTheEnd, -1, kPastTheEnd},
    {"stdout_closed_run_time_error", Env::StdoutClosed, StampPosPastTheEnd, -1, kPastTheEnd},
    {"stderr_closed_run_time_error", Env::StderrClosed, StampPosPastTheEnd, -1, kPastTheEnd},
    {"stderr_closed_run_time_error_after_the_banner", Env::StderrClosed, StampOverTheSizeLimit, 603,
     kOverTheLimit},
    {"stdout_non_blocking_and_full_report", Env::StdoutNonBlockingFull, StampPosPastTheEnd, -1,
     kPastTheEnd},
    {"stderr_non_blocking_and_full_screen", Env::StderrNonBlockingFull, Relocation, -1, kUpgraded},
    {"stdout_reader_gone", Env::StdoutReaderGone, StampPosPastTheEnd, -1, kPastTheEnd},
    {"stdout_a_file_with_a_file_size_limit_of_0", Env::StdoutFileOverTheLimit, Relocation, 0,
     kNothingMayGrow},
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class Environment : public testing::TestWithParam<EnvCase> {};

TEST_P(Environment, FilesAndExitCodeAsWithTheStreamOnDevNull) {
  const EnvCase& c = GetParam();
  TempDir dir;
  const Installation before = c.installation();
  WriteInstallation(before, dir.path());
  const ProcessResult got = RunIn(c.env, dir.path(), c.fileSizeLimit);
  ExpectOutcome(got, InEnvironment(c.want, c.env), before, dir.path() + "/setup.qv",
                dir.path() + "/qv.exe");
}

INSTANTIATE_TEST_SUITE_P(Hosted, Environment, testing::ValuesIn(kEnvCases),
                         [](const testing::TestParamInfo<EnvCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(HelpAndVersion, WaitForAFullNonBlockingOutput) {
  TempDir dir;
  const Installation before = Relocating();
  WriteInstallation(before, dir.path());
  ProcessOptions plain;
  plain.argv = {QV_PROGRAM, "--version"};
  plain.directory = dir.path();
  const ProcessResult want = RunProcess(plain);
  ASSERT_EQ(want.exitCode, 0);
  ASSERT_FALSE(want.standardOutput.empty());

  const ProcessResult got = RunIn(Env::StdoutNonBlockingFull, dir.path(), -1, "--version");
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(Printable(got.standardOutput), Printable(want.standardOutput));
  EXPECT_EQ(ReadFileBytes(dir.path() + "/setup.qv"), before.setup);
  EXPECT_EQ(ReadFileBytes(dir.path() + "/qv.exe"), before.target);
}

// A signal sent while the screen write waits on a pipe: one that nobody
// drains, one that a slow reader drains (a terminal far away), and one sent
// to a run started with the signal ignored (nohup, a script's background
// job), which must go on as if nothing had come.
enum class Reader {
  None,  // nobody reads until the run has ended
  Slow,  // 512 bytes every 2 ms from the moment the pipe is full
  // A pipe page (4096 bytes) every 150 ms: each read gives the waiting write
  // room well within the silence that ends the grace, while what is left of
  // the write under way and "^C" take longer than that silence.
  Trickling,
};

// How long a stream may take nothing before the grace runs out
// (doc/platforms.md).
constexpr auto kGraceSilence = std::chrono::milliseconds(200);
constexpr size_t kPipePage = 4096;

struct StallCase {
  const char* name;
  int signal;
  bool nonBlocking;  // the screen pipe made non-blocking by another process
  Reader reader;
  bool ignored;  // the signal ignored when the program starts
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

// The dots of `chunks` whole chunks of 1 MiB: the scan writes them as one
// screen write per chunk.
size_t DotsOfChunks(size_t chunks) { return chunks * (size_t{1} << 20) / 201; }

bool IsWholeChunkWrites(size_t dots) {
  for (size_t k = 0; DotsOfChunks(k) <= dots; ++k) {
    if (DotsOfChunks(k) == dots) return true;
  }
  return false;
}

// What a reader of the screen pipe took, and its own pace: the longest time
// it needed for a pipe page's worth of bytes. A write waiting on the full
// pipe gets room each time a page is emptied, and every 4096 bytes read
// empty one at least, so this bounds how long the stream took nothing from
// the writer's side, whatever the machine's load did to the reader.
struct Drained {
  std::string bytes;
  std::chrono::steady_clock::duration longestPage{};
};

// Reads `step` bytes every `pause` until the writers have gone.
Drained DrainSlowly(int fd, size_t step, std::chrono::milliseconds pause) {
  Drained got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
  auto pageStart = std::chrono::steady_clock::now();
  size_t pageBytes = 0;
  std::string buffer(step, '\0');
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(fd, buffer.data(), step);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
    if (n > 0) {
      got.bytes.append(buffer.data(), static_cast<size_t>(n));
      const auto now = std::chrono::steady_clock::now();
      for (pageBytes += static_cast<size_t>(n); pageBytes >= kPipePage; pageBytes -= kPipePage) {
        got.longestPage = std::max(got.longestPage, now - pageStart);
        pageStart = now;
      }
    }
    std::this_thread::sleep_for(pause);
  }
  close(fd);
  return got;
}

class StalledScreen : public testing::TestWithParam<StallCase> {};

TEST_P(StalledScreen, SignalEndsTheRunAsTheMappingSaysAndChangesNothing) {
  // A sparse target of 256 MiB with the tag at its end: 1,335,499 dots,
  // far more than the pipe holds and more than a slow reader takes in a
  // second, before the stamp would be written.
  const StallCase& c = GetParam();
  TempDir dir;
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  constexpr off_t kSize = off_t{256} << 20;
  const Bytes setup = MakeSetupRecord(100, kStampText);
  WriteFileBytes(setupPath, setup);
  WriteSparseTaggedTarget(targetPath, kSize);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  if (c.nonBlocking) MakeNonBlocking(err[1]);
  const int capacity = fcntl(err[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (c.ignored) signal(c.signal, SIG_IGN);
    ExecProgram(dir.path(), -1);
  }
  close(err[1]);

  // The pipe full: what it holds stops growing, the program's screen write
  // waits from here on. (Its pages are not all filled to the last byte.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
  int queued = 0;
  for (int last = -1; queued != last || queued < capacity / 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the screen pipe did not fill up";
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(ioctl(err[0], FIONREAD, &queued), 0);
  }

  ProcessResult got;
  std::string screen;
  std::chrono::steady_clock::duration longestPage{};
  if (c.reader != Reader::None) {
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid, c.signal);
    });
    const Drained drained = c.reader == Reader::Slow
                                ? DrainSlowly(err[0], 512, std::chrono::milliseconds(2))
                                : DrainSlowly(err[0], kPipePage, std::chrono::milliseconds(150));
    screen = drained.bytes;
    longestPage = drained.longestPage;
    sender.join();
    Reap(pid, &got, kHangGuardSeconds);
  } else {
    kill(pid, c.signal);
    if (c.ignored) {
      DrainPipes(-1, nullptr, err[0], &screen, kHangGuardSeconds);
      Reap(pid, &got, kHangGuardSeconds);
    } else {
      Reap(pid, &got, kHangGuardSeconds);
      DrainPipes(-1, nullptr, err[0], &screen, kHangGuardSeconds);
    }
  }
  EXPECT_FALSE(got.timedOut) << "the run did not end";
  EXPECT_EQ(screen.substr(0, kBanner.size()), kBanner);
  struct stat st;
  ASSERT_EQ(stat(targetPath.c_str(), &st), 0);
  if (c.ignored) {
    EXPECT_EQ(got.signal, 0) << "a signal ignored from the start must stay ignored";
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(Printable(screen.substr(screen.size() - kDone.size())), Printable(kDone));
    EXPECT_EQ(ReadFileBytes(setupPath), MakeSetupRecord(static_cast<int32_t>(kSize), kStampText));
    EXPECT_EQ(st.st_size, kSize + 7) << "the stamp appended behind the tag";
    return;
  }
  EXPECT_EQ(got.signal, c.signal) << "the run must end by the signal that asked";
  std::string dots = screen.substr(kBanner.size());
  const std::string echo = OnPipe(BreakStream());
  if (c.signal == SIGINT && dots.size() >= echo.size() &&
      dots.substr(dots.size() - echo.size()) == echo) {
    dots.resize(dots.size() - echo.size());
  }
  EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos)
      << "nothing but dots behind the banner, and the \"^C\" of a break";
  const auto longestPageMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(longestPage).count();
  if (c.reader != Reader::None && longestPage < kGraceSilence) {
    // The stream kept taking bytes: the write under way went on to its end,
    // and "^C" followed.
    EXPECT_TRUE(IsWholeChunkWrites(dots.size()))
        << dots.size() << " dots: a screen write that was making progress was cut (the reader "
        << "took at most " << longestPageMs << " ms for a page)";
    if (c.signal == SIGINT) {
      EXPECT_EQ(screen.substr(screen.size() - echo.size()), echo);
    }
  } else if (c.reader != Reader::None) {
    // The machine held the reader itself longer than the grace's silence:
    // the stream did take nothing for that long, and a cut is what is due.
    std::cout << "the reader took " << longestPageMs
              << " ms for a page: the write under way may be cut\n";
  }
  EXPECT_EQ(ReadFileBytes(setupPath), setup);
  EXPECT_EQ(st.st_size, kSize) << "no stamp appended";
}

INSTANTIATE_TEST_SUITE_P(
    Hosted, StalledScreen,
    testing::Values(StallCase{"sigterm", SIGTERM, false, Reader::None, false},
                    StallCase{"sighup", SIGHUP, false, Reader::None, false},
                    StallCase{"sigint", SIGINT, false, Reader::None, false},
                    StallCase{"sigterm_non_blocking", SIGTERM, true, Reader::None, false},
                    StallCase{"sigint_slow_reader", SIGINT, false, Reader::Slow, false},
                    StallCase{"sigterm_slow_reader", SIGTERM, false, Reader::Slow, false},
                    StallCase{"sigint_trickling_reader", SIGINT, false, Reader::Trickling, false},
                    StallCase{"sigint_ignored_at_start", SIGINT, false, Reader::None, true},
                    StallCase{"sigterm_ignored_at_start", SIGTERM, false, Reader::None, true},
                    StallCase{"sighup_ignored_at_start", SIGHUP, false, Reader::None, true}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// The texts of the command line on a pipe that is full and that nobody
// reads: a break or a request to end still ends the run, by its signal.
struct TextCase {
  const char* name;
  const char* argument;
  bool onError;  // the text goes to standard error (a usage error)
  int signal;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Waits until `pid` sleeps in a write to a pipe.
bool WaitUntilBlockedInAPipeWrite(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string where;
    std::getline(in, where);
    if (where.find("pipe_write") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TextOnAFullPipe : public testing::TestWithParam<TextCase> {};

TEST_P(TextOnAFullPipe, SignalEndsTheRun) {
  const TextCase& c = GetParam();
  TempDir dir;
  const Installation before = Relocating();
  WriteInstallation(before, dir.path());
  int full[2];
  ASSERT_EQ(pipe2(full, O_CLOEXEC), 0);
  MakeNonBlocking(full[1]);
  FillPipe(full[1]);
  ASSERT_EQ(fcntl(full[1], F_SETFL, fcntl(full[1], F_GETFL) & ~O_NONBLOCK), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(c.onError ? null : full[1], STDOUT_FILENO);
    dup2(c.onError ? full[1] : null, STDERR_FILENO);
    ExecProgram(dir.path(), -1, c.argument);
  }
  close(full[1]);
  const bool blocked = WaitUntilBlockedInAPipeWrite(pid);
  EXPECT_TRUE(blocked) << "the program never waited on the full pipe";
  kill(pid, c.signal);
  ProcessResult got;
  Reap(pid, &got, kHangGuardSeconds);
  close(full[0]);
  EXPECT_FALSE(got.timedOut) << "the signal did not end a run blocked on the full pipe";
  EXPECT_EQ(got.signal, c.signal);
  EXPECT_EQ(ReadFileBytes(dir.path() + "/setup.qv"), before.setup);
  EXPECT_EQ(ReadFileBytes(dir.path() + "/qv.exe"), before.target);
}

INSTANTIATE_TEST_SUITE_P(
    Hosted, TextOnAFullPipe,
    testing::Values(TextCase{"help_sigterm", "--help", false, SIGTERM},
                    TextCase{"help_sigint", "--help", false, SIGINT},
                    TextCase{"help_sighup", "--help", false, SIGHUP},
                    TextCase{"version_sigterm", "--version", false, SIGTERM},
                    TextCase{"usage_error_sigint", "--frobnicate", true, SIGINT}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest

// The program in hostile process environments: a standard stream closed, a
// pipe that another process made non-blocking and that is full for a while,
// a reader that has gone, and a screen pipe that nobody drains while a
// request to end arrives. Both files byte for byte and the exit code, as
// with the stream sent to /dev/null.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Reads both pipes until the writers of each have all gone; a read end of
// -1 is skipped.
void Drain(int out, std::string* outSink, int err, std::string* errSink) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {outSink, errSink};
  char buffer[65536];
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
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
// write ends of the pipes, then closes what `env` says. Async-signal-safe.
void ChildStreams(Env env, int out, int err) {
  const int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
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

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ChildStreams(env, out[1], err[1]);
    ExecProgram(dir, fileSizeLimit, argument);
  }
  close(out[1]);
  close(err[1]);
  if (outFiller + errFiller > 0) std::this_thread::sleep_for(kFullFor);

  ProcessResult result;
  Drain(out[0], &result.standardOutput, err[0], &result.standardError);
  Reap(pid, &result, kHangGuardSeconds);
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
  if (env == Env::StdoutClosed || env == Env::StdoutReaderGone) want.report.clear();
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

// A signal sent while the screen write waits on a pipe that nobody drains.
struct StallCase {
  const char* name;
  int signal;
  bool nonBlocking;  // the screen pipe made non-blocking by another process
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledScreen : public testing::TestWithParam<StallCase> {};

TEST_P(StalledScreen, SignalEndsTheRunWith255AndChangesNothing) {
  // A sparse target of 16 MiB with the tag at its end: 83,468 dots, more
  // than the pipe holds, before the stamp would be written.
  TempDir dir;
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  constexpr off_t kSize = off_t{16} << 20;
  const Bytes setup = MakeSetupRecord(100, kStampText);
  WriteFileBytes(setupPath, setup);
  WriteSparseTaggedTarget(targetPath, kSize);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  if (GetParam().nonBlocking) MakeNonBlocking(err[1]);
  const int capacity = fcntl(err[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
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
  kill(pid, GetParam().signal);

  ProcessResult got;
  Reap(pid, &got, kHangGuardSeconds);
  std::string screen;
  Drain(-1, nullptr, err[0], &screen);
  EXPECT_FALSE(got.timedOut) << "the signal did not end the run";
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitCode, 255);
  EXPECT_EQ(screen.substr(0, kBanner.size()), kBanner);
  EXPECT_EQ(screen.find_first_not_of('.', kBanner.size()), std::string::npos)
      << "nothing but dots behind the banner";
  EXPECT_EQ(ReadFileBytes(setupPath), setup);
  struct stat st;
  ASSERT_EQ(stat(targetPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize) << "no stamp appended";
}

INSTANTIATE_TEST_SUITE_P(Hosted, StalledScreen,
                         testing::Values(StallCase{"sigterm", SIGTERM, false},
                                         StallCase{"sighup", SIGHUP, false},
                                         StallCase{"sigint", SIGINT, false},
                                         StallCase{"sigterm_non_blocking", SIGTERM, true}),
                         [](const testing::TestParamInfo<StallCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest

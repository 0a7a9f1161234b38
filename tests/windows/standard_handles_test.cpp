// The Windows program under Wine with one standard handle unusable: closed,
// NULL, a value that the program's own file takes next, or a pipe whose
// reader has gone. Whatever the handle, both files end byte for byte as in an
// ordinary run of the same case, with its exit code; what the other two
// handles carry arrives unchanged.
//
// A Unix descriptor closed when Wine starts is no NULL handle: Wine opens the
// current directory on the lowest free descriptor and makes the standard
// handle of that, so that writes to it fail. A NULL handle and a stale value
// come from a Windows parent (handle_launcher.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "../harness/pty_screen.h"
#include "wine.h"

namespace qvtest {
namespace {

enum class Spoil { Closed, Null, Stale, ReaderGone };
enum class Stream { Input, Output, Error };

struct HandleCase {
  const char* caseName;  // a case of the table, run once
  Spoil spoil;
  Stream stream;
};

const char* Name(Spoil s) {
  switch (s) {
    case Spoil::Closed:
      return "closed";
    case Spoil::Null:
      return "null";
    case Spoil::Stale:
      return "stale";
    case Spoil::ReaderGone:
      return "reader_gone";
  }
  return "";
}

const char* Name(Stream s) {
  switch (s) {
    case Stream::Input:
      return "input";
    case Stream::Output:
      return "output";
    case Stream::Error:
      return "error";
  }
  return "";
}

void PrintTo(const HandleCase& c, std::ostream* os) {
  *os << c.caseName << " with standard " << Name(c.stream) << " " << Name(c.spoil);
}

struct Outcome {
  int exitCode = -1;  // -1: ended by a signal or not in time
  std::string standardOutput;
  std::string standardError;
};

// Runs `argv` in `directory` with standard input /dev/null and the other two
// on pipes read here, then puts right descriptor `spoilt` as `spoil` says:
// closed, or a pipe whose read end is closed before the program starts.
Outcome RunSpoilt(const std::vector<std::string>& argv, const std::string& directory, Spoil spoil,
                  int spoilt, int seconds) {
  int out[2];
  int err[2];
  int gone[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (spoil == Spoil::ReaderGone) {
    if (pipe2(gone, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    close(gone[0]);
  }
  // The spoilt one in place of its pipe. SIGPIPE is at its default in the
  // child, as a shell leaves it: a write to the pipe without a reader must
  // not end the program.
  int streams[3] = {kNullStream, out[1], err[1]};
  if (spoil == Spoil::Closed) streams[spoilt] = kClosedStream;
  if (spoil == Spoil::ReaderGone) streams[spoilt] = gone[1];
  ProcessOptions options;
  options.argv = argv;
  options.directory = directory;
  const pid_t pid = StartProcess(options, streams[0], streams[1], streams[2]);
  if (pid < 0) throw std::runtime_error("fork");
  close(out[1]);
  close(err[1]);
  if (gone[1] >= 0) close(gone[1]);

  Outcome outcome;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&outcome.standardOutput, &outcome.standardError};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (const int fd : fds) {
    if (fd >= 0) {
      close(fd);
      kill(pid, SIGKILL);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

class StandardHandle : public testing::TestWithParam<HandleCase> {};

TEST_P(StandardHandle, FilesAndExitCodeAsInAnOrdinaryRun) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const HandleCase& param = GetParam();
  const bool launched = param.spoil == Spoil::Null || param.spoil == Spoil::Stale;
  if (launched && access(QV_HANDLE_LAUNCHER, F_OK) != 0) {
    GTEST_SKIP() << QV_HANDLE_LAUNCHER << " is not built";
  }
  UseWineEnvironment();

  const Case& c = FindCase(param.caseName);
  ASSERT_EQ(c.runs.size(), 1u);
  TempDir dir;
  WriteFixture(c, dir.path());
  std::vector<std::string> argv = {QV_WINE};
  if (launched) {
    argv.insert(argv.end(), {QV_HANDLE_LAUNCHER, QV_WINDOWS_PROGRAM,
                             param.spoil == Spoil::Null ? "null" : "stale", Name(param.stream)});
  } else {
    argv.push_back(QV_WINDOWS_PROGRAM);
  }
  const int descriptor = static_cast<int>(param.stream);
  const Outcome got = RunSpoilt(argv, dir.path(), param.spoil, descriptor, 30);

  const RunExpectation& want = c.runs.front();
  EXPECT_EQ(got.exitCode, want.exitCode) << Printable(got.standardError);
  for (const std::string& difference : CompareFiles(c, 0, dir.path())) {
    ADD_FAILURE() << difference;
  }
  // What the two other handles carry is untouched.
  if (param.stream != Stream::Output) {
    EXPECT_EQ(Printable(got.standardOutput), Printable(want.standardOutput));
  }
  if (param.stream != Stream::Error) {
    EXPECT_EQ(Printable(got.standardError), Printable(StreamWithoutClearing(want.screen)));
  }
}

// A relocation writes the screen and both files; a run-time error with the
// target open writes the report. Were a spoilt handle written through, the
// banner or the report would land in qv.exe.
std::vector<HandleCase> AllCases() {
  std::vector<HandleCase> cases;
  for (const char* name : {"tag_ending_at_byte_402", "stamp_pos_beyond_the_end"}) {
    for (const Spoil spoil : {Spoil::Closed, Spoil::Null, Spoil::Stale, Spoil::ReaderGone}) {
      for (const Stream stream : {Stream::Input, Stream::Output, Stream::Error}) {
        if (spoil == Spoil::ReaderGone && stream == Stream::Input) continue;  // no reader
        cases.push_back({name, spoil, stream});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Windows, StandardHandle, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<HandleCase>& info) {
                           return std::string(info.param.caseName) + "_" + Name(info.param.stream) +
                                  "_" + Name(info.param.spoil);
                         });

// The program under Wine in `dir` with `argument` (or none), standard input on
// /dev/null, output and error on the given descriptors.
pid_t StartWine(const std::string& dir, const char* argument, int out, int err) {
  ProcessOptions options;
  options.argv = {QV_WINE, QV_WINDOWS_PROGRAM};
  if (argument != nullptr) options.argv.push_back(argument);
  options.directory = dir;
  return StartProcess(options, kNullStream, out, err);
}

// Waits for `pid` for at most `seconds` (a hang check, not a speed figure);
// kills it after that. Its exit code; -1 when it hung or a signal ended it.
int ReapWithin(pid_t pid, int seconds) {
  int status = 0;
  pid_t ended = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    usleep(10000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe that holds all it can: its write end blocking again. Returns false
// when it cannot be made.
bool MakeFullPipe(int (&fds)[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  if (fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK) != 0) return false;
  const std::string page(4096, 'x');
  while (write(fds[1], page.data(), page.size()) > 0) {
  }
  while (write(fds[1], "x", 1) > 0) {
  }
  return fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_NONBLOCK) == 0;
}

// Whether a thread of `pid` sleeps in a write to a pipe, within `seconds`.
// False also when the process has ended first (Wine failed to start it).
bool BlocksInAPipeWrite(pid_t pid, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (kill(pid, 0) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG | WNOWAIT) == pid) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
      std::ifstream in(entry.path() / "wchan");
      std::string where;
      std::getline(in, where);
      if (where.find("pipe_write") != std::string::npos) return true;
    }
    usleep(20000);
  }
  return false;
}

// A text of the command line on a full pipe that nobody reads: a break still
// ends the run, with 255.
struct FullPipeCase {
  const char* name;
  const char* argument;
  bool onError;  // the text goes to standard error (a usage error)
};

void PrintTo(const FullPipeCase& c, std::ostream* os) { *os << c.name; }

class TextOnAFullPipe : public testing::TestWithParam<FullPipeCase> {};

TEST_P(TextOnAFullPipe, BreakEndsTheRunWith255) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  const FullPipeCase& c = GetParam();
  const Case& fixture = FindCase("tag_ending_at_byte_402");
  TempDir dir;
  WriteFixture(fixture, dir.path());
  const Bytes setup = ReadFileBytes(dir.path() + "/setup.qv");
  const Bytes target = ReadFileBytes(dir.path() + "/qv.exe");
  // A run that Wine failed to start never blocks: made again, twice at most.
  for (int attempt = 1;; ++attempt) {
    int full[2];
    ASSERT_TRUE(MakeFullPipe(full));
    const pid_t pid = StartWine(dir.path(), c.argument, c.onError ? kNullStream : full[1],
                                c.onError ? full[1] : kNullStream);
    ASSERT_GE(pid, 0);
    close(full[1]);
    const bool blocked = BlocksInAPipeWrite(pid, 30);
    if (!blocked && attempt < 3) {
      std::cout << "Wine did not start the program (run " << attempt << "): made again\n";
      ReapWithin(pid, 10);
      close(full[0]);
      continue;
    }
    ASSERT_TRUE(blocked) << "the program never waited on the full pipe";
    kill(pid, SIGINT);
    EXPECT_EQ(ReapWithin(pid, 10), 255) << "the break did not end a run blocked on the full pipe";
    close(full[0]);
    break;
  }
  EXPECT_EQ(ReadFileBytes(dir.path() + "/setup.qv"), setup);
  EXPECT_EQ(ReadFileBytes(dir.path() + "/qv.exe"), target);
}

INSTANTIATE_TEST_SUITE_P(Windows, TextOnAFullPipe,
                         testing::Values(FullPipeCase{"help", "--help", false},
                                         FullPipeCase{"usage_error", "--frobnicate", true}),
                         [](const testing::TestParamInfo<FullPipeCase>& info) {
                           return std::string(info.param.name);
                         });

// The files of a run whose scan of a sparse target of `size` bytes, the tag
// at its very end, was cut short: the record as written, no stamp appended.
void ExpectScanCutShort(const std::string& dir, const Bytes& setup, const std::string& target,
                        off_t size) {
  EXPECT_EQ(ReadFileBytes(dir + "/setup.qv"), setup);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
}

// A break while the screen write blocks on a pipe nobody reads: the rest of
// the screen text is dropped and the run ends with 255, nothing written to
// the files.
TEST(StalledScreen, BreakEndsARunBlockedOnTheScreen) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  // 64 MiB, sparse, the tag at the very end: some 330000 dots, far more
  // than a pipe holds.
  constexpr off_t kTargetSize = off_t{1} << 26;
  const std::string target = dir.path() + "/qv.exe";
  WriteSparseTaggedTarget(target, kTargetSize);

  int screen[2];
  ASSERT_EQ(pipe2(screen, O_CLOEXEC), 0);
  ProcessOptions options;
  options.argv = {QV_WINE, QV_WINDOWS_PROGRAM};
  options.directory = dir.path();
  const pid_t pid = StartProcess(options, kNullStream, kNullStream, screen[1]);
  ASSERT_GE(pid, 0);
  close(screen[1]);
  // Until the pipe holds dots and takes no more for half a second: the
  // program is then blocked in a screen write.
  int queued = 0;
  int before = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((queued == 0 || queued != before) && std::chrono::steady_clock::now() < deadline) {
    before = queued;
    usleep(500000);
    if (ioctl(screen[0], FIONREAD, &queued) != 0) queued = 0;
  }
  EXPECT_GT(queued, 0) << "no screen text arrived";
  kill(pid, SIGINT);

  // A hang check, not a speed figure: the run ends long before this.
  int status = 0;
  pid_t ended = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    usleep(10000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the break was not honoured while the screen write blocked";
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
  }
  close(screen[0]);
  ExpectScanCutShort(dir.path(), setup, target, kTargetSize);
}

// A break while a screen write waits on a full 4096-byte pipe, which then
// takes the rest of that write and is full again: the write ends, and the
// "^C" behind it gets what is left of the grace, not a wait without end.
// Before the run the pipe holds 1000 bytes; the banner (47) and the first
// chunk's 5216 dots are 2167 bytes more than the pipe holds, and once the
// write waits, a read of exactly those 2167 bytes makes room for the rest of
// it, however much of it went in before (the program writes in pieces, each
// of which a pipe takes whole or waits for).
TEST(StalledScreen, BreakWhileTheScreenPipeFillsUpAgainEndsTheRun) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  const std::string banner = StreamWithoutClearing(BannerStream());
  constexpr size_t kPage = 4096;
  constexpr size_t kFirstDots = (size_t{1} << 20) / 201;
  const std::string filler(1000, 'f');
  const size_t overflow = filler.size() + banner.size() + kFirstDots - kPage;
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  const std::string target = dir.path() + "/qv.exe";
  constexpr off_t kTargetSize = off_t{2} << 20;
  WriteSparseTaggedTarget(target, kTargetSize);

  std::string got;
  for (int attempt = 1;; ++attempt) {
    int screen[2];
    ASSERT_EQ(pipe2(screen, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(screen[0], F_SETPIPE_SZ, static_cast<int>(kPage)), static_cast<int>(kPage));
    ASSERT_EQ(write(screen[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    const pid_t pid = StartWine(dir.path(), nullptr, kNullStream, screen[1]);
    ASSERT_GE(pid, 0);
    close(screen[1]);
    const bool blocked = BlocksInAPipeWrite(pid, 30);
    if (!blocked && attempt < 3) {
      std::cout << "Wine did not start the program (run " << attempt << "): made again\n";
      ReapWithin(pid, 10);
      close(screen[0]);
      continue;
    }
    ASSERT_TRUE(blocked) << "the screen write never waited on the full pipe";
    int queued = 0;
    ASSERT_EQ(ioctl(screen[0], FIONREAD, &queued), 0);
    // The pipe holds the overflow at least: the read below finds it there.
    ASSERT_GE(queued, static_cast<int>(overflow));
    kill(pid, SIGINT);
    // The break noted while the write waits, then room for the rest of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got.assign(overflow, '\0');
    ASSERT_EQ(read(screen[0], got.data(), overflow), static_cast<ssize_t>(overflow));
    EXPECT_EQ(ReapWithin(pid, 10), 255) << "the break was not honoured with the screen pipe full";
    char buffer[65536];
    for (ssize_t n; (n = read(screen[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<size_t>(n));
    }
    close(screen[0]);
    break;
  }
  ASSERT_EQ(got.rfind(filler + banner, 0), 0u);
  const std::string dots = got.substr(filler.size() + banner.size());
  EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos) << "dots only, the \"^C\" dropped";
  EXPECT_LE(dots.size(), kFirstDots);
  ExpectScanCutShort(dir.path(), setup, target, kTargetSize);
}

// A screen pipe drained slowly (512 bytes every 2 ms): a break lets the write
// under way go on to its end, and "^C" follows.
TEST(SlowScreen, BreakLetsTheWriteUnderWayEnd) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  TempDir dir;
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  constexpr off_t kTargetSize = off_t{1} << 26;
  const std::string target = dir.path() + "/qv.exe";
  WriteSparseTaggedTarget(target, kTargetSize);

  std::string screen;
  int exitCode = -1;
  for (int attempt = 1;; ++attempt) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = StartWine(dir.path(), nullptr, kNullStream, pipeFds[1]);
    ASSERT_GE(pid, 0);
    close(pipeFds[1]);
    screen.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool sent = false;
    std::chrono::steady_clock::time_point slowFrom{};
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
      if (n > 0) screen.append(buffer, static_cast<size_t>(n));
      if (slowFrom == std::chrono::steady_clock::time_point{} && CountOf(screen, ".") > 20000) {
        slowFrom = std::chrono::steady_clock::now();
      }
      if (!sent && slowFrom != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() - slowFrom > std::chrono::milliseconds(50)) {
        kill(pid, SIGINT);
        sent = true;
      }
      if (slowFrom != std::chrono::steady_clock::time_point{}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    close(pipeFds[0]);
    exitCode = ReapWithin(pid, 10);
    if (screen.empty() && attempt < 3) {
      std::cout << "Wine did not start the program (run " << attempt << "): made again\n";
      continue;
    }
    ASSERT_TRUE(sent) << "the scan never wrote 20000 dots";
    break;
  }
  EXPECT_EQ(exitCode, 255);
  const std::string banner = StreamWithoutClearing(BannerStream());
  ASSERT_EQ(screen.rfind(banner, 0), 0u);
  ASSERT_GE(screen.size(), banner.size() + 4);
  EXPECT_EQ(Printable(screen.substr(screen.size() - 4)), Printable("^C\r\n"));
  const size_t dots = screen.size() - banner.size() - 4;
  EXPECT_EQ(screen.find_first_not_of('.', banner.size()), screen.size() - 4);
  bool whole = false;
  for (size_t k = 0; k * (size_t{1} << 20) / 201 <= dots && !whole; ++k) {
    whole = k * (size_t{1} << 20) / 201 == dots;
  }
  EXPECT_TRUE(whole) << dots << " dots: a screen write that was making progress was cut";
  ExpectScanCutShort(dir.path(), setup, target, kTargetSize);
}

// Standard output a pipe that another process made non-blocking and that is
// full when the report is written: the report waits until the pipe takes
// it, and arrives whole.
TEST(NonBlockingOutput, ReportArrivesWhenThePipeDrains) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  const Case& c = FindCase("stamp_pos_beyond_the_end");
  TempDir dir;
  WriteFixture(c, dir.path());

  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(report[1], F_SETFL, fcntl(report[1], F_GETFL) | O_NONBLOCK), 0);
  std::string filler;
  const std::string page(4096, 'x');
  while (write(report[1], page.data(), page.size()) > 0) filler += page;
  while (write(report[1], "x", 1) > 0) filler += 'x';
  ASSERT_EQ(errno, EAGAIN);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(report[1], STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    execl(QV_WINE, QV_WINE, QV_WINDOWS_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(report[1]);
  sleep(1);  // the pipe stays full meanwhile
  std::string got;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {report[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(report[0]);
  int status = 0;
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.runs.front().exitCode);
  ASSERT_GE(got.size(), filler.size());
  EXPECT_EQ(got.substr(0, filler.size()), filler);
  EXPECT_EQ(Printable(got.substr(filler.size())), Printable(c.runs.front().standardOutput));
  for (const std::string& difference : CompareFiles(c, 0, dir.path())) ADD_FAILURE() << difference;
}

}  // namespace
}  // namespace qvtest

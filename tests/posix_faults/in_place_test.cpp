// The hosted program on files that another process rewrites in place, the
// inode kept: a setup.qv copied in while a file server's lease holds the run
// at its open of qv.exe, a new qv.exe copied in while the run stands between
// its last look and its write, a copy still under way while the run
// searches, a setup.qv swapped between the record read again and the
// erasure; a lease wait cut short by a break; and a check, which must open
// nothing for writing (a watcher sees no write, a reader keeps its lease)
// and still answer as the run's open would. Each case checks both files
// byte for byte and that the next run finishes on what is there.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "../harness/program_texts.h"
#include "call_order.h"
#include "fault_fixture.h"

#ifndef QV_LEASE_HOLDER
#error "QV_LEASE_HOLDER must name the lease holder program"
#endif
#ifndef QV_FAULT_SHIM
#error "QV_FAULT_SHIM must name the fault_shim library"
#endif

namespace qvtest {
namespace {

constexpr int kSeconds = 30;
const char kFiuPreload[] = "/usr/lib/fiu/fiu_posix_preload.so";

std::optional<Bytes> ReadIfThere(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ReadFileBytes(path);
}

// The end of the first tag of `target`, or 0.
uint32_t FirstTagEnd(const Bytes& target) {
  static const uint8_t kTag[] = {'*', '*', '*'};
  const auto at = std::search(target.begin(), target.end(), kTag, kTag + 3);
  return at == target.end() ? 0 : static_cast<uint32_t>(at - target.begin() + 3);
}

Bytes WithStampAt(Bytes target, uint32_t pos) {
  Poke(target, pos, Bytes(kStampText.begin(), kStampText.end()));
  return target;
}

Bytes WithStampPos(Bytes setup, uint32_t pos) {
  PutStampPos(setup, pos);
  return setup;
}

// A run started without waiting for it, its report and screen on pipes.
struct StartedRun {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

StartedRun StartRun(const std::string& dir, const std::vector<std::string>& environment = {},
                    const std::vector<std::string>& arguments = {}) {
  StartedRun run;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  ProcessOptions options;
  options.argv = {QV_PROGRAM};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.directory = dir;
  options.environment = environment;
  run.pid = StartProcess(options, kNullStream, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  run.out = out[0];
  run.err = err[0];
  return run;
}

// Reads what the run writes until it ends; a run that does not end within
// kSeconds is killed and counts as timed out.
ProcessResult Finish(StartedRun& run) {
  ProcessResult result;
  DrainPipes(run.out, &result.standardOutput, run.err, &result.standardError, kSeconds);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
  while (waitpid(run.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// The lease holder on `path`, giving its lease up when told (or after
// `delay` milliseconds once asked); its words read as they come.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& path, const std::string& delay = "told") {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    ProcessOptions options;
    options.argv = {QV_LEASE_HOLDER, path, delay};
    options.directory = "/";
    pid_ = StartProcess(options, in[0], out[1], kNullStream);
    close(in[0]);
    close(out[1]);
    tell_ = in[1];
    said_ = out[0];
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (tell_ >= 0) close(tell_);
    if (said_ >= 0) close(said_);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Reads until the holder has said `line` (true), has ended, or kSeconds
  // have passed.
  bool WaitFor(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    while (words_.find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd ready = {said_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t n = read(said_, buffer, sizeof buffer);
      if (n <= 0) return false;
      words_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // What the holder has said so far, without waiting.
  std::string SaidSoFar() {
    for (;;) {
      struct pollfd ready = {said_, POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0) return words_;
      char buffer[64];
      const ssize_t n = read(said_, buffer, sizeof buffer);
      if (n <= 0) return words_;
      words_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Whether the holder still holds its lease, as the kernel lists it
  // (/proc/locks): held, or being broken and not yet taken away.
  bool StillHolds() const {
    const Bytes locks = ReadFileBytes("/proc/locks");
    const std::string text(locks.begin(), locks.end());
    const std::string pid = " " + std::to_string(pid_) + " ";
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      if (line.find("LEASE") != std::string::npos && line.find(pid) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Tells the holder to give its lease up.
  void Tell() {
    if (write(tell_, "\n", 1) != 1) ADD_FAILURE() << "the holder cannot be told";
  }

 private:
  pid_t pid_ = -1;
  int tell_ = -1;
  int said_ = -1;
  std::string words_;
};

// What a single undisturbed run makes of the installation in `dir` as it
// stands: an upgrade behind the first tag, or the setup file erased where
// it records no position or the stamp is in place.
void ExpectNextRunFinishes(const std::string& dir) {
  SCOPED_TRACE("the next run");
  const Bytes setup = ReadFileBytes(dir + "/setup.qv");
  const Bytes target = ReadFileBytes(dir + "/qv.exe");
  const uint32_t pos = StampPosOf(setup);
  const ProcessResult got = RunProgram(dir);
  EXPECT_EQ(got.exitCode, 0) << Printable(got.standardOutput);
  EXPECT_EQ(got.standardOutput, "");
  const bool inPlace = pos != 0 && pos + kStampText.size() <= target.size() &&
                       std::equal(kStampText.begin(), kStampText.end(), target.begin() + pos);
  if (pos == 0 || inPlace) {
    EXPECT_FALSE(ReadIfThere(dir + "/setup.qv").has_value()) << "setup.qv is not erased";
    EXPECT_EQ(FirstDifference(target, ReadFileBytes(dir + "/qv.exe")), "");
    return;
  }
  const uint32_t tagEnd = FirstTagEnd(target);
  ASSERT_NE(tagEnd, 0u) << "the fixture's qv.exe has a tag";
  EXPECT_EQ(FirstDifference(WithStampAt(target, tagEnd), ReadFileBytes(dir + "/qv.exe")), "")
      << "qv.exe is not upgraded";
  EXPECT_EQ(FirstDifference(WithStampPos(setup, tagEnd), ReadFileBytes(dir + "/setup.qv")), "")
      << "setup.qv does not record the stamp";
}

// An upgraded qv.exe of 1,000 bytes: its tag at 40, the reference stamp at
// 100, where its setup.qv says; a new setup.qv names 777.
Installation Upgraded1000() {
  Installation out;
  out.setup = MakeSetupRecord(100, kStampText);
  out.target = Letters(1000);
  Poke(out.target, 40, Bytes{'*', '*', '*'});
  out.target = WithStampAt(out.target, 100);
  return out;
}

// --- A lease holds the run at its open of qv.exe ---------------------------------

// The stamp is in place, so the run erases setup.qv; a file server's lease
// on qv.exe holds it at its open, and meanwhile an installer copies a new
// setup.qv over the old one. The record is read again before the erasure.
struct HeldAtOpenRow {
  const char* name;
  bool sameRecord;  // the installer's setup.qv holds the very bytes read
  At where;
};

void PrintTo(const HeldAtOpenRow& row, std::ostream* os) { *os << row.name; }

const HeldAtOpenRow kHeldAtOpenRows[] = {
    // Another record: the record read again differs.
    {"new_record", false, At::SetupUpgradedAsRead},
    // The very bytes: the erasure's own look sees the file's times moved.
    {"same_record", true, At::EraseSetupUpgraded},
};

class HeldAtOpen : public testing::TestWithParam<HeldAtOpenRow> {};

TEST_P(HeldAtOpen, SetupCopiedInPlaceIsNotErased) {
  const HeldAtOpenRow& row = GetParam();
  TempDir base;
  const std::string dir = base.path() + "/install";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const Installation before = Upgraded1000();
  WriteInstallation(before, dir);
  const Bytes newSetup = row.sameRecord ? before.setup : MakeSetupRecord(777, kStampText);
  const std::string staged = base.path() + "/new.qv";
  WriteFileBytes(staged, newSetup);

  LeaseHolder holder(dir + "/qv.exe");
  if (!holder.WaitFor("held")) GTEST_SKIP() << "this file system gives no lease (F_SETLEASE)";
  StartedRun run = StartRun(dir);
  ASSERT_TRUE(holder.WaitFor("asked")) << "the run never asked for the lease";
  ASSERT_TRUE(Shell({"/bin/cp", staged, dir + "/setup.qv"}));
  holder.Tell();
  const ProcessResult got = Finish(run);
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, 165);
  EXPECT_EQ(Printable(got.standardOutput), Printable(OnPipe(RunErrorReport(165, row.where))));
  const std::optional<Bytes> setup = ReadIfThere(dir + "/setup.qv");
  ASSERT_TRUE(setup.has_value()) << "the installer's setup.qv was erased";
  EXPECT_EQ(FirstDifference(newSetup, *setup), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(dir + "/qv.exe")), "");
  ExpectNextRunFinishes(dir);
}

INSTANTIATE_TEST_SUITE_P(Lease, HeldAtOpen, testing::ValuesIn(kHeldAtOpenRows),
                         [](const testing::TestParamInfo<HeldAtOpenRow>& info) {
                           return std::string(info.param.name);
                         });

// A break or a request to end that comes while the run waits out a lease
// ends it there, as anywhere else: the holder here gives the lease up only
// once told, after the run has ended, so a wait that let the signal pass
// would go on until the kernel takes the lease away (its lease-break time):
// the run must have ended while the lease was still there.
class LeaseWait : public testing::TestWithParam<int> {};

TEST_P(LeaseWait, EndsAtABreak) {
  const int signal = GetParam();
  TempDir dir;
  const Installation before = Relocating();
  WriteInstallation(before, dir.path());
  LeaseHolder holder(dir.path() + "/qv.exe");
  if (!holder.WaitFor("held")) GTEST_SKIP() << "this file system gives no lease (F_SETLEASE)";
  StartedRun run = StartRun(dir.path());
  ASSERT_TRUE(holder.WaitFor("asked")) << "the run never asked for the lease";
  kill(run.pid, signal);
  const ProcessResult got = Finish(run);
  EXPECT_FALSE(got.timedOut) << "the run went on waiting for the lease";
  EXPECT_EQ(got.signal, signal) << "the run must end by the signal";
  EXPECT_TRUE(holder.StillHolds()) << "the run waited until the kernel took the lease away";
  EXPECT_EQ(got.standardOutput, "");
  EXPECT_EQ(holder.SaidSoFar(), "held\nasked\n") << "the lease was given up before the run ended";
  holder.Tell();
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(dir.path() + "/qv.exe")), "");
  ExpectNextRunFinishes(dir.path());
}

INSTANTIATE_TEST_SUITE_P(Signals, LeaseWait, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "sigint" : "sigterm");
                         });

// --- Stopped between the last look and the act ------------------------------------

// The run is stopped (SIGSTOP, raised by the fault shim) right before the
// Nth call of a libfiu point, and `meddle` acts while it stands there.
// Returns false where the run never stopped (it then ran to its end).
bool StopAndMeddle(StartedRun& run, const std::function<void()>& meddle) {
  int status = 0;
  if (waitpid(run.pid, &status, WUNTRACED) != run.pid || !WIFSTOPPED(status)) return false;
  meddle();
  kill(run.pid, SIGCONT);
  return true;
}

std::vector<std::string> StopAt(const char* point, int nth) {
  return {"LD_PRELOAD=" + std::string(QV_FAULT_SHIM) + " " + kFiuPreload,
          std::string("QV_FAULT_POINT=") + point, "QV_FAULT_NTH=" + std::to_string(nth),
          "QV_FAULT_SIGNAL=" + std::to_string(SIGSTOP)};
}

std::string ShimMissing() {
#ifdef QV_SANITIZED
  return "libfiu's POSIX preload wraps malloc, which the sanitizer runtime owns";
#else
  if (std::string(QV_FAULT_SHIM).empty()) return "built without libfiu-dev";
  if (access(kFiuPreload, R_OK) != 0) return std::string(kFiuPreload) + " is missing";
  return "";
#endif
}

// Whether another process's open of `path` for writing waits (the run holds
// a write lease): a non-blocking open is refused with EWOULDBLOCK.
bool WritersWait(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd < 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
}

// Stopped right before the stamp's write, the run holds a write lease on
// qv.exe: an installer's cp of a new build waits until the stamp and its
// sync are done, then replaces the whole file, and the next run upgrades
// the new build. Without the lease the copy would land first and the stamp
// go into the new build where the old tag ended.
TEST(WriteLease, KeepsACopyOutUntilTheStampIsDurable) {
  if (const std::string why = ShimMissing(); !why.empty()) GTEST_SKIP() << why;
  TempDir base;
  const std::string dir = base.path() + "/install";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const Installation before = Relocating();
  WriteInstallation(before, dir);
  Bytes fresh = Letters(300);
  Poke(fresh, 150, Bytes{'*', '*', '*'});
  const std::string staged = base.path() + "/new.exe";
  WriteFileBytes(staged, fresh);

  StartedRun run = StartRun(dir, StopAt("posix/io/rw/write", 1));
  pid_t copy = -1;
  const bool stopped = StopAndMeddle(run, [&] {
    EXPECT_TRUE(WritersWait(dir + "/qv.exe")) << "no write lease on qv.exe before the stamp";
    ProcessOptions cp;
    cp.argv = {"/bin/cp", staged, dir + "/qv.exe"};
    cp.directory = "/";
    copy = StartProcess(cp, kNullStream, kNullStream, kNullStream);
  });
  ASSERT_TRUE(stopped) << "the run never stopped before its first write";
  const ProcessResult got = Finish(run);
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cp failed";
  EXPECT_EQ(got.exitCode, 0) << Printable(got.standardOutput);
  EXPECT_EQ(FirstDifference(fresh, ReadFileBytes(dir + "/qv.exe")), "")
      << "the stamp went into the installer's copy";
  EXPECT_EQ(FirstDifference(WithStampPos(before.setup, before.newStampPos),
                            ReadFileBytes(dir + "/setup.qv")),
            "");
  ExpectNextRunFinishes(dir);
}

// With the stamp in place, the lease on qv.exe is taken at the look before
// the erasure and held through it.
TEST(WriteLease, IsHeldFromTheLookAtQvExeThroughTheErasure) {
  if (const std::string why = ShimMissing(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const Installation before = StampInPlace();
  WriteInstallation(before, dir.path());
  StartedRun run = StartRun(dir.path(), StopAt("qv/unlinkat", 1));
  const bool stopped = StopAndMeddle(run, [&] {
    EXPECT_TRUE(WritersWait(dir.path() + "/qv.exe")) << "no write lease on qv.exe at the erasure";
  });
  ASSERT_TRUE(stopped) << "the run never stopped before the erasure";
  const ProcessResult got = Finish(run);
  EXPECT_EQ(got.exitCode, 0) << Printable(got.standardOutput);
  EXPECT_FALSE(ReadIfThere(dir.path() + "/setup.qv").has_value());
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(dir.path() + "/qv.exe")), "");
}

// The stamp is in place and the sync of qv.exe before the erasure takes its
// time (the run stopped right before fdatasync): an installer copies a new
// setup.qv in place meanwhile. The record is read again after the sync, and
// the new one is not erased.
TEST(SlowSync, BeforeTheErasureLetsNoNewSetupFileGo) {
  if (const std::string why = ShimMissing(); !why.empty()) GTEST_SKIP() << why;
  TempDir base;
  const std::string dir = base.path() + "/install";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const Installation before = Upgraded1000();
  WriteInstallation(before, dir);
  const Bytes newSetup = MakeSetupRecord(777, kStampText);
  const std::string staged = base.path() + "/new.qv";
  WriteFileBytes(staged, newSetup);
  StartedRun run = StartRun(dir, StopAt("posix/io/sync/fdatasync", 1));
  const bool stopped = StopAndMeddle(run, [&] { Shell({"/bin/cp", staged, dir + "/setup.qv"}); });
  ASSERT_TRUE(stopped) << "the run never stopped at its sync";
  const ProcessResult got = Finish(run);
  EXPECT_EQ(got.exitCode, 165);
  EXPECT_EQ(Printable(got.standardOutput),
            Printable(OnPipe(RunErrorReport(165, At::SetupUpgradedAsRead))));
  const std::optional<Bytes> setup = ReadIfThere(dir + "/setup.qv");
  ASSERT_TRUE(setup.has_value()) << "the installer's setup.qv was erased";
  EXPECT_EQ(FirstDifference(newSetup, *setup), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(dir + "/qv.exe")), "");
  ExpectNextRunFinishes(dir);
}

// Right after the record has been read again and setup.qv closed, another
// file with the very bytes is renamed over it, or the very bytes are copied
// in place: only the erasure's own look can see it, and it must.
struct BeforeErasureRow {
  const char* name;
  Installation (*make)();
  reference::Step close;  // the close of the record read again
  bool rename;            // renamed over; otherwise copied in place
  At where;
};

void PrintTo(const BeforeErasureRow& row, std::ostream* os) { *os << row.name; }

const BeforeErasureRow kBeforeErasureRows[] = {
    {"no_position_renamed_over", NoStampPos, reference::Step::CloseSetupNoStampAgain, true,
     At::EraseSetupNoStamp},
    {"no_position_copied_in_place", NoStampPos, reference::Step::CloseSetupNoStampAgain, false,
     At::EraseSetupNoStamp},
    {"stamp_in_place_renamed_over", StampInPlace, reference::Step::CloseSetupUpgradedAgain, true,
     At::EraseSetupUpgraded},
    {"stamp_in_place_copied_in_place", StampInPlace, reference::Step::CloseSetupUpgradedAgain,
     false, At::EraseSetupUpgraded},
};

class BeforeErasure : public testing::TestWithParam<BeforeErasureRow> {};

TEST_P(BeforeErasure, ASetupFileSwappedInIsNotErased) {
  if (const std::string why = ShimMissing(); !why.empty()) GTEST_SKIP() << why;
  const BeforeErasureRow& row = GetParam();
  TempDir base;
  const std::string dir = base.path() + "/install";
  const std::string kept = base.path() + "/kept";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const Installation before = row.make();
  WriteInstallation(before, dir);
  const std::string staged = base.path() + "/new.qv";
  WriteFileBytes(staged, before.setup);

  const memory::Directory asRun = AsDirectory(before, false);
  const CallPlace place =
      PlaceOf(asRun, reference::Run(asRun), row.close, Call::Close, false, FolderDepth(dir));
  ASSERT_TRUE(place.made) << "the run makes no such close";
  StartedRun run = StartRun(dir, StopAt("posix/io/oc/close", place.nth));
  const bool stopped = StopAndMeddle(run, [&] {
    if (row.rename) {
      Shell({"/bin/ln", dir + "/setup.qv", kept});
      Shell({"/bin/mv", staged, dir + "/setup.qv"});
    } else {
      Shell({"/bin/cp", staged, dir + "/setup.qv"});
    }
  });
  ASSERT_TRUE(stopped) << "the run never stopped at the close";
  const ProcessResult got = Finish(run);
  EXPECT_EQ(got.exitCode, 165);
  EXPECT_EQ(Printable(got.standardOutput), Printable(OnPipe(RunErrorReport(165, row.where))));
  const std::optional<Bytes> setup = ReadIfThere(dir + "/setup.qv");
  ASSERT_TRUE(setup.has_value()) << "the setup.qv swapped in was erased";
  EXPECT_EQ(FirstDifference(before.setup, *setup), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(dir + "/qv.exe")), "");
  ExpectNextRunFinishes(dir);
}

INSTANTIATE_TEST_SUITE_P(Stopped, BeforeErasure, testing::ValuesIn(kBeforeErasureRows),
                         [](const testing::TestParamInfo<BeforeErasureRow>& info) {
                           return std::string(info.param.name);
                         });

// --- A copy under way while the run searches --------------------------------------

// qv.exe of 2 MiB, its tag 100 bytes before the end; the run is held in its
// search after the first MiB (its dots fill the screen's pipe), and an
// installer's slow copy of a new build of the same size has truncated the
// file and got to 1.5 MiB. The search meets the copy's current end: that is
// no "QV.EXE is corrupt!", the file changed during the search. Once the
// copy is done, the next run upgrades the new build.
TEST(CopyUnderWay, IsNoCorruptProgram) {
  constexpr size_t kOld = size_t{2} << 20;
  constexpr size_t kCopied = size_t{3} << 19;
  TempDir dir;
  const std::string targetPath = dir.path() + "/qv.exe";
  const Bytes setup = MakeSetupRecord(100, kStampText);
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  Bytes old = Letters(kOld);
  Poke(old, kOld - 100, Bytes{'*', '*', '*'});
  WriteFileBytes(targetPath, old);
  Bytes fresh(kOld, 'n');
  Poke(fresh, kOld - 100, Bytes{'*', '*', '*'});

  bool held = false;
  const ProcessResult got = RunHeld(
      dir.path(),
      [&] {
        const int fd = open(targetPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, fresh.data(), kCopied), static_cast<ssize_t>(kCopied));
        close(fd);
      },
      &held);
  ASSERT_TRUE(held) << "the run was never found waiting in its search";
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, 165);
  EXPECT_EQ(Printable(got.standardOutput),
            Printable(OnPipe(RunErrorReport(165, At::TargetScannedUnchanged))));
  EXPECT_EQ(got.standardError.find("corrupt"), std::string::npos) << "called corrupt";
  EXPECT_EQ(FirstDifference(setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
  EXPECT_EQ(
      FirstDifference(Bytes(fresh.begin(), fresh.begin() + kCopied), ReadFileBytes(targetPath)), "")
      << "the run wrote into the copy";
  // The copy ends.
  const int fd = open(targetPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, fresh.data() + kCopied, kOld - kCopied),
            static_cast<ssize_t>(kOld - kCopied));
  close(fd);
  ExpectNextRunFinishes(dir.path());
}

// --- A check opens nothing for writing --------------------------------------------

// The events an inotify watch on the folder saw for the two files during a
// run: the writes (IN_MODIFY, IN_CLOSE_WRITE, IN_ATTRIB, IN_DELETE) and the
// closes of what was opened for reading.
struct Watched {
  int writes = 0;
  int readCloses = 0;
};

Watched WatchRun(const std::string& dir, const std::vector<std::string>& arguments,
                 ProcessResult* got) {
  Watched seen;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(
                       watch, dir.c_str(),
                       IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_CLOSE_NOWRITE) < 0) {
    ADD_FAILURE() << "no inotify watch";
    return seen;
  }
  ProcessOptions options;
  options.argv = {QV_PROGRAM};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.directory = dir;
  *got = RunProcess(options);
  alignas(struct inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(p);
      const std::string name = event->len > 0 ? event->name : "";
      if (name == "setup.qv" || name == "qv.exe") {
        if ((event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE)) != 0) {
          ++seen.writes;
        }
        if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++seen.readCloses;
      }
      p += sizeof(struct inotify_event) + event->len;
    }
  }
  close(watch);
  return seen;
}

struct WatchRow {
  const char* name;
  Installation (*make)();
  const char* word;  // the first word of the check's line
};

void PrintTo(const WatchRow& row, std::ostream* os) { *os << row.name; }

Installation MakeRelocating() { return Relocating(); }

const WatchRow kWatchRows[] = {
    {"relocate", MakeRelocating, "relocate "},
    {"stamp_in_place", StampInPlace, "erase "},
    {"no_position", NoStampPos, "erase "},
    {"no_tag", NoTag, "corrupt "},
};

class CheckWatched : public testing::TestWithParam<WatchRow> {};

TEST_P(CheckWatched, SeesNoWriteWhereARunWrites) {
  const WatchRow& row = GetParam();
  TempDir dir;
  const Installation before = row.make();
  WriteInstallation(before, dir.path());
  ProcessResult got;
  const Watched check = WatchRun(dir.path(), {"--check"}, &got);
  EXPECT_EQ(got.standardOutput.rfind(row.word, 0), 0u) << Printable(got.standardOutput);
  EXPECT_EQ(check.writes, 0) << "a check's opens are seen as writes";
  EXPECT_GT(check.readCloses, 0) << "the watch saw nothing of the check";
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(dir.path() + "/qv.exe")), "");
  // The run the check speaks of: the same watch sees its writes.
  const Watched plain = WatchRun(dir.path(), {}, &got);
  EXPECT_EQ(got.exitCode, 0);
  if (std::string(row.word) != "corrupt ") {
    EXPECT_GT(plain.writes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Inotify, CheckWatched, testing::ValuesIn(kWatchRows),
                         [](const testing::TestParamInfo<WatchRow>& info) {
                           return std::string(info.param.name);
                         });

// A reader's lease on either file stays where it is through a check: the
// holder is never asked for it. (A run breaks it: Lease.IsBrokenAndWaitedOut.)
class CheckAndLease : public testing::TestWithParam<const char*> {};

TEST_P(CheckAndLease, BreaksNoReadersLease) {
  TempDir dir;
  const Installation before = Relocating();
  WriteInstallation(before, dir.path());
  LeaseHolder holder(dir.path() + "/" + GetParam(), "0");
  if (!holder.WaitFor("held")) GTEST_SKIP() << "this file system gives no lease (F_SETLEASE)";
  ProcessOptions options;
  options.argv = {QV_PROGRAM, "--check"};
  options.directory = dir.path();
  const ProcessResult got = RunProcess(options);
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_EQ(got.standardOutput.rfind("relocate ", 0), 0u) << Printable(got.standardOutput);
  EXPECT_EQ(holder.SaidSoFar(), "held\n") << "the check broke the reader's lease";
}

INSTANTIATE_TEST_SUITE_P(ReadLease, CheckAndLease, testing::Values("setup.qv", "qv.exe"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] == 's' ? "setup_qv" : "qv_exe");
                         });

// The check opens for reading alone and still answers as a run's open for
// writing: a file without write permission (for root too), an immutable
// file, a read-only file system.
enum class Block { SetupMode444, TargetMode444, TargetImmutable, ReadOnlyMount };

struct AccessRow {
  const char* name;
  Block block;
  const char* line;
};

void PrintTo(const AccessRow& row, std::ostream* os) { *os << row.name; }

const AccessRow kAccessRows[] = {
    {"setup_mode_444", Block::SetupMode444,
     "unusable setup.qv cannot be opened for reading and writing (I/O result 5): a run leaves "
     "both files alone\n"},
    {"target_mode_444", Block::TargetMode444,
     "not-found QV.EXE not found!: qv.exe cannot be opened for reading and writing (I/O result "
     "5)\n"},
    {"target_immutable", Block::TargetImmutable,
     "not-found QV.EXE not found!: qv.exe cannot be opened for reading and writing (I/O result "
     "5)\n"},
    {"read_only_mount", Block::ReadOnlyMount,
     "unusable setup.qv cannot be opened for reading and writing (I/O result 150): a run leaves "
     "both files alone\n"},
};

class CheckAccess : public testing::TestWithParam<AccessRow> {};

TEST_P(CheckAccess, AnswersAsTheRunsOpen) {
  const AccessRow& row = GetParam();
  TempDir dir;
  const Installation before = Relocating();
  WriteInstallation(before, dir.path());
  std::optional<Immutable> immutable;
  std::optional<Mount> mount;
  switch (row.block) {
    case Block::SetupMode444:
      ASSERT_EQ(chmod((dir.path() + "/setup.qv").c_str(), 0444), 0);
      break;
    case Block::TargetMode444:
      ASSERT_EQ(chmod((dir.path() + "/qv.exe").c_str(), 0444), 0);
      break;
    case Block::TargetImmutable:
      immutable.emplace(dir.path() + "/qv.exe");
      if (!immutable->ok()) GTEST_SKIP() << "chattr +i is not available here";
      break;
    case Block::ReadOnlyMount:
      mount.emplace(dir.path(), dir.path(), nullptr, MS_BIND, "");
      if (!mount->ok()) GTEST_SKIP() << mount->error();
      ASSERT_TRUE(mount->RemountReadOnly());
      break;
  }
  ProcessOptions options;
  options.argv = {QV_PROGRAM, "--check"};
  options.directory = dir.path();
  const ProcessResult check = RunProcess(options);
  EXPECT_EQ(check.exitCode, 2);
  EXPECT_EQ(Printable(check.standardOutput), Printable(row.line));
  // The run it speaks of leaves both files alone.
  const ProcessResult run = RunProgram(dir.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(dir.path() + "/qv.exe")), "");
}

INSTANTIATE_TEST_SUITE_P(Judged, CheckAccess, testing::ValuesIn(kAccessRows),
                         [](const testing::TestParamInfo<AccessRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest

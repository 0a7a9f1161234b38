#include "fault_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "../harness/program_texts.h"

#ifndef QV_PROGRAM
#error "QV_PROGRAM must name the program under test"
#endif
#ifndef QV_FAILING_FS
#error "QV_FAILING_FS must name failing_fs.py"
#endif

namespace qvtest {

// Standard error is no terminal here: the clearing writes nothing.
const std::string kBanner = StreamWithoutClearing(BannerStream());
const std::string kDone = DoneStream();
const std::string kNotFound = NotFoundStream();
const std::string kCorrupt = CorruptStream();
const std::string kStampText = kReferenceStamp;

namespace {

using record::kStampPosOffset;
constexpr int kTimeoutSeconds = 20;

void Put(Bytes& bytes, size_t offset, const std::string& text) {
  if (bytes.size() < offset + text.size()) bytes.resize(offset + text.size());
  for (size_t i = 0; i < text.size(); ++i) bytes[offset + i] = static_cast<uint8_t>(text[i]);
}

Bytes WithStampPos(Bytes setup, uint32_t pos) {
  PutStampPos(setup, pos);
  return setup;
}

Bytes WithStamp(Bytes target, uint32_t pos, size_t length) {
  Put(target, pos, kStampText.substr(0, length));
  return target;
}

std::optional<Bytes> ReadIfThere(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ReadFileBytes(path);
}

void ExpectSetup(const std::string& path, SetupAfter want, const Installation& before) {
  const std::optional<Bytes> got = ReadIfThere(path);
  if (want == SetupAfter::Erased) {
    EXPECT_FALSE(got.has_value()) << "setup.qv should have been erased";
    return;
  }
  ASSERT_TRUE(got.has_value()) << "setup.qv should still be there";
  const Bytes updated = WithStampPos(before.setup, before.newStampPos);
  switch (want) {
    case SetupAfter::Unchanged:
      EXPECT_EQ(FirstDifference(before.setup, *got), "") << "setup.qv should be unchanged";
      break;
    case SetupAfter::NewPos:
      EXPECT_EQ(FirstDifference(updated, *got), "") << "setup.qv should hold the new StampPos";
      break;
    case SetupAfter::PartlyRewritten: {
      ASSERT_EQ(got->size(), before.setup.size());
      for (size_t i = 0; i < got->size(); ++i) {
        const bool inStampPos = i >= kStampPosOffset && i < kStampPosOffset + 4;
        const bool asBefore = (*got)[i] == before.setup[i];
        EXPECT_TRUE(asBefore || (inStampPos && (*got)[i] == updated[i]))
            << "setup.qv byte " << i << " changed outside StampPos";
      }
      break;
    }
    case SetupAfter::Erased:
      break;
  }
}

void ExpectTarget(const std::string& path, TargetAfter want, const Installation& before) {
  const std::optional<Bytes> got = ReadIfThere(path);
  ASSERT_TRUE(got.has_value()) << "qv.exe should still be there";
  switch (want) {
    case TargetAfter::Unchanged:
      EXPECT_EQ(FirstDifference(before.target, *got), "") << "qv.exe should be unchanged";
      break;
    case TargetAfter::Stamped:
      EXPECT_EQ(FirstDifference(WithStamp(before.target, before.newStampPos, 7), *got), "")
          << "qv.exe should hold the stamp at " << before.newStampPos;
      break;
    case TargetAfter::PartStamp: {
      bool matched = false;
      for (size_t k = 0; k < 7 && !matched; ++k) {
        matched = WithStamp(before.target, before.newStampPos, k) == *got;
      }
      EXPECT_TRUE(matched) << "qv.exe should hold at most part of the stamp at "
                           << before.newStampPos << " and nothing else changed";
      break;
    }
  }
}

}  // namespace

Installation Relocating(size_t targetSize, size_t tagAt) {
  Installation out;
  out.setup = MakeSetupRecord(100, kStampText);
  out.target = Letters(targetSize);
  Put(out.target, tagAt, "***");
  out.newStampPos = static_cast<uint32_t>(tagAt + 3);
  return out;
}

Installation NoStampPos() {
  Installation out = Relocating();
  out.setup = MakeSetupRecord(0, kStampText);
  return out;
}

Installation StampInPlace() {
  Installation out = Relocating();
  Put(out.target, 100, kStampText);
  return out;
}

Installation NoTag() { return NoTagOfSize(300); }

Installation NoTagOfSize(size_t targetSize) {
  Installation out;
  out.setup = MakeSetupRecord(100, kStampText);
  out.target = Letters(targetSize);
  return out;
}

Outcome Upgraded() {
  return Outcome{0, "", kBanner + kDone, SetupAfter::NewPos, TargetAfter::Stamped};
}
Outcome LeftAlone() { return Outcome{}; }
Outcome NotFound() {
  return Outcome{0, "", kNotFound, SetupAfter::Unchanged, TargetAfter::Unchanged};
}
Outcome SetupErased() { return Outcome{0, "", "", SetupAfter::Erased, TargetAfter::Unchanged}; }
Outcome Failed(int code, At where, const std::string& screen, SetupAfter setup,
               TargetAfter target) {
  std::string report = RunErrorReport(code, where);
  report.resize(report.size() - 2);  // Outcome keeps the report without its line end
  return Outcome{code, report, screen, setup, target};
}

void WriteInstallation(const Installation& installation, const std::string& dir) {
  WriteFileBytes(dir + "/setup.qv", installation.setup);
  WriteFileBytes(dir + "/qv.exe", installation.target);
}

void ExpectOutcome(const ProcessResult& got, const Outcome& want, const Installation& before,
                   const std::string& setupPath, const std::string& targetPath) {
  ASSERT_FALSE(got.timedOut) << "the run did not end";
  EXPECT_EQ(got.signal, want.endSignal) << "the signal that ended the run";
  EXPECT_EQ(got.exitCode, want.endSignal != 0 ? -1 : want.exitCode);
  const std::string report = want.report.empty() ? "" : want.report + "\r\n";
  EXPECT_EQ(Printable(got.standardOutput), Printable(report));
  EXPECT_EQ(Printable(got.standardError), Printable(want.screen));
  ExpectSetup(setupPath, want.setup, before);
  ExpectTarget(targetPath, want.target, before);
}

ProcessResult RunProgram(const std::string& dir, const std::vector<std::string>& wrapper,
                         const std::vector<std::string>& environment, long fileSizeLimit) {
  ProcessOptions options;
  options.argv = wrapper;
  options.argv.push_back(QV_PROGRAM);
  options.directory = dir;
  options.timeoutSeconds = kTimeoutSeconds;
  options.environment = environment;
  options.fileSizeLimit = fileSizeLimit;
  return RunProcess(options);
}

ProcessResult RunHeld(const std::string& dir, const std::function<void()>& meddle, bool* held,
                      bool unprivileged) {
  *held = false;
  ProcessResult result;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return result;
  }
  // The smallest pipe: the dots of the first chunk of a scan fill it, so
  // that a tag in that chunk has been found when the run comes to wait.
  fcntl(err[1], F_SETPIPE_SZ, 4096);
  ProcessOptions options;
  options.argv = {QV_PROGRAM};
  options.directory = dir;
  if (unprivileged) {
    std::string why;
    options.argv[0] = CopyForUnprivileged(QV_PROGRAM, &why);
    options.unprivileged = true;
  }
  const pid_t pid = StartProcess(options, kNullStream, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  // Full: what the pipe holds stops growing (its pages are not all filled
  // to the last byte), or the run has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  int queued = 0;
  int status = 0;
  bool ended = false;
  for (int last = -1; !ended && (queued != last || queued == 0);) {
    if (std::chrono::steady_clock::now() > deadline) break;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ioctl(err[0], FIONREAD, &queued) != 0) break;
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended && queued != 0) {
    *held = true;
    meddle();
  }
  DrainPipes(out[0], &result.standardOutput, err[0], &result.standardError, kTimeoutSeconds);
  if (!ended) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        result.timedOut = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool Shell(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.argv = argv;
  options.directory = "/";
  options.timeoutSeconds = kTimeoutSeconds;
  const ProcessResult r = RunProcess(options);
  if (r.timedOut || r.exitCode != 0) {
    ADD_FAILURE() << argv[0] << " failed: " << r.standardError;
    return false;
  }
  return true;
}

bool AsUser(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return Shell(argv);
}

void ExpectRefusal(const ProcessResult& got, const std::string& subject) {
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitCode, kNotTrusted);
  EXPECT_EQ(got.standardOutput, "");
  const std::string& line = got.standardError;
  EXPECT_EQ(line.rfind("qvupgrade: not run: " + subject, 0), 0u) << Printable(line);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << Printable(line);
}

namespace {

constexpr const char* kProtectedHardlinks = "/proc/sys/fs/protected_hardlinks";

bool WriteProtectedHardlinks(const std::string& value) {
  const int fd = open(kProtectedHardlinks, O_WRONLY);
  if (fd < 0) return false;
  const bool done = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  close(fd);
  return done;
}

}  // namespace

UnprotectedHardlinks::UnprotectedHardlinks() {
  const Bytes old = ReadFileBytes(kProtectedHardlinks);
  saved_ = std::string(old.begin(), old.end());
  ok_ = !saved_.empty() && WriteProtectedHardlinks("0\n");
}

UnprotectedHardlinks::~UnprotectedHardlinks() {
  if (ok_) WriteProtectedHardlinks(saved_);
}

Mount::Mount(const std::string& source, const std::string& target, const char* type,
             unsigned long flags, const std::string& options)
    : target_(target) {
  if (!IsRoot()) {
    error_ = "mounting needs root";
    return;
  }
  if (mount(source.c_str(), target.c_str(), type, flags, options.c_str()) != 0) {
    error_ = std::string("the kernel refused the mount: ") + strerror(errno);
    return;
  }
  ok_ = true;
}

bool Mount::RemountReadOnly() {
  if (mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = std::string("the kernel refused to make the bind mount read-only: ") + strerror(errno);
    return false;
  }
  return true;
}

Mount::~Mount() {
  if (!ok_) return;
  if (umount2(target_.c_str(), 0) != 0) umount2(target_.c_str(), MNT_DETACH);
}

namespace {

bool IsMountPoint(const std::string& path) {
  struct stat here;
  struct stat parent;
  const std::string up = std::filesystem::path(path).parent_path().string();
  return stat(path.c_str(), &here) == 0 && stat(up.c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

}  // namespace

FailingFs::FailingFs(const std::string& backing, const std::string& mountpoint,
                     const std::vector<std::string>& rules, const std::string& script)
    : mountpoint_(mountpoint) {
  if (!IsRoot()) {
    error_ = "mounting a FUSE file system needs root here";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    error_ = "this machine has no /dev/fuse";
    return;
  }
  std::vector<std::string> args = {"/usr/bin/python3", script, backing, mountpoint};
  args.insert(args.end(), rules.begin(), rules.end());
  pid_ = fork();
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsMountPoint(mountpoint_)) {
      ok_ = true;
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = script + " could not mount (python3-fusepy missing, or the kernel refused)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = script + " did not mount within 10 seconds";
}

void FailingFs::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // The kernel keeps the dead file system's mount until it is taken away.
  if (umount2(mountpoint_.c_str(), 0) != 0) umount2(mountpoint_.c_str(), MNT_DETACH);
}

FailingFs::~FailingFs() {
  if (pid_ <= 0) return;
  // Also a mount whose process has died (and that no longer looks like a
  // mount point) is taken away.
  if (umount2(mountpoint_.c_str(), 0) != 0) umount2(mountpoint_.c_str(), MNT_DETACH);
  // Unmounting ends the file system's process; one that hangs is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

bool Chattr(const char* flag, const std::string& path) {
  ProcessOptions options;
  options.argv = {"/usr/bin/chattr", flag, path};
  options.directory = "/";
  options.timeoutSeconds = 10;
  const ProcessResult r = RunProcess(options);
  return !r.timedOut && r.exitCode == 0;
}

}  // namespace

Immutable::Immutable(const std::string& path) : path_(path) {
  ok_ = IsRoot() && Chattr("+i", path_);
}

Immutable::~Immutable() {
  if (ok_) Chattr("-i", path_);
}

}  // namespace qvtest

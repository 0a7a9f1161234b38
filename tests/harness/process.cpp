#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace qvtest {

bool IsRoot() { return geteuid() == 0; }

namespace {

// In the child: puts `stream` (a descriptor or kNullStream) on descriptor
// `target`; kClosedStream is left for CloseStream, after all are in place, so
// that no /dev/null opened here takes the number of a stream that is to stay
// closed.
void PutStream(int stream, int target) {
  if (stream == kClosedStream) return;
  if (stream == kNullStream) {
    stream = open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
  dup2(stream, target);
}

void CloseStream(int stream, int target) {
  if (stream == kClosedStream) close(target);
}

}  // namespace

pid_t StartProcess(const ProcessOptions& options, int input, int output, int error) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  PutStream(input, STDIN_FILENO);
  PutStream(output, STDOUT_FILENO);
  PutStream(error, STDERR_FILENO);
  CloseStream(input, STDIN_FILENO);
  CloseStream(output, STDOUT_FILENO);
  CloseStream(error, STDERR_FILENO);
  if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) _exit(123);
  if (chdir(options.directory.c_str()) != 0) _exit(120);
  if (options.fileSizeLimit >= 0) {
    const struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                                 static_cast<rlim_t>(options.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(121);
  }
  if (options.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(122);
  }
  for (const std::string& e : options.environment) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

void DrainPipes(int out, std::string* outSink, int err, std::string* errSink, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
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
  for (const struct pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
}

ProcessResult RunProcess(const ProcessOptions& options) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = StartProcess(options, kNullStream, out[1], err[1]);
  if (pid < 0) throw std::runtime_error("fork");
  close(out[1]);
  close(err[1]);

  ProcessResult result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int openPipes = 2;
  while (openPipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

// Whether user 65534 can run the file at `path`, asked of the system itself
// (every folder on the way counts) by a child that becomes that user.
bool UnprivilegedCanRun(const std::string& path) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(access(path.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string CopyForUnprivileged(const std::string& path, std::string* why) {
  // Made at the first call and removed with everything in it at exit.
  static TempDir folder;
  static std::map<std::string, std::string> copies;
  const auto known = copies.find(path);
  if (known != copies.end()) return known->second;

  namespace fs = std::filesystem;
  std::error_code error;
  std::string copy = folder.path() + "/" + std::to_string(copies.size()) + "-" +
                     fs::path(path).filename().string();
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, error);
  if (error) {
    *why = "cannot copy " + path + " for user 65534: " + error.message();
    return "";
  }
  // mkdtemp made the folder for its owner alone.
  chmod(folder.path().c_str(), 0755);
  chmod(copy.c_str(), 0755);
  if (!UnprivilegedCanRun(copy)) {
    *why = "user 65534 cannot run " + copy + ": the temporary folder " +
           fs::temp_directory_path().string() + " is closed to that user";
    return "";
  }
  copies.emplace(path, copy);
  return copy;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Read-only entries and folders left by a case must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qvtest

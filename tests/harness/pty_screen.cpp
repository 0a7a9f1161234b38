#include "pty_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace qvtest {

size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::vector<std::string> WholeScreen(std::vector<std::string> rows) {
  rows.resize(PtyRun::kRows);
  return rows;
}

namespace {

// The session leader standing for a job-control shell: puts `job` in the
// foreground when asked, reports each stop on `stops` after taking the
// terminal back, continues the job as `commands` says, and ends with the
// job's status. Runs in the forked child, never returns.
[[noreturn]] void RunShell(pid_t job, bool foreground, int stops, int commands) {
  setpgid(job, job);  // here too, as shells do: whichever runs first
  (void)signal(SIGTTOU, SIG_IGN);
  if (foreground) tcsetpgrp(STDIN_FILENO, job);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      _exit(123);
    }
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      char command = 0;
      if (write(stops, "S", 1) != 1 || read(commands, &command, 1) != 1) {
        kill(-job, SIGKILL);
        _exit(123);
      }
      if (command == 'f') tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
      continue;
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

// The modes every new pseudo-terminal starts with, read from one of its own:
// the run's terminal must not be opened before the program has it, since a
// last close of its program side ends it for the reader.
struct termios FreshTerminalModes() {
  struct termios modes = {};
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int r = slave < 0 ? -1 : tcgetattr(slave, &modes);
  if (slave >= 0) close(slave);
  close(master);
  if (r != 0) throw std::runtime_error("cannot read a terminal's modes");
  return modes;
}

}  // namespace

PtyRun::PtyRun(const std::vector<std::string>& argv, const std::string& directory,
               long fileSizeLimit)
    : PtyRun(argv, directory, PtyOptions{fileSizeLimit, {}, PtyJob::Leader, {}}) {}

PtyRun::PtyRun(const std::vector<std::string>& argv, const std::string& directory,
               const PtyOptions& options) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  slaveName_ = ptsname(master_);
  const struct winsize size = {kRows, kColumns, 0, 0};
  ioctl(master_, TIOCSWINSZ, &size);
  initialModes_ = FreshTerminalModes();

  const bool asJob = options.job != PtyJob::Leader;
  int stops[2] = {-1, -1};
  int commands[2] = {-1, -1};
  if (asJob && (pipe2(stops, O_CLOEXEC) != 0 || pipe2(commands, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe");
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    setsid();
    const int slave = open(slaveName_.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) _exit(125);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    if (chdir(directory.c_str()) != 0) _exit(126);
    if (options.fileSizeLimit >= 0) {
      const struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                                   static_cast<rlim_t>(options.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
    }
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (const std::string& e : options.environment) {
      if (e.find('=') == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        putenv(const_cast<char*>(e.c_str()));
      }
    }
    if (asJob) {
      const bool foreground = options.job == PtyJob::Foreground;
      const pid_t job = fork();
      if (job < 0) _exit(123);
      if (job > 0) {
        if (write(stops[1], &job, sizeof job) != sizeof job) _exit(123);
        RunShell(job, foreground, stops[1], commands[0]);
      }
      setpgid(0, 0);
      if (foreground) {
        // Before the program starts, whichever of the two runs first.
        sigset_t ttou;
        sigset_t old;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &old);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        sigprocmask(SIG_SETMASK, &old, nullptr);
      }
    }
    for (const int ignored : options.ignoredSignals) (void)signal(ignored, SIG_IGN);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }

  if (asJob) {
    close(stops[1]);
    close(commands[0]);
    stops_ = stops[0];
    commands_ = commands[1];
    if (read(stops_, &job_, sizeof job_) != sizeof job_) throw std::runtime_error("no job");
  }
  vt_ = vterm_new(kRows, kColumns);
  vterm_set_utf8(vt_, 0);
  VTermScreen* screen = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen, 1);
}

PtyRun::~PtyRun() {
  if (job_ > 0) kill(-job_, SIGKILL);
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stops_ >= 0) close(stops_);
  if (commands_ >= 0) close(commands_);
  if (master_ >= 0) close(master_);
  if (vt_ != nullptr) vterm_free(vt_);
}

bool PtyRun::Pump(int timeoutMs) {
  struct pollfd p[2] = {{master_, POLLIN, 0}, {stops_, POLLIN, 0}};
  if (poll(p, stops_ >= 0 ? 2 : 1, timeoutMs) <= 0) return true;
  if (stops_ >= 0 && p[1].revents != 0) {
    char stop = 0;
    if (read(stops_, &stop, 1) == 1) {
      stopped_ = true;
    } else {
      close(stops_);  // the shell has ended
      stops_ = -1;
    }
  }
  if (p[0].revents == 0) return true;
  char buffer[65536];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;  // EIO: every holder of the terminal has closed it
  received_.append(buffer, static_cast<size_t>(n));
  vterm_input_write(vt_, buffer, static_cast<size_t>(n));
  return true;
}

bool PtyRun::ReadUntil(const std::function<bool(const PtyRun&)>& done, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (!done(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!Pump(50)) return done(*this);
  }
  return true;
}

void PtyRun::Type(const std::string& keys) const {
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("cannot type on the terminal");
  }
}

void PtyRun::Send(int signal) const { kill(job_ > 0 ? -job_ : pid_, signal); }

size_t PtyRun::ReadOnce(size_t most, int timeoutMs) {
  struct pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return 0;
  std::string buffer(most, '\0');
  const ssize_t n = read(master_, buffer.data(), most);
  if (n <= 0) return 0;
  received_.append(buffer.data(), static_cast<size_t>(n));
  vterm_input_write(vt_, buffer.data(), static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

bool PtyRun::EndsWithoutReading(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (!exited_) {
    const pid_t ended = waitpid(pid_, &status_, WNOHANG);
    if (ended == pid_) {
      exited_ = true;
      job_ = -1;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    } else {
      usleep(5000);
    }
  }
  return true;
}

int PtyRun::Wait(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stopped_) return kStopped;
    if (!Pump(50)) break;
  }
  if (std::chrono::steady_clock::now() >= deadline) return -1;
  if (!exited_) {
    if (waitpid(pid_, &status_, 0) != pid_) return -1;
    exited_ = true;
    job_ = -1;
  }
  if (WIFSIGNALED(status_)) signal_ = WTERMSIG(status_);
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool PtyRun::WaitStopped(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (!stopped_ && std::chrono::steady_clock::now() < deadline) {
    if (!Pump(20)) break;
  }
  return stopped_;
}

void PtyRun::Tell(char command) {
  if (!stopped_ || write(commands_, &command, 1) != 1) {
    throw std::runtime_error("the job is not stopped");
  }
  stopped_ = false;
}

void PtyRun::ContinueInForeground() { Tell('f'); }
void PtyRun::ContinueInBackground() { Tell('b'); }

struct termios PtyRun::Modes() const {
  struct termios modes = {};
  const int fd = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the terminal");
  const int r = tcgetattr(fd, &modes);
  close(fd);
  if (r != 0) throw std::runtime_error("cannot read the terminal's modes");
  return modes;
}

void PtyRun::SetModes(const struct termios& modes) {
  const int fd = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the terminal");
  const int r = tcsetattr(fd, TCSANOW, &modes);
  close(fd);
  if (r != 0) throw std::runtime_error("cannot set the terminal's modes");
}

std::vector<std::string> PtyRun::Rows() const {
  VTermScreen* screen = vterm_obtain_screen(vt_);
  std::vector<std::string> rows;
  for (int r = 0; r < kRows; ++r) {
    std::string row;
    for (int c = 0; c < kColumns; ++c) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      row += cell.chars[0] == 0 ? ' ' : static_cast<char>(cell.chars[0]);
    }
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  return rows;
}

}  // namespace qvtest

// Runs a program with a pseudo-terminal as its controlling terminal and its
// standard input, output and error, and reads the terminal's screen back
// through a terminal emulator.
#ifndef QVUPGRADE_TESTS_HARNESS_PTY_SCREEN_H
#define QVUPGRADE_TESTS_HARNESS_PTY_SCREEN_H

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

struct VTerm;

namespace qvtest {

// How often `needle` occurs in `haystack`, overlaps included.
size_t CountOf(const std::string& haystack, const std::string& needle);

// `rows` padded with empty rows to the terminal's 25: a whole screen as Rows()
// returns it.
std::vector<std::string> WholeScreen(std::vector<std::string> rows);

// How the program is started on the terminal.
enum class PtyJob {
  // The program is the terminal's session leader, in its foreground group.
  Leader,
  // As a job-control shell starts a job: a session leader standing for the
  // shell runs the program in a process group of its own, given the
  // terminal ("program") or not ("program &"), reports its stops and
  // continues it in the foreground or the background when told.
  Foreground,
  Background,
};

struct PtyOptions {
  long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes, when not -1
  // "NAME=value" sets a variable, "NAME" alone removes it.
  std::vector<std::string> environment;
  PtyJob job = PtyJob::Leader;
  // Signals the program is started with ignored, as nohup or a script's
  // "trap ''" leave them.
  std::vector<int> ignoredSignals;
};

class PtyRun {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;
  // Wait()'s answer when the program was stopped instead of ending.
  static constexpr int kStopped = -2;

  // Starts `argv` in `directory` on a new 80x25 terminal; `fileSizeLimit`,
  // when not -1, is the program's RLIMIT_FSIZE in bytes. No core dumps.
  PtyRun(const std::vector<std::string>& argv, const std::string& directory,
         long fileSizeLimit = -1);
  PtyRun(const std::vector<std::string>& argv, const std::string& directory,
         const PtyOptions& options);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Feeds what the program writes to the emulator until `done` holds for
  // the screen, the program ends, or `timeoutSeconds` pass. True when `done`
  // held.
  bool ReadUntil(const std::function<bool(const PtyRun&)>& done, int timeoutSeconds);

  // Types `keys` on the terminal.
  void Type(const std::string& keys) const;
  // Sends `signal` to the program (to its process group, as a job).
  void Send(int signal) const;

  // Reads once what the program has written, at most `most` bytes, waiting
  // up to `timeoutMs` for it; the count read.
  size_t ReadOnce(size_t most, int timeoutMs);
  // Waits for the program to end without reading the terminal, however
  // full it is; false when it has not ended within `timeoutSeconds`.
  bool EndsWithoutReading(int timeoutSeconds);

  // Reads until the program has ended and its terminal is closed; returns its
  // exit status (-1 when a signal ended it or it did not end in time; as a
  // job, 128 + the signal; kStopped when the job was stopped).
  int Wait(int timeoutSeconds);
  // The signal that ended the program as the session leader; 0 when none did.
  int EndSignal() const { return signal_; }

  // As a job: reads until the program is stopped; false when it was not
  // within `timeoutSeconds`. The shell has taken the terminal back then.
  bool WaitStopped(int timeoutSeconds);
  // As a job: continues the stopped program, given the terminal ("fg") or
  // not ("bg").
  void ContinueInForeground();
  void ContinueInBackground();

  // The terminal's modes, and a way to set them as a shell does.
  struct termios Modes() const;
  void SetModes(const struct termios& modes);
  // The modes before the program started: those of every new terminal.
  const struct termios& InitialModes() const { return initialModes_; }

  // The screen's rows, trailing blanks removed.
  std::vector<std::string> Rows() const;
  // Every character the program wrote, as received.
  const std::string& Received() const { return received_; }

 private:
  bool Pump(int timeoutMs);  // false once the terminal is closed
  void Tell(char command);

  int master_ = -1;
  std::string slaveName_;
  struct termios initialModes_ = {};
  pid_t pid_ = -1;
  pid_t job_ = -1;     // the program's process group, as a job
  int stops_ = -1;     // as a job: the shell reports each stop here
  int commands_ = -1;  // and is told how to continue here
  bool stopped_ = false;
  VTerm* vt_ = nullptr;
  std::string received_;
  int signal_ = 0;
  bool exited_ = false;
  int status_ = 0;  // the program's wait status once exited_
};

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_PTY_SCREEN_H

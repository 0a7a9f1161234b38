// Runs a program with a pseudo-terminal as its controlling terminal and its
// standard input, output and error, and reads the terminal's screen back
// through a terminal emulator.
#ifndef QVUPGRADE_TESTS_HARNESS_PTY_SCREEN_H
#define QVUPGRADE_TESTS_HARNESS_PTY_SCREEN_H

#include <sys/types.h>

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

class PtyRun {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;

  // Starts `argv` in `directory` on a new 80x25 terminal; `fileSizeLimit`,
  // when not -1, is the program's RLIMIT_FSIZE in bytes.
  PtyRun(const std::vector<std::string>& argv, const std::string& directory,
         long fileSizeLimit = -1);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Feeds what the program writes to the emulator until `done` holds for
  // the screen, the program ends, or `timeoutSeconds` pass. True when `done`
  // held.
  bool ReadUntil(const std::function<bool(const PtyRun&)>& done, int timeoutSeconds);

  // Types `keys` on the terminal.
  void Type(const std::string& keys);

  // Reads until the program has ended and its terminal is closed; returns its
  // exit status (-1 when a signal ended it or it did not end in time).
  int Wait(int timeoutSeconds);

  // The screen's rows, trailing blanks removed.
  std::vector<std::string> Rows() const;
  // Every character the program wrote, as received.
  const std::string& Received() const { return received_; }

 private:
  bool Pump(int timeoutMs);  // false once the terminal is closed

  int master_ = -1;
  pid_t pid_ = -1;
  VTerm* vt_ = nullptr;
  std::string received_;
  bool exited_ = false;
};

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_PTY_SCREEN_H

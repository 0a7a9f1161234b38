// Runs a case of the table against a program on an 80x25 pseudo-terminal:
// standard output and the screen both on the terminal, read back through a
// terminal emulator and compared, row by row, with the case's screen and
// standard output written onto a screen grid. Reports through GoogleTest.
#ifndef QVUPGRADE_TESTS_HARNESS_TERMINAL_RUNNER_H
#define QVUPGRADE_TESTS_HARNESS_TERMINAL_RUNNER_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "case_table.h"
#include "pty_screen.h"

namespace qvtest {

// `text` as a terminal shows it: a line feed not behind a carriage return
// goes to the start of the next line, as the terminal's output processing
// (and a console) make it.
std::string AsOnTerminal(const std::string& text);

// How a terminal goes on from a line it has filled to the right edge.
enum class Wrap {
  // At once, as DOS and a console do: a line end behind a full line leaves
  // an empty line.
  AtOnce,
  // As xterm does: the cursor waits at the edge until the next character;
  // a line end there goes to the next line, no empty line between.
  AtTheNextCharacter,
};

// The rows (trailing blanks removed, all 25) that writing `stream` leaves on
// a blank terminal on which `before` lines were written first, the cursor at
// the start of the line below them. A "\f" in `stream` clears the screen
// and homes the cursor. The stream ends with a line end or not at the right
// edge (as every message does): a terminal that waits there would not have
// scrolled yet.
std::vector<std::string> ExpectedTerminalRows(const std::vector<std::string>& before,
                                              const std::string& stream, Wrap wrap);

// The terminal's screen after a run of `want`: what the run writes on the
// screen, then its standard output (the run-time error report comes last).
std::vector<std::string> ExpectedTerminalRows(const std::vector<std::string>& before,
                                              const RunExpectation& want, Wrap wrap);

struct TerminalProgram {
  std::vector<std::string> argv;  // the program, behind whatever starts it
  // For a case with read-only files when the tests run as root: the argument
  // vector that runs the program as user 65534, or "" in `why` with the
  // reason it cannot. Not given: such a case is skipped, saying why.
  std::function<std::vector<std::string>(std::string* why)> unprivilegedArgv;
  PtyOptions options;
  Wrap wrap = Wrap::AtOnce;
  // Lines written on the terminal before each run: a run that does not clear
  // the screen must leave them standing. A terminal that is redrawn for the
  // program (a console drawn by Wine) shows none of them, so it takes none.
  std::vector<std::string> linesBefore;
  int timeoutSeconds = 30;
  // Tells a run in which the program never started: what starts it (Wine)
  // failed before it ran. Such a run is made again, twice at most, and said
  // so on standard output.
  std::function<bool(int exitCode, const PtyRun& run)> didNotStart;
  // Looks at each run and what it must give first; false stops the case (it
  // has reported why).
  std::function<bool(const RunExpectation& want, int exitCode, const PtyRun& run)> check;
};

// Writes the fixture of `c` into a fresh directory and runs `program` there
// on a new terminal once per run of the case, checking the exit code, the
// screen and both files.
void RunCaseOnTerminal(const Case& c, const TerminalProgram& program);

// An installation whose scan outlasts any keystroke: setup.qv with
// StampPos 100 and the reference stamp as its text, and a sparse qv.exe of
// `size` bytes with the tag at its very end. The scan writes far more dots
// than a terminal holds, so it runs only as fast as the terminal is read;
// were a break missed, the stamp would be appended and the record
// rewritten.
void WriteLongScan(const std::string& dir, off_t size);

// Both files of WriteLongScan as a run cut short leaves them.
void ExpectLongScanUntouched(const std::string& dir, off_t size);

// The last row of `rows` that is not empty; "" when all are.
std::string LastNonEmptyRow(const std::vector<std::string>& rows);

// Types Ctrl-C on the terminal once the scan of a long installation has
// written 200 dots (within `timeoutSeconds`), and checks what a break in the
// scan shows on every build: "^C" once and directly behind the dots, no
// "Done.", and the end: exit 255 on DOS and Windows, killed by SIGINT
// (`endSignal`) on the hosted build.
void ExpectCtrlCTypedDuringTheScan(PtyRun& run, int timeoutSeconds, int endSignal = 0);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_TERMINAL_RUNNER_H

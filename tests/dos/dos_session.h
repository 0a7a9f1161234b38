// A session of DOSBox (or DOSBox-X) that runs QVUPG.COM through the test
// driver QVDRIVER.COM, and the driver's dump of each run.
//
// The emulator's drive C: is a folder of the host with the programs, a
// folder K\<name> per run and the folder OUT. One generated batch file runs
// many runs in one session, each through the driver, which prepares the
// screen, EXECs the program with its standard output redirected to
// \OUT\<out>.O, and dumps the exit code, the vectors, video memory and the
// program's file calls to \OUT\<out>.S.
//
// When the tests run as root, DOSBox runs as uid and gid 65534, so that a
// read-only fixture is refused with 5 as it is on a real DOS disk: root
// would open it for writing all the same. DOSBox-X's file system lives in
// node's memory and is told to honour the permission bits.
#ifndef QVUPGRADE_TESTS_DOS_DOS_SESSION_H
#define QVUPGRADE_TESTS_DOS_DOS_SESSION_H

#include <optional>
#include <string>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"

namespace qvtest {

// How the driver prepares the screen before a run: the video mode, the
// attribute of every cell, the cursor. In a text mode every cell of row r
// holds 'A' + r % 26.
struct ScreenSetup {
  unsigned mode;
  unsigned attribute;
  int row;
  int column;
};

inline bool IsTextMode(unsigned mode) { return mode <= 3 || mode == 7; }

// A file call of the program as the driver's INT 21h hook logged it.
struct LoggedCall {
  int function = 0;  // AH
  char letter = 0;   // an open's or an erase's: the name's first letter
  int handle = 0;    // BX
  int result = 0;    // AX as DOS answered
  bool failed = false;
};

// What the driver wrote to its dump file.
struct Dump {
  int exitCode = -1;
  int exitKind = -1;  // 0: ended by INT 21h 4Ch
  int execError = -1;
  int mode = -1;
  int columns = -1;
  int cursorRow = -1;
  int cursorColumn = -1;
  int vectors = 0;    // which vectors were back as they were: bits of kVector...
  int keysLeft = -1;  // of the two keystrokes put in the buffer before the run
  bool breakFired = false;
  int criticalAnswer = -1;              // AL from the program's INT 24h handler; FFh: never called
  std::vector<std::string> chars;       // 25 rows of 80
  std::vector<std::vector<int>> attrs;  // the same cells' attributes
  int callCount = 0;                    // the program's file calls
  std::vector<LoggedCall> calls;        // the first kLoggedCalls of them
};

constexpr size_t kDumpHeader = 16;
constexpr size_t kLoggedCalls = 64;
constexpr size_t kLogEntrySize = 8;

// The bits of Dump::vectors.
constexpr int kVector1BAfter = 1;   // INT 1Bh as before, after the run
constexpr int kVector1BAtExit = 2;  // INT 1Bh as before, at the program's exit call
constexpr int kVector23AtExit = 4;  // INT 23h the same
constexpr int kVector24AtExit = 8;  // INT 24h the same
constexpr int kExitCallSeen = 16;   // the program ended through INT 21h 4Ch
constexpr int kParentCtrlC = 32;    // the parent's Ctrl-C handler (INT 23h) ran

constexpr int kRows = ScreenGrid::kRows;
constexpr int kColumns = ScreenGrid::kColumns;

// The dump in `bytes`; nullopt where it is not one of the driver's.
std::optional<Dump> ParseDump(const Bytes& bytes);

// The screen as the driver leaves it for the program: its characters in a
// text mode (every cell `fill` instead, where that is not 0); a graphics
// mode is left by the program for mode 3, which blanks the screen and homes
// the cursor.
ScreenGrid StartGrid(const ScreenSetup& s, char fill);

// The program's writes, commits and erasures from the call log, in their
// order: "W", "F" or "E", the letter of the file (through the handle its
// open returned), "!" where the call failed.
std::string WritesCommitsErasures(const Dump& dump);

// The result of one run of one case inside DOSBox.
struct RunOutcome {
  std::optional<Dump> dump;
  std::optional<std::string> standardOutput;
  std::vector<std::string> fileDifferences;
};

// Finds `name` in `dir` regardless of case: DOSBox keeps the host's spelling
// of a name only where the host file existed first.
std::optional<std::string> FindNoCase(const std::string& dir, const std::string& name);

// The emulator the tests run on: Debian's DOSBox, or DOSBox-X (the
// WebAssembly build of the npm package "emulators", in node) when
// QV_DOS_EMULATOR is "dosbox-x".
enum class Emulator { Dosbox, DosboxX };
Emulator SelectedEmulator();
const char* EmulatorName();
// Why the selected emulator cannot run here; empty when it can.
std::string EmulatorUnavailable();

// A drive C: with QVUPG.COM, QVDRIVER.COM and QVCPU.COM, the folder K for
// the runs' folders and the folder OUT for the driver's dumps and the
// redirected standard output.
class DosDrive {
 public:
  DosDrive();

  std::string Drive() const { return root_.path() + "/C"; }
  std::string Out() const { return Drive() + "/OUT"; }

  // A new folder K\<name> for a run; returns its host path.
  std::string CaseFolder(const std::string& name);

  // How a session ended.
  enum class End {
    Finished,  // the batch file ran to its end
    Crashed,   // DOSBox-X crashed under it: some of its lines did not run
    Failed,    // the emulator did not end, or could not start
  };

  // Runs `lines` as C:\RUN.BAT in one session of the emulator, its CPU
  // `cpuType` (DOSBox-X only; empty: the emulator's own choice). The log of
  // a session that did not finish goes to `log`.
  End Run(const std::vector<std::string>& lines, const std::string& cycles,
          const std::string& cpuType, std::string* log);

 private:
  TempDir root_;
};

// What the driver's INT 21h hook does at call `nth` of function `function`:
// fail it through the program's INT 24h handler with critical error
// `number`, or, with the number kBreak, issue INT 1Bh just before it, with
// kDosCtrlC INT 23h.
struct CallFault {
  unsigned function = 0;
  unsigned nth = 0;
  unsigned number = 0;
};

// The standard handles the driver closes before it EXECs the program.
constexpr unsigned kCloseOutput = 1;  // handle 1, standard output
constexpr unsigned kCloseError = 2;   // handle 2, standard error

// The batch lines of one run: into the folder K\<folder>, then the driver,
// which passes `arguments` on to the program. With `redirect`, the
// program's standard output goes to \OUT\<out>.O.
std::string DriverLine(const ScreenSetup& s, unsigned ticks, const std::string& folder,
                       const std::string& out, bool redirect = true,
                       const CallFault& fault = CallFault{}, unsigned closeHandles = 0,
                       const std::vector<std::string>& arguments = {});

// Reads the dump \OUT\<out>.S and the standard output \OUT\<out>.O of a
// run, where they are.
void Collect(const DosDrive& drive, const std::string& out, RunOutcome& outcome);

// One run in a session: its batch lines, the folder it works in, and the
// name of its dump (\OUT\<out>.S) and standard output (\OUT\<out>.O).
struct Job {
  std::string label;  // how the summary names it
  std::string folder;
  std::string out;
  std::string lines;
  bool redirected = true;  // its standard output goes to \OUT\<out>.O
};

// Whether the log of a session that crashed shows the known crash of
// DOSBox-X, as the session script names it: an indirect call through a null
// pointer in DOS_CloseFile, called from DOS_Terminate, as a program ends
// after it wrote to a redirected standard output.
bool IsKnownCrash(const std::string& log);

// Runs `jobs` in one session, and again from the run that met a known crash
// of DOSBox-X, its folder put back as it was first; the labels of the runs
// made again go to `runAgain`. Returns why the runs could not be made, or
// "" when they were.
std::string RunJobs(DosDrive& drive, const std::vector<Job>& jobs, const std::string& cycles,
                    const std::string& cpuType, std::vector<std::string>* runAgain);

// What QVCPU.COM, the 8086 probe that runs QVUPG.COM on an older CPU, wrote
// to its dump file.
struct CpuProbe {
  int exitCode = -1;
  int exitKind = -1;
  int execError = -1;
  int otherCalls = -1;  // the program's DOS calls but character output and the exit call
  int vectors = 0;      // bits: 1Bh, 23h, 24h as before at the exit call; the call seen; 1Bh after
  std::vector<int> firstCalls;  // the functions of up to five of those calls
};

std::optional<CpuProbe> ParseCpuProbe(const Bytes& b);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_DOS_DOS_SESSION_H

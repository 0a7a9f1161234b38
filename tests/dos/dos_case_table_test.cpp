// The case table against QVUPG.COM inside DOSBox, or inside DOSBox-X when
// QV_DOS_EMULATOR is "dosbox-x" (then also the runs on CPUs older than the
// 386).
//
// Every case gets a folder of its own on the drive that DOSBox mounts as C:.
// One generated batch file runs all cases of a round in one DOSBox session,
// each through the test driver QVDRIVER.COM, which prepares the screen, EXECs
// the program with its standard output redirected to a file, and dumps the
// exit code and video memory to another. The first round runs every case's
// first run, the second round every second run, and so on; the files are
// compared after each round, so after each run. The same sessions run the
// DOS-only tests below: the report on the console, Ctrl-Breaks, DOS's Ctrl-C
// and critical errors, the latter three by the driver's simulation.
//
// The screen is checked from video memory: the characters against the case's
// expected screen stream, rendered as DOS shows it onto the screen the driver
// prepared; every cell the program wrote, cleared or scrolled in the
// attribute found under the cursor at start with the blink bit cleared, and
// every other cell as the driver left it.
//
// When the tests run as root, DOSBox runs as uid and gid 65534, so that a
// read-only fixture is refused with 5 as it is on a real DOS disk: root
// would open it for writing all the same. DOSBox-X's file system lives in
// node's memory and is told to honour the permission bits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include "../harness/case_table.h"
#include "../harness/process.h"

namespace qvtest {
namespace {

// How the driver prepares the screen before a run: the video mode, the
// attribute of every cell, the cursor. In a text mode every cell of row r
// holds 'A' + r % 26.
struct ScreenSetup {
  unsigned mode;
  unsigned attribute;
  int row;
  int column;
};

bool IsTextMode(unsigned mode) { return mode <= 3 || mode == 7; }

// The start screens, taken in turn by the cases: both video segments (mode
// 7 at B000h, the others at B800h), the cursor in the corners, at the right
// edge and on the last row, an attribute with the blink bit set, and two
// graphics modes that the program must leave for 80x25 colour text.
const ScreenSetup kSetups[] = {{0x03, 0x1E, 0, 0},  {0x03, 0x9F, 12, 40}, {0x02, 0x07, 24, 0},
                               {0x07, 0x0F, 3, 79}, {0x12, 0x00, 5, 5},   {0x03, 0x70, 24, 70},
                               {0x03, 0xCE, 7, 0},  {0x13, 0x00, 10, 20}, {0x07, 0x8F, 24, 79}};

ScreenSetup SetupFor(size_t caseIndex, size_t run) {
  return kSetups[(caseIndex + run) % (sizeof kSetups / sizeof kSetups[0])];
}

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

constexpr int kRows = ScreenGrid::kRows;
constexpr int kColumns = ScreenGrid::kColumns;

std::optional<Dump> ParseDump(const Bytes& bytes) {
  constexpr size_t kLogStart = kDumpHeader + kRows * kColumns * 2;
  if (bytes.size() != kLogStart + 2 + kLoggedCalls * kLogEntrySize) return std::nullopt;
  if (bytes[0] != 'Q' || bytes[1] != 'V' || bytes[2] != 'D' || bytes[3] != '1') return std::nullopt;
  Dump d;
  d.exitCode = bytes[4];
  d.exitKind = bytes[5];
  d.execError = bytes[6] | bytes[7] << 8;
  d.mode = bytes[8];
  d.columns = bytes[9];
  d.cursorRow = bytes[10];
  d.cursorColumn = bytes[11];
  d.vectors = bytes[12];
  d.keysLeft = bytes[13];
  d.breakFired = bytes[14] == 1;
  d.criticalAnswer = bytes[15];
  for (int r = 0; r < kRows; ++r) {
    std::string row;
    std::vector<int> attrs;
    for (int c = 0; c < kColumns; ++c) {
      row += static_cast<char>(bytes[kDumpHeader + (r * kColumns + c) * 2]);
      attrs.push_back(bytes[kDumpHeader + (r * kColumns + c) * 2 + 1]);
    }
    d.chars.push_back(row);
    d.attrs.push_back(attrs);
  }
  d.callCount = bytes[kLogStart] | bytes[kLogStart + 1] << 8;
  for (size_t i = 0; i < std::min<size_t>(d.callCount, kLoggedCalls); ++i) {
    const uint8_t* e = &bytes[kLogStart + 2 + i * kLogEntrySize];
    d.calls.push_back(
        LoggedCall{e[0], static_cast<char>(e[1]), e[2] | e[3] << 8, e[4] | e[5] << 8, e[6] != 0});
  }
  return d;
}

// The screen as the driver leaves it for the program: its characters in a
// text mode (every cell `fill` instead, where that is not 0); a graphics
// mode is left by the program for mode 3, which blanks the screen and homes
// the cursor.
ScreenGrid StartGrid(const ScreenSetup& s, char fill) {
  ScreenGrid g;
  if (!IsTextMode(s.mode)) return g;
  for (int r = 0; r < kRows; ++r) {
    g.rows[r] = std::string(kColumns, fill != 0 ? fill : static_cast<char>('A' + r % 26));
  }
  g.row = s.row;
  g.column = s.column;
  return g;
}

// The result of one run of one case inside DOSBox.
struct RunOutcome {
  std::optional<Dump> dump;
  std::optional<std::string> standardOutput;
  std::vector<std::string> fileDifferences;
};

// Finds `name` in `dir` regardless of case: DOSBox keeps the host's spelling
// of a name only where the host file existed first.
std::optional<std::string> FindNoCase(const std::string& dir, const std::string& name) {
  std::optional<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (strcasecmp(e->d_name, name.c_str()) == 0) found = dir + "/" + e->d_name;
    }
    closedir(d);
  }
  return found;
}

void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) throw std::runtime_error("cannot make " + path);
  chmod(path.c_str(), 0777);
}

// The emulator the tests run on: Debian's DOSBox, or DOSBox-X (the
// WebAssembly build of the npm package "emulators", in node) when
// QV_DOS_EMULATOR is "dosbox-x".
enum class Emulator { Dosbox, DosboxX };

Emulator SelectedEmulator() {
  const char* chosen = std::getenv("QV_DOS_EMULATOR");
  return chosen != nullptr && std::string(chosen) == "dosbox-x" ? Emulator::DosboxX
                                                                : Emulator::Dosbox;
}

const char* EmulatorName() {
  return SelectedEmulator() == Emulator::DosboxX ? "DOSBox-X" : "DOSBox";
}

// Why the selected emulator cannot run here; empty when it can.
std::string EmulatorUnavailable() {
  if (SelectedEmulator() != Emulator::DosboxX) return "";
  const std::string node = QV_NODE;
  if (node.empty() || node.find("NOTFOUND") != std::string::npos) {
    return "DOSBox-X is not available: node was not found when the build was configured";
  }
  if (ReadFileBytes(std::string(QV_EMULATORS_DIST) + "/emulators.js").empty()) {
    return std::string("DOSBox-X is not available: the npm package emulators is not in ") +
           QV_EMULATORS_DIST + " (tools/test.sh installs it where npm works)";
  }
  return "";
}

// Where the session script puts drive C: inside DOSBox-X, the file the
// batch file writes at its end, and the script's status for a crash.
constexpr const char* kDosboxXDrive = "/home/web_user/c";
constexpr const char* kDoneMarker = "QVDONE.TXT";
constexpr int kSessionCrashed = 3;

// A DOSBox drive C: with the two programs, a folder K\Cnnn per case and the
// folder OUT for the driver's dumps and the redirected standard output.
class DosDrive {
 public:
  DosDrive() {
    chmod(root_.path().c_str(), 0777);
    MakeDirectory(Drive());
    MakeDirectory(Drive() + "/K");
    MakeDirectory(Drive() + "/OUT");
    MakeDirectory(root_.path() + "/home");
    Copy(QV_DOS_PROGRAM, Drive() + "/QVUPG.COM");
    Copy(QV_DOS_DRIVER, Drive() + "/QVDRIVER.COM");
    Copy(QV_DOS_CPU_PROBE, Drive() + "/QVCPU.COM");
  }

  std::string Drive() const { return root_.path() + "/C"; }
  std::string Out() const { return Drive() + "/OUT"; }

  // A new folder K\<name> for a case; returns its host path.
  std::string CaseFolder(const std::string& name) {
    const std::string path = Drive() + "/K/" + name;
    MakeDirectory(path);
    return path;
  }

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
          const std::string& cpuType, std::string* log) {
    const bool dosboxX = SelectedEmulator() == Emulator::DosboxX;
    std::string batch = "@echo off\r\n";
    for (const std::string& l : lines) batch += l + "\r\n";
    // DOSBox-X's session does not end at "exit": the batch file's last
    // line tells it that it is done.
    if (dosboxX) batch += std::string("echo done>\\") + kDoneMarker + "\r\n";
    WriteFileBytes(Drive() + "/RUN.BAT", Bytes(batch.begin(), batch.end()));
    if (const auto marker = FindNoCase(Drive(), kDoneMarker)) std::remove(marker->c_str());
    const std::string config = root_.path() + "/dosbox.conf";
    const std::string text =
        "[sdl]\nfullscreen=false\n"
        "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
        "[cpu]\ncore=auto\ncycles=" +
        cycles + "\n" + (cpuType.empty() ? "" : "cputype=" + cpuType + "\n") +
        "[mixer]\nnosound=true\n"
        "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
        "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[midi]\nmpu401=none\n"
        "[dos]\nkeyboardlayout=none\n"
        "[autoexec]\nmount c \"" +
        (dosboxX ? std::string(kDosboxXDrive) : Drive()) + "\"\nc:\ncall \\RUN.BAT\nexit\n";
    WriteFileBytes(config, Bytes(text.begin(), text.end()));

    ProcessOptions options;
    options.directory = root_.path();
    options.timeoutSeconds = 120;
    if (dosboxX) {
      // The session script copies the drive into the emulator and back.
      options.argv = {QV_NODE, QV_DOSBOX_X_SESSION, QV_EMULATORS_DIST, config, Drive(), kDoneMarker,
                      "100"};
    } else {
      options.argv = {QV_DOSBOX, "-conf", config};
      options.unprivileged = IsRoot();
      options.environment = {"HOME=" + root_.path() + "/home", "SDL_VIDEODRIVER=dummy",
                             "SDL_AUDIODRIVER=dummy"};
    }
    const ProcessResult result = RunProcess(options);
    *log = result.standardOutput + result.standardError;
    if (result.timedOut) return End::Failed;
    if (result.exitCode == 0) return End::Finished;
    if (dosboxX && result.exitCode == kSessionCrashed) return End::Crashed;
    return End::Failed;
  }

  // Makes what a case put in its folder usable by uid 65534, keeping
  // read-only fixtures read-only.
  static void OpenUp(const Case& c, const std::string& dir) {
    for (const FileFixture* f : {&c.setup, &c.target}) {
      const std::string path = dir + "/" + f->name;
      if (f->kind == FileFixture::Kind::File && !f->readOnly) chmod(path.c_str(), 0666);
      if (f->kind == FileFixture::Kind::Directory) chmod(path.c_str(), 0777);
    }
  }

 private:
  static void Copy(const std::string& from, const std::string& to) {
    const Bytes bytes = ReadFileBytes(from);
    if (bytes.empty()) {
      throw std::runtime_error(from +
                               " is missing: build the dos preset first (cmake --preset dos " +
                               "&& cmake --build --preset dos)");
    }
    WriteFileBytes(to, bytes);
    chmod(to.c_str(), 0666);
  }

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

// The batch lines of one run: into the case's folder, then the driver, which
// passes `arguments` on to the program. With `redirect`, the program's
// standard output goes to \OUT\<out>.O.
std::string DriverLine(const ScreenSetup& s, unsigned ticks, const std::string& folder,
                       const std::string& out, bool redirect = true,
                       const CallFault& fault = CallFault{}, unsigned closeHandles = 0,
                       const std::vector<std::string>& arguments = {}) {
  char line[200];
  std::snprintf(line, sizeof line,
                "cd \\K\\%s\r\n\\QVDRIVER.COM %x %x %d %d %u %x %u %u %x \\OUT\\%s.S \\QVUPG.COM",
                folder.c_str(), s.mode, s.attribute, s.row, s.column, ticks, fault.function,
                fault.nth, fault.number, closeHandles, out.c_str());
  std::string command = line;
  for (const std::string& a : arguments) command += " " + a;
  return command + (redirect ? " > \\OUT\\" + out + ".O" : std::string());
}

std::string FolderName(size_t index) {
  // Folder and file names stay within DOS's eight characters.
  if (index >= 999) throw std::runtime_error("more cases than C001 to C999 can name");
  char name[24];
  std::snprintf(name, sizeof name, "C%03zu", index + 1);
  return name;
}

void Collect(const DosDrive& drive, const std::string& out, RunOutcome& outcome) {
  if (const auto dump = FindNoCase(drive.Out(), out + ".S")) {
    outcome.dump = ParseDump(ReadFileBytes(*dump));
  }
  if (const auto so = FindNoCase(drive.Out(), out + ".O")) {
    const Bytes bytes = ReadFileBytes(*so);
    outcome.standardOutput = std::string(bytes.begin(), bytes.end());
  }
}

// The Ctrl-Break case: a scan of 2 MB, a tag at the very end, so that a
// missed break would write the stamp and the record. The driver issues
// INT 1Bh two timer ticks after the program has put its handler in; the
// scan takes many more. The emulated speed is low enough that the dots up
// to the break (about 1,060 of them; 1,874 fit behind the banner) do not
// scroll the screen.
constexpr size_t kBreakTargetSize = 2u << 20;
constexpr unsigned kBreakTicks = 2;
const std::string kBreakCycles = "fixed 200";
const ScreenSetup kBreakSetup = {0x03, 0x9E, 20, 10};

Bytes BreakSetupRecord() { return MakeSetupRecord(100, "QV 1.11"); }

Bytes BreakTarget() {
  Bytes out(kBreakTargetSize);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>('a' + i % 26);
  std::fill_n(out.end() - 3, 3, '*');
  return out;
}

// A run whose standard output is the console: the report of a setup file
// too short goes through DOS to the screen, at the cursor the program left.
// The cursor is placed so that the report wraps at the right edge. DOS's
// console output keeps each cell's attribute, which here is the program's
// too (the blink bit is clear).
const ScreenSetup kReportSetup = {0x03, 0x1E, 10, 60};

Bytes ShortSetupFile() {
  Bytes record = MakeSetupRecord(100, "QV 1.11");
  record.resize(128);
  return record;
}

// Runs in which the driver's INT 21h hook acts at one chosen DOS call: a
// critical error through the program's INT 24h handler (DOSBox never raises
// INT 24h), or a Ctrl-Break just before the call, which puts the break at a
// step of the run that no timer tick could hit; or an answer of "invalid
// function" to every commit, as from a DOS older than 3.3. Each run starts
// from a setup file of `setupSize` bytes recording `stampPos` and a target
// of 300 letters with "***" at 40, the stamp behind it where `startStamped`.
// Some runs get standard output or error closed by the driver
// (`closeHandles`). Where `fileCalls` is given, the program's writes (W),
// commits (F) and erasures (E) must come in that order, each followed by
// the letter of its file (q qv.exe, s setup.qv) and "!" where it failed.
struct CallCase {
  const char* name;
  CallFault fault;
  int32_t stampPos;
  size_t setupSize;
  int exitCode;
  const char* standardOutput;
  const char* screen;
  // Stamped: the stamp behind the tag at 43 and the record pointing at it;
  // StampOnly: the stamp there, the record as it was.
  enum { Unchanged, Erased, Stamped, StampOnly } after;
  const char* fileCalls = nullptr;
  bool startStamped = false;
  unsigned closeHandles = 0;
};

constexpr unsigned kBreak = 0xFF;            // the fault number that stands for a Ctrl-Break
constexpr unsigned kDosCtrlC = 0xFE;         // and the one for DOS's Ctrl-C (INT 23h)
constexpr unsigned kInvalidFunction = 0xFD;  // every call answered "invalid function"
constexpr unsigned kAccessDenied = 0xFC;     // the call answered "access denied"
constexpr unsigned kWriteFault = 10;         // the critical-error number of a write fault

#define QV_BANNER "\f\r\nUpgrading from version 1.1 to version 1.11..."
#define QV_DONE "\r\nDone.\r\n"

// clang-format off
const CallCase kCallCases[] = {
    // The stamp write to a write-protected disk: 150 + 0.
    {"E1", {0x40, 1, 0}, 100, 385, 150, "Runtime error 150 at 0002:0030.\r\n", QV_BANNER,
     CallCase::Unchanged},
    // The read of the record from a drive that is not ready: 150 + 2.
    {"E2", {0x3F, 1, 2}, 100, 385, 152, "Runtime error 152 at 0001:0010.\r\n", "",
     CallCase::Unchanged},
    // The erase of a setup file that records no position: a general failure.
    {"E3", {0x41, 1, 12}, 0, 385, 162, "Runtime error 162 at 0001:0030.\r\n", "",
     CallCase::Unchanged},
    // The probed open inside the presence test: a critical error is no
    // "file not found", so the file counts as there, and the run goes on.
    {"E4", {0x3D, 1, 2}, 0, 385, 0, "", "", CallCase::Erased},
    // A break before the read of a setup file too short: no report, 255.
    {"B1", {0x3F, 1, kBreak}, 100, 128, 255, "", "^C\r\n", CallCase::Unchanged},
    // A break before the erase of a setup file that records no position: the
    // erase is done all the same, then the exit sequence finds the break.
    {"B2", {0x41, 1, kBreak}, 0, 385, 255, "", "^C\r\n", CallCase::Erased},
    // A break before the close of the target (the fourth close of the run,
    // after the presence test's and two of the setup file's): both files are
    // written, the line end before "Done." finds the break.
    {"B3", {0x3E, 4, kBreak}, 100, 385, 255, "", QV_BANNER "\r\n^C\r\n", CallCase::Stamped},
    // DOS's Ctrl-C at the erase: the erase is done, the exit sequence ends
    // the run with 255 and writes no "^C" (DOS has echoed it already).
    {"C1", {0x41, 1, kDosCtrlC}, 0, 385, 255, "", "", CallCase::Erased},

    // The order of the writes, commits and erasures. A relocation: the stamp
    // is made durable before the record is written, the record before
    // "Done.".
    {"F1", {}, 100, 385, 0, "", QV_BANNER QV_DONE, CallCase::Stamped, "Wq Fq Ws Fs"},
    // The stamp in place: qv.exe is made durable before setup.qv is erased.
    {"F2", {}, 43, 385, 0, "", "", CallCase::Erased, "Fq Es", true},
    // No position recorded: the erasure needs no commit.
    {"F3", {}, 0, 385, 0, "", "", CallCase::Erased, "Es"},
    // A DOS without the commit call answers "invalid function": that is no
    // failure, its close writes the buffers.
    {"F4", {0x68, 0, kInvalidFunction}, 100, 385, 0, "", QV_BANNER QV_DONE, CallCase::Stamped,
     "Wq Fq! Ws Fs!"},
    {"F5", {0x68, 0, kInvalidFunction}, 43, 385, 0, "", "", CallCase::Erased, "Fq! Es", true},
    // A commit that fails ends the run with its code and location: setup.qv
    // stays when qv.exe could not be made durable before the erasure...
    {"F6", {0x68, 1, kWriteFault}, 43, 385, 160, "Runtime error 160 at 0001:0068.\r\n", "",
     CallCase::Unchanged, "Fq!", true},
    // ... also where DOS answers with a code of its own, which is passed on...
    {"F9", {0x68, 1, kAccessDenied}, 43, 385, 5, "Runtime error 005 at 0001:0068.\r\n", "",
     CallCase::Unchanged, "Fq!", true},
    // ... the record is not written when the stamp could not be...
    {"F7", {0x68, 1, kWriteFault}, 100, 385, 160, "Runtime error 160 at 0002:0038.\r\n",
     QV_BANNER, CallCase::StampOnly, "Wq Fq!"},
    // ... and "Done." is not shown when the record could not be.
    {"F8", {0x68, 2, kWriteFault}, 100, 385, 160, "Runtime error 160 at 0002:0058.\r\n",
     QV_BANNER, CallCase::Stamped, "Wq Fq Ws Fs!"},

    // Standard output or error handed over closed: no file of the program
    // takes its handle, the report goes nowhere, and the files end as in the
    // ordinary runs N1 (a read past the end of qv.exe) and N4 (a relocation).
    {"N1", {}, 1000, 385, 100, "Runtime error 100 at 0001:0060.\r\n", "", CallCase::Unchanged},
    {"N2", {}, 1000, 385, 100, "", "", CallCase::Unchanged, nullptr, false, kCloseOutput},
    {"N3", {}, 1000, 385, 100, "", "", CallCase::Unchanged, nullptr, false,
     kCloseOutput | kCloseError},
    {"N4", {}, 100, 385, 0, "", QV_BANNER QV_DONE, CallCase::Stamped},
    {"N5", {}, 100, 385, 0, "", QV_BANNER QV_DONE, CallCase::Stamped, nullptr, false, kCloseOutput},
    {"N6", {}, 100, 385, 0, "", QV_BANNER QV_DONE, CallCase::Stamped, nullptr, false, kCloseError},
    {"N7", {}, 1000, 385, 100, "Runtime error 100 at 0001:0060.\r\n", "", CallCase::Unchanged,
     nullptr, false, kCloseError},
};
// clang-format on

#undef QV_DONE
#undef QV_BANNER

Bytes CallCaseSetup(const CallCase& c, int32_t stampPos) {
  Bytes record = MakeSetupRecord(stampPos, "QV 1.11");
  record.resize(c.setupSize);
  return record;
}

Bytes CallCaseTarget(bool stamped) {
  Bytes out(300);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>('a' + i % 26);
  std::fill_n(out.begin() + 40, 3, '*');
  if (stamped) {
    const std::string stamp = "QV 1.11";
    std::copy(stamp.begin(), stamp.end(), out.begin() + 43);
  }
  return out;
}

const ScreenSetup kCallSetup = {0x03, 0x1E, 4, 0};

// A CPU older than the 386: the program must refuse to run there. Drive
// C:'s QVCPU.COM, in 8086 instructions (the test driver is compiled code
// for a 386), runs it on an installation that needs a relocation.
const char* const kCpuTypes[] = {"8086", "286", "386"};

Bytes CpuSetupRecord() { return MakeSetupRecord(100, "QV 1.11"); }

// What QVCPU.COM wrote to its dump file.
struct CpuProbe {
  int exitCode = -1;
  int exitKind = -1;
  int execError = -1;
  int otherCalls = -1;  // the program's DOS calls but character output and the exit call
  int vectors = 0;      // bits: 1Bh, 23h, 24h as before at the exit call; the call seen; 1Bh after
  std::vector<int> firstCalls;  // the functions of up to five of those calls
};

std::optional<CpuProbe> ParseCpuProbe(const Bytes& b) {
  if (b.size() != 16 || b[0] != 'Q' || b[1] != 'V' || b[2] != 'C' || b[3] != '1') {
    return std::nullopt;
  }
  CpuProbe p;
  p.exitCode = b[4];
  p.exitKind = b[5];
  p.execError = b[6] | b[7] << 8;
  p.otherCalls = b[8] | b[9] << 8;
  p.vectors = b[10];
  for (int i = 0; i < std::min(p.otherCalls, 5); ++i) p.firstCalls.push_back(b[11 + i]);
  return p;
}

struct CpuRun {
  std::optional<CpuProbe> probe;
  std::optional<std::string> standardOutput;
  std::optional<Bytes> setupAfter;
  Bytes targetAfter;
};

struct SessionResults {
  std::string error;  // why the sessions could not run, if they could not
  std::map<std::pair<size_t, size_t>, RunOutcome> runs;
  RunOutcome reportRun;
  std::map<std::string, RunOutcome> callRuns;
  std::map<std::string, std::pair<std::optional<Bytes>, Bytes>> callFilesAfter;
  RunOutcome breakRun;
  Bytes breakSetupAfter;
  Bytes breakTargetAfter;
  std::map<std::string, CpuRun> cpuRuns;
  std::vector<std::string> runAgain;  // runs made again after the emulator crashed
};

// The case table and the argument cases that DOS reads.
std::vector<Case> DosCases() {
  std::vector<Case> cases = LoadDefaultCases();
  for (Case& c : LoadArgumentCases("dos")) cases.push_back(std::move(c));
  return cases;
}

// A folder's files and subfolders as they were, to put back.
struct FolderCopy {
  struct Entry {
    std::string name;
    bool directory = false;
    mode_t mode = 0;
    Bytes bytes;
  };
  std::vector<Entry> entries;  // a folder before what is in it
};

void CopyFolder(const std::string& dir, const std::string& prefix, FolderCopy& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("cannot read " + dir);
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    FolderCopy::Entry entry{prefix + name, S_ISDIR(st.st_mode), st.st_mode & 07777, {}};
    if (S_ISREG(st.st_mode)) entry.bytes = ReadFileBytes(dir + "/" + name);
    out.entries.push_back(entry);
    if (entry.directory) CopyFolder(dir + "/" + name, entry.name + "/", out);
  }
}

void RemoveInside(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      RemoveInside(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

void PutBack(const std::string& dir, const FolderCopy& copy) {
  RemoveInside(dir);
  for (const FolderCopy::Entry& e : copy.entries) {
    const std::string path = dir + "/" + e.name;
    if (e.directory) {
      mkdir(path.c_str(), 0777);
    } else {
      WriteFileBytes(path, e.bytes);
    }
    chmod(path.c_str(), e.mode);
  }
}

// One run in a session: its batch lines, the folder it works in, and the
// name of its dump (\OUT\<out>.S) and standard output (\OUT\<out>.O).
struct Job {
  std::string label;  // how the summary names it
  std::string folder;
  std::string out;
  std::string lines;
  bool redirected = true;  // its standard output goes to \OUT\<out>.O
};

// DOSBox-X of the package sometimes crashes as a program ends after it
// wrote to a redirected standard output. A run that meets the crash is
// made again, in a new session, from the files it started from, and so is
// every run after it; a run that meets it kMaxCrashes times ends the tests.
constexpr int kMaxCrashes = 4;
// The crash, as the session script names it: an indirect call through a
// null pointer in DOS_CloseFile, called from DOS_Terminate.
bool IsKnownCrash(const std::string& log) {
  const size_t at = log.find("RuntimeError: null function or function signature mismatch");
  if (at == std::string::npos) return false;
  const size_t close = log.find("DOS_CloseFile", at);
  return close != std::string::npos && log.find("DOS_Terminate", close) != std::string::npos;
}

std::string RunJobs(DosDrive& drive, const std::vector<Job>& jobs, const std::string& cycles,
                    const std::string& cpuType, std::vector<std::string>* runAgain) {
  std::map<size_t, int> crashes;
  size_t next = 0;
  while (next < jobs.size()) {
    std::vector<FolderCopy> before(jobs.size() - next);
    std::vector<std::string> lines;
    for (size_t k = next; k < jobs.size(); ++k) {
      CopyFolder(jobs[k].folder, "", before[k - next]);
      lines.push_back(jobs[k].lines);
    }
    std::string log;
    const DosDrive::End end = drive.Run(lines, cycles, cpuType, &log);
    if (end == DosDrive::End::Finished) return "";
    if (end == DosDrive::End::Failed) {
      return std::string(EmulatorName()) + " did not finish a session:\n" + log;
    }
    // Only the known crash is met by running again; any other ends the tests.
    if (!IsKnownCrash(log)) {
      return std::string(EmulatorName()) + " crashed in a way not known:\n" + log;
    }
    // The first run that left no dump met the crash, or had not started.
    size_t victim = next;
    while (victim < jobs.size() && FindNoCase(drive.Out(), jobs[victim].out + ".S")) ++victim;
    if (victim == jobs.size()) return "";
    if (++crashes[victim] >= kMaxCrashes) {
      return std::string(EmulatorName()) + " crashed " + std::to_string(kMaxCrashes) +
             " times at " + jobs[victim].label + ":\n" + log;
    }
    PutBack(jobs[victim].folder, before[victim - next]);
    // The redirection makes the .O file as the run starts: without it the
    // crash came before the run, which is then no run made again.
    bool started = !jobs[victim].redirected;
    if (const auto so = FindNoCase(drive.Out(), jobs[victim].out + ".O")) {
      started = true;
      std::remove(so->c_str());
    }
    if (started) {
      std::printf("%s crashed at %s:\n%s\n", EmulatorName(), jobs[victim].label.c_str(),
                  log.c_str());
      runAgain->push_back(jobs[victim].label);
    }
    next = victim;
  }
  return "";
}

SessionResults RunAll() {
  SessionResults results;
  results.error = EmulatorUnavailable();
  if (!results.error.empty()) return results;
  try {
    const std::vector<Case> cases = DosCases();
    DosDrive drive;
    std::vector<std::string> folders;
    size_t rounds = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      folders.push_back(drive.CaseFolder(FolderName(i)));
      WriteFixture(cases[i], folders.back());
      DosDrive::OpenUp(cases[i], folders.back());
      rounds = std::max(rounds, cases[i].runs.size());
    }
    const std::string breakFolder = drive.CaseFolder("BRK");
    WriteFileBytes(breakFolder + "/setup.qv", BreakSetupRecord());
    WriteFileBytes(breakFolder + "/qv.exe", BreakTarget());
    chmod((breakFolder + "/setup.qv").c_str(), 0666);
    chmod((breakFolder + "/qv.exe").c_str(), 0666);
    for (const CallCase& c : kCallCases) {
      const std::string folder = drive.CaseFolder(c.name);
      WriteFileBytes(folder + "/setup.qv", CallCaseSetup(c, c.stampPos));
      WriteFileBytes(folder + "/qv.exe", CallCaseTarget(c.startStamped));
      chmod((folder + "/setup.qv").c_str(), 0666);
      chmod((folder + "/qv.exe").c_str(), 0666);
    }
    const std::string reportFolder = drive.CaseFolder("RPT");
    WriteFileBytes(reportFolder + "/setup.qv", ShortSetupFile());
    chmod((reportFolder + "/setup.qv").c_str(), 0666);

    for (size_t round = 0; round < rounds; ++round) {
      std::vector<Job> jobs;
      for (size_t i = 0; i < cases.size(); ++i) {
        if (round >= cases[i].runs.size()) continue;
        const std::string out = FolderName(i) + std::to_string(round);
        jobs.push_back({cases[i].name + " run " + std::to_string(round + 1), folders[i], out,
                        DriverLine(SetupFor(i, round), 0, FolderName(i), out, true, CallFault{}, 0,
                                   cases[i].runs[round].arguments)});
      }
      if (round == 0) {
        jobs.push_back({"the report on the console", reportFolder, "RPT",
                        DriverLine(kReportSetup, 0, "RPT", "RPT", false), false});
        for (const CallCase& c : kCallCases) {
          jobs.push_back(
              {std::string("call case ") + c.name, drive.Drive() + "/K/" + c.name, c.name,
               DriverLine(kCallSetup, 0, c.name, c.name, true, c.fault, c.closeHandles)});
        }
      }
      const std::string error = RunJobs(drive, jobs, "max", "", &results.runAgain);
      if (!error.empty()) {
        results.error = "round " + std::to_string(round + 1) + ": " + error;
        return results;
      }
      for (size_t i = 0; i < cases.size(); ++i) {
        if (round >= cases[i].runs.size()) continue;
        RunOutcome& outcome = results.runs[{i, round}];
        Collect(drive, FolderName(i) + std::to_string(round), outcome);
        outcome.fileDifferences = CompareFiles(cases[i], round, folders[i]);
      }
      if (round == 0) {
        Collect(drive, "RPT", results.reportRun);
        for (const CallCase& c : kCallCases) {
          Collect(drive, c.name, results.callRuns[c.name]);
          const std::string folder = drive.Drive() + "/K/" + c.name;
          std::optional<Bytes> setup;
          if (FindNoCase(folder, "setup.qv")) setup = ReadFileBytes(folder + "/setup.qv");
          results.callFilesAfter[c.name] = {setup, ReadFileBytes(folder + "/qv.exe")};
        }
      }
    }

    // The break has a session of its own, at a fixed emulated speed, so that
    // the dots up to the break fit the screen whatever the host's speed.
    const std::string error = RunJobs(drive,
                                      {{"the Ctrl-Break", breakFolder, "BRK",
                                        DriverLine(kBreakSetup, kBreakTicks, "BRK", "BRK")}},
                                      kBreakCycles, "", &results.runAgain);
    if (!error.empty()) {
      results.error = "the break session: " + error;
      return results;
    }
    Collect(drive, "BRK", results.breakRun);
    results.breakSetupAfter = ReadFileBytes(breakFolder + "/setup.qv");
    results.breakTargetAfter = ReadFileBytes(breakFolder + "/qv.exe");

    // Only DOSBox-X emulates CPUs older than the 386: a session for each.
    if (SelectedEmulator() == Emulator::DosboxX) {
      for (const char* cpu : kCpuTypes) {
        const std::string name = std::string("CPU") + cpu;
        const std::string folder = drive.CaseFolder(name);
        WriteFileBytes(folder + "/setup.qv", CpuSetupRecord());
        WriteFileBytes(folder + "/qv.exe", CallCaseTarget(false));
        chmod((folder + "/setup.qv").c_str(), 0666);
        chmod((folder + "/qv.exe").c_str(), 0666);
        const std::string lines =
            "cd \\K\\" + name + "\r\n\\QVCPU.COM \\OUT\\" + name + ".S > \\OUT\\" + name + ".O";
        const std::string cpuError =
            RunJobs(drive, {{"the run with cputype=" + std::string(cpu), folder, name, lines}},
                    "max", cpu, &results.runAgain);
        if (!cpuError.empty()) {
          results.error = std::string("the session on a ") + cpu + ": " + cpuError;
          return results;
        }
        CpuRun& run = results.cpuRuns[cpu];
        if (const auto dump = FindNoCase(drive.Out(), name + ".S")) {
          run.probe = ParseCpuProbe(ReadFileBytes(*dump));
        }
        if (const auto so = FindNoCase(drive.Out(), name + ".O")) {
          const Bytes bytes = ReadFileBytes(*so);
          run.standardOutput = std::string(bytes.begin(), bytes.end());
        }
        if (FindNoCase(folder, "setup.qv")) run.setupAfter = ReadFileBytes(folder + "/setup.qv");
        run.targetAfter = ReadFileBytes(folder + "/qv.exe");
      }
    }
  } catch (const std::exception& e) {
    results.error = e.what();
  }
  // The summary names every run made again after a crash of the emulator.
  std::printf("%s: %zu run(s) made again after a crash of the emulator%s", EmulatorName(),
              results.runAgain.size(), results.runAgain.empty() ? "\n" : ":\n");
  for (const std::string& label : results.runAgain) std::printf("  %s\n", label.c_str());
  return results;
}

// All rounds run once, at the first test that asks.
const SessionResults& Results() {
  static const SessionResults results = RunAll();
  return results;
}

// The program put back every vector it had taken before it ended: checked at
// its exit call, since DOS restores 23h and 24h itself right after.
void ExpectVectorsBack(const Dump& dump) {
  EXPECT_TRUE(dump.vectors & kExitCallSeen) << "the program did not end through INT 21h 4Ch";
  EXPECT_TRUE(dump.vectors & kVector1BAtExit) << "INT 1Bh not put back at the exit call";
  EXPECT_TRUE(dump.vectors & kVector23AtExit) << "INT 23h not put back at the exit call";
  EXPECT_TRUE(dump.vectors & kVector24AtExit) << "INT 24h not put back at the exit call";
  EXPECT_TRUE(dump.vectors & kVector1BAfter) << "INT 1Bh not put back";
}

// Compares the screen in `dump` with `stream` written onto the screen of `s`.
void ExpectScreen(const Dump& dump, const ScreenSetup& s, const std::string& stream) {
  ScreenGrid expected = StartGrid(s, 0);
  expected.Put(stream);
  // The same stream onto a screen of marks tells which cells the program
  // wrote, cleared or scrolled.
  ScreenGrid touched = StartGrid(s, '\x01');
  touched.Put(stream);

  const bool text = IsTextMode(s.mode);
  EXPECT_EQ(dump.mode, text ? static_cast<int>(s.mode) : 3) << "video mode after the run";
  EXPECT_EQ(dump.columns, kColumns);
  for (int r = 0; r < kRows; ++r) {
    EXPECT_EQ(Printable(dump.chars[r]), Printable(expected.rows[r])) << "screen row " << r;
  }
  EXPECT_EQ(dump.cursorRow, expected.row) << "cursor row";
  EXPECT_EQ(dump.cursorColumn, expected.column) << "cursor column";

  // A mode switch leaves attribute 07h under the cursor.
  const int programAttribute = text ? static_cast<int>(s.attribute & 0x7F) : 0x07;
  int wrong = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const bool byProgram = !text || touched.rows[r][c] != '\x01';
      const int want = byProgram ? programAttribute : static_cast<int>(s.attribute);
      if (dump.attrs[r][c] != want && wrong++ < 5) {
        ADD_FAILURE() << "attribute at row " << r << ", column " << c << ": " << std::hex
                      << dump.attrs[r][c] << " (expected " << want << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "cells in a wrong attribute";
}

// The program's writes, commits and erasures from the call log, in their
// order: "W", "F" or "E", the letter of the file (through the handle its
// open returned), "!" where the call failed.
std::string WritesCommitsErasures(const Dump& dump) {
  std::map<int, char> fileOf;
  std::string out;
  for (const LoggedCall& call : dump.calls) {
    if (call.function == 0x3D && !call.failed) fileOf[call.result] = call.letter;
    char kind = 0;
    char file = '?';
    if (call.function == 0x40) kind = 'W';
    if (call.function == 0x68) kind = 'F';
    if (call.function == 0x41) kind = 'E';
    if (kind == 0) continue;
    if (call.function == 0x41) {
      file = call.letter;
    } else if (fileOf.count(call.handle) != 0) {
      file = fileOf[call.handle];
    }
    if (!out.empty()) out += ' ';
    out += kind;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(file)));
    if (call.failed) out += '!';
  }
  return out;
}

class DosCaseTable : public testing::TestWithParam<std::pair<size_t, Case>> {};

TEST_P(DosCaseTable, Run) {
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const size_t index = GetParam().first;
  const Case& c = GetParam().second;
  SCOPED_TRACE(c.table + " line " + std::to_string(c.line));
  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    const RunExpectation& want = c.runs[r];
    const auto found = results.runs.find({index, r});
    ASSERT_NE(found, results.runs.end());
    const RunOutcome& got = found->second;
    ASSERT_TRUE(got.dump.has_value()) << "the driver left no dump";
    const Dump& dump = *got.dump;
    EXPECT_EQ(dump.execError, 0) << "EXEC of QVUPG.COM failed";
    EXPECT_EQ(dump.exitKind, 0) << "the program did not end through INT 21h 4Ch";
    EXPECT_EQ(dump.exitCode, want.exitCode);
    ASSERT_TRUE(got.standardOutput.has_value()) << "no redirected standard output";
    EXPECT_EQ(Printable(*got.standardOutput), Printable(want.standardOutput));
    ExpectScreen(dump, SetupFor(index, r), want.screen);
    ExpectVectorsBack(dump);
    EXPECT_EQ(dump.keysLeft, 2) << "the program must not read the keyboard";
    for (const std::string& difference : got.fileDifferences) ADD_FAILURE() << difference;
  }
}

std::vector<std::pair<size_t, Case>> IndexedCases() {
  std::vector<std::pair<size_t, Case>> out;
  const std::vector<Case> cases = DosCases();
  for (size_t i = 0; i < cases.size(); ++i) out.emplace_back(i, cases[i]);
  return out;
}

std::string CaseName(const testing::TestParamInfo<std::pair<size_t, Case>>& info) {
  return info.param.second.name;
}

INSTANTIATE_TEST_SUITE_P(Dos, DosCaseTable, testing::ValuesIn(IndexedCases()), CaseName);

TEST(DosReport, WithoutRedirectionTheReportAppearsAtTheCursor) {
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const RunOutcome& got = results.reportRun;
  ASSERT_TRUE(got.dump.has_value()) << "the driver left no dump";
  EXPECT_EQ(got.dump->exitCode, 100);
  ExpectScreen(*got.dump, kReportSetup, "Runtime error 100 at 0001:0010.\r\n");
  ExpectVectorsBack(*got.dump);
}

TEST(DosAtACall, CriticalErrorsGive150PlusNAndBreaksEndWith255) {
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  for (const CallCase& c : kCallCases) {
    SCOPED_TRACE(c.name);
    const RunOutcome& got = results.callRuns.at(c.name);
    ASSERT_TRUE(got.dump.has_value()) << "the driver left no dump";
    const Dump& dump = *got.dump;
    if (c.fault.number == kBreak) {
      EXPECT_TRUE(dump.breakFired) << "the driver never issued INT 1Bh";
      EXPECT_EQ(dump.keysLeft, 0) << "waiting keystrokes must be discarded after a break";
    } else if (c.fault.number == kDosCtrlC) {
      EXPECT_TRUE(dump.breakFired) << "the driver never issued INT 23h";
    } else {
      const bool critical = c.fault.function != 0 && c.fault.number <= 31;
      EXPECT_EQ(dump.criticalAnswer, critical ? 3 : 0xFF)
          << "the INT 24h handler must answer \"fail\", and only when asked";
      EXPECT_EQ(dump.keysLeft, 2) << "the program must not read the keyboard";
    }
    EXPECT_EQ(dump.exitKind, 0);
    EXPECT_EQ(dump.exitCode, c.exitCode);
    ASSERT_TRUE(got.standardOutput.has_value());
    EXPECT_EQ(Printable(*got.standardOutput), Printable(c.standardOutput));
    ExpectScreen(dump, kCallSetup, c.screen);
    ExpectVectorsBack(dump);
    const auto& [setup, target] = results.callFilesAfter.at(c.name);
    if (c.after == CallCase::Erased) {
      EXPECT_FALSE(setup.has_value()) << "setup.qv should be erased";
    } else {
      ASSERT_TRUE(setup.has_value()) << "setup.qv is gone";
      const int32_t pos = c.after == CallCase::Stamped ? 43 : c.stampPos;
      EXPECT_EQ(FirstDifference(CallCaseSetup(c, pos), *setup), "");
    }
    const bool stamped =
        c.startStamped || c.after == CallCase::Stamped || c.after == CallCase::StampOnly;
    EXPECT_EQ(FirstDifference(CallCaseTarget(stamped), target), "");
    EXPECT_LE(dump.callCount, static_cast<int>(kLoggedCalls)) << "more file calls than logged";
    if (c.fileCalls != nullptr) {
      EXPECT_EQ(WritesCommitsErasures(dump), c.fileCalls);
    }
  }
}

TEST(DosBreak, CtrlBreakDuringTheScanEndsWith255AndChangesNothing) {
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const RunOutcome& got = results.breakRun;
  ASSERT_TRUE(got.dump.has_value()) << "the driver left no dump";
  const Dump& dump = *got.dump;
  ASSERT_TRUE(dump.breakFired) << "the driver never issued INT 1Bh";
  EXPECT_EQ(dump.execError, 0);
  EXPECT_EQ(dump.exitKind, 0);
  EXPECT_EQ(dump.exitCode, 255);
  ASSERT_TRUE(got.standardOutput.has_value());
  EXPECT_EQ(Printable(*got.standardOutput), "") << "no run-time error report after a break";

  // The break lands at a dot: the banner, the dots so far, "^C" and a line
  // end. How many dots depends on the speed of the emulation; fewer than a
  // whole scan gives show that the scan was cut short.
  const std::string banner = "\f\r\nUpgrading from version 1.1 to version 1.11...";
  const size_t bannerDots = static_cast<size_t>(std::count(banner.begin(), banner.end(), '.'));
  size_t dots = 0;
  for (const std::string& row : dump.chars) {
    dots += static_cast<size_t>(std::count(row.begin(), row.end(), '.'));
  }
  ASSERT_GE(dots, bannerDots);
  dots -= bannerDots;
  EXPECT_LT(dots, kBreakTargetSize / 201) << "the scan was not interrupted";
  ExpectScreen(dump, kBreakSetup, banner + std::string(dots, '.') + "^C\r\n");

  ExpectVectorsBack(dump);
  EXPECT_EQ(dump.keysLeft, 0) << "waiting keystrokes must be discarded after a break";
  EXPECT_EQ(FirstDifference(BreakSetupRecord(), results.breakSetupAfter), "");
  EXPECT_EQ(FirstDifference(BreakTarget(), results.breakTargetAfter), "");
}

// On a CPU older than the 386 the program writes one line to standard
// output and ends with 1, before it opens a file or takes a vector: QVCPU
// counts no DOS call of the program's but its character output and its
// exit. DOSBox-X's 8086 reads FLAGS bits 12 to 15 back clear after they
// were cleared (a real 8086 reads them set), so there the 8086 is refused
// by the test that tells a 286.
TEST(DosCpu, BeforeThe386TheProgramRefusesAndTouchesNothing) {
  if (SelectedEmulator() != Emulator::DosboxX) {
    GTEST_SKIP() << "DOSBox emulates no CPU older than the 386; DOSBox-X does";
  }
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  for (const char* cpu : {"8086", "286"}) {
    SCOPED_TRACE(std::string("cputype=") + cpu);
    const CpuRun& run = results.cpuRuns.at(cpu);
    ASSERT_TRUE(run.probe.has_value()) << "QVCPU left no dump";
    const CpuProbe& p = *run.probe;
    EXPECT_EQ(p.execError, 0) << "EXEC of QVUPG.COM failed";
    EXPECT_EQ(p.exitKind, 0) << "the program did not end through INT 21h 4Ch";
    EXPECT_EQ(p.exitCode, 1);
    ASSERT_TRUE(run.standardOutput.has_value());
    EXPECT_EQ(Printable(*run.standardOutput), Printable("QVUPG needs a 386 or later.\r\n"));
    EXPECT_EQ(p.otherCalls, 0) << "DOS calls beyond the message and the exit, the first: "
                               << testing::PrintToString(p.firstCalls);
    EXPECT_EQ(p.vectors, 0x1F) << "vectors taken, or no exit call (bits " << p.vectors << ")";
    ASSERT_TRUE(run.setupAfter.has_value()) << "setup.qv is gone";
    EXPECT_EQ(FirstDifference(CpuSetupRecord(), *run.setupAfter), "");
    EXPECT_EQ(FirstDifference(CallCaseTarget(false), run.targetAfter), "");
  }
}

TEST(DosCpu, OnA386TheProgramRunsAsEver) {
  if (SelectedEmulator() != Emulator::DosboxX) {
    GTEST_SKIP() << "only the DOSBox-X sessions choose the CPU";
  }
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const CpuRun& run = results.cpuRuns.at("386");
  ASSERT_TRUE(run.probe.has_value()) << "QVCPU left no dump";
  EXPECT_EQ(run.probe->execError, 0);
  EXPECT_EQ(run.probe->exitKind, 0);
  EXPECT_EQ(run.probe->exitCode, 0);
  EXPECT_GT(run.probe->otherCalls, 0);
  EXPECT_EQ(run.probe->vectors, 0x1F) << "bits " << run.probe->vectors;
  ASSERT_TRUE(run.standardOutput.has_value());
  EXPECT_EQ(*run.standardOutput, "");
  ASSERT_TRUE(run.setupAfter.has_value()) << "setup.qv is gone";
  EXPECT_EQ(FirstDifference(MakeSetupRecord(43, "QV 1.11"), *run.setupAfter), "");
  EXPECT_EQ(FirstDifference(CallCaseTarget(true), run.targetAfter), "");
}

}  // namespace
}  // namespace qvtest

// The case table against QVUPG.COM inside DOSBox.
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
// would open it for writing all the same.
#include <dirent.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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
};

constexpr size_t kDumpHeader = 16;

// The bits of Dump::vectors.
constexpr int kVector1BAfter = 1;   // INT 1Bh as before, after the run
constexpr int kVector1BAtExit = 2;  // INT 1Bh as before, at the program's exit call
constexpr int kVector23AtExit = 4;  // INT 23h the same
constexpr int kVector24AtExit = 8;  // INT 24h the same
constexpr int kExitCallSeen = 16;   // the program ended through INT 21h 4Ch

constexpr int kRows = ScreenGrid::kRows;
constexpr int kColumns = ScreenGrid::kColumns;

std::optional<Dump> ParseDump(const Bytes& bytes) {
  if (bytes.size() != kDumpHeader + kRows * kColumns * 2) return std::nullopt;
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
  }

  std::string Drive() const { return root_.path() + "/C"; }
  std::string Out() const { return Drive() + "/OUT"; }

  // A new folder K\<name> for a case; returns its host path.
  std::string CaseFolder(const std::string& name) {
    const std::string path = Drive() + "/K/" + name;
    MakeDirectory(path);
    return path;
  }

  // Runs `lines` as C:\RUN.BAT in one DOSBox session. False, with the log
  // in `log`, when DOSBox did not end by itself.
  bool Run(const std::vector<std::string>& lines, const std::string& cycles, std::string* log) {
    std::string batch = "@echo off\r\n";
    for (const std::string& l : lines) batch += l + "\r\n";
    WriteFileBytes(Drive() + "/RUN.BAT", Bytes(batch.begin(), batch.end()));
    const std::string config = root_.path() + "/dosbox.conf";
    const std::string text =
        "[sdl]\nfullscreen=false\n"
        "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
        "[cpu]\ncore=auto\ncycles=" +
        cycles +
        "\n"
        "[mixer]\nnosound=true\n"
        "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
        "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[midi]\nmpu401=none\n"
        "[dos]\nkeyboardlayout=none\n"
        "[autoexec]\nmount c \"" +
        Drive() + "\"\nc:\ncall \\RUN.BAT\nexit\n";
    WriteFileBytes(config, Bytes(text.begin(), text.end()));

    ProcessOptions options;
    options.argv = {QV_DOSBOX, "-conf", config};
    options.directory = root_.path();
    options.unprivileged = IsRoot();
    options.timeoutSeconds = 120;
    options.environment = {"HOME=" + root_.path() + "/home", "SDL_VIDEODRIVER=dummy",
                           "SDL_AUDIODRIVER=dummy"};
    const ProcessResult result = RunProcess(options);
    *log = result.standardOutput + result.standardError;
    return !result.timedOut && result.exitCode == 0;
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

// The batch lines of one run: into the case's folder, then the driver, which
// passes `arguments` on to the program. With `redirect`, the program's
// standard output goes to \OUT\<out>.O.
std::string DriverLine(const ScreenSetup& s, unsigned ticks, const std::string& folder,
                       const std::string& out, bool redirect = true,
                       const CallFault& fault = CallFault{},
                       const std::vector<std::string>& arguments = {}) {
  char line[200];
  std::snprintf(line, sizeof line,
                "cd \\K\\%s\r\n\\QVDRIVER.COM %x %x %d %d %u %x %u %u \\OUT\\%s.S \\QVUPG.COM",
                folder.c_str(), s.mode, s.attribute, s.row, s.column, ticks, fault.function,
                fault.nth, fault.number, out.c_str());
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
// step of the run that no timer tick could hit. Each run starts from a
// setup file of `setupSize` bytes recording `stampPos` and a target of 300
// letters with "***" at 40.
struct CallCase {
  const char* name;
  CallFault fault;
  int32_t stampPos;
  size_t setupSize;
  int exitCode;
  const char* standardOutput;
  const char* screen;
  enum { Unchanged, Erased, Stamped } after;  // Stamped: the stamp behind the tag at 43
};

constexpr unsigned kBreak = 0xFF;     // the fault number that stands for a Ctrl-Break
constexpr unsigned kDosCtrlC = 0xFE;  // and the one for DOS's Ctrl-C (INT 23h)

#define QV_BANNER "\f\r\nUpgrading from version 1.1 to version 1.11..."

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
};
// clang-format on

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

struct SessionResults {
  std::string error;  // why the sessions could not run, if they could not
  std::map<std::pair<size_t, size_t>, RunOutcome> runs;
  RunOutcome reportRun;
  std::map<std::string, RunOutcome> callRuns;
  std::map<std::string, std::pair<std::optional<Bytes>, Bytes>> callFilesAfter;
  RunOutcome breakRun;
  Bytes breakSetupAfter;
  Bytes breakTargetAfter;
};

// The case table and the argument cases that DOS reads.
std::vector<Case> DosCases() {
  std::vector<Case> cases = LoadDefaultCases();
  for (Case& c : LoadArgumentCases("dos")) cases.push_back(std::move(c));
  return cases;
}

SessionResults RunAll() {
  SessionResults results;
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
      WriteFileBytes(folder + "/qv.exe", CallCaseTarget(false));
      chmod((folder + "/setup.qv").c_str(), 0666);
      chmod((folder + "/qv.exe").c_str(), 0666);
    }
    const std::string reportFolder = drive.CaseFolder("RPT");
    WriteFileBytes(reportFolder + "/setup.qv", ShortSetupFile());
    chmod((reportFolder + "/setup.qv").c_str(), 0666);

    for (size_t round = 0; round < rounds; ++round) {
      std::vector<std::string> lines;
      for (size_t i = 0; i < cases.size(); ++i) {
        if (round >= cases[i].runs.size()) continue;
        lines.push_back(DriverLine(SetupFor(i, round), 0, FolderName(i),
                                   FolderName(i) + std::to_string(round), true, CallFault{},
                                   cases[i].runs[round].arguments));
      }
      if (round == 0) {
        lines.push_back(DriverLine(kReportSetup, 0, "RPT", "RPT", false));
        for (const CallCase& c : kCallCases) {
          lines.push_back(DriverLine(kCallSetup, 0, c.name, c.name, true, c.fault));
        }
      }
      std::string log;
      if (!drive.Run(lines, "max", &log)) {
        results.error = "DOSBox did not finish round " + std::to_string(round + 1) + ":\n" + log;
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
    std::string log;
    if (!drive.Run({DriverLine(kBreakSetup, kBreakTicks, "BRK", "BRK")}, kBreakCycles, &log)) {
      results.error = "DOSBox did not finish the break session:\n" + log;
      return results;
    }
    Collect(drive, "BRK", results.breakRun);
    results.breakSetupAfter = ReadFileBytes(breakFolder + "/setup.qv");
    results.breakTargetAfter = ReadFileBytes(breakFolder + "/qv.exe");
  } catch (const std::exception& e) {
    results.error = e.what();
  }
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

class DosCaseTable : public testing::TestWithParam<std::pair<size_t, Case>> {};

TEST_P(DosCaseTable, Run) {
  const SessionResults& results = Results();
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
  ASSERT_EQ(results.error, "");
  const RunOutcome& got = results.reportRun;
  ASSERT_TRUE(got.dump.has_value()) << "the driver left no dump";
  EXPECT_EQ(got.dump->exitCode, 100);
  ExpectScreen(*got.dump, kReportSetup, "Runtime error 100 at 0001:0010.\r\n");
  ExpectVectorsBack(*got.dump);
}

TEST(DosAtACall, CriticalErrorsGive150PlusNAndBreaksEndWith255) {
  const SessionResults& results = Results();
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
      EXPECT_EQ(dump.criticalAnswer, 3) << "the INT 24h handler must answer \"fail\"";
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
    EXPECT_EQ(FirstDifference(CallCaseTarget(c.after == CallCase::Stamped), target), "");
  }
}

TEST(DosBreak, CtrlBreakDuringTheScanEndsWith255AndChangesNothing) {
  const SessionResults& results = Results();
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

}  // namespace
}  // namespace qvtest

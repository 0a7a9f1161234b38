// The case table against QVUPG.COM inside DOSBox, or inside DOSBox-X when
// QV_DOS_EMULATOR is "dosbox-x" (then also the runs on CPUs older than the
// 386); dos_session.h runs the sessions and reads the driver's dumps.
//
// Every case gets a folder of its own on the emulator's drive C:. The first
// round runs every case's first run in one session, the second round every
// second run, and so on; the files are compared after each round, so after
// each run. The same sessions make the DOS-only runs of DosOnlyRuns(): the
// report on the console, faults and breaks at a chosen DOS call, standard
// handles handed over closed, the order of writes, commits and erasures;
// the Ctrl-Break during a long scan has a session of its own.
//
// The screen is checked from video memory: the characters against the run's
// expected screen stream, rendered as DOS shows it onto the screen the driver
// prepared; every cell the program wrote, cleared or scrolled in the
// attribute found under the cursor at start with the blink bit cleared, and
// every other cell as the driver left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "../harness/case_table.h"
#include "../harness/pipe_runner.h"
#include "../harness/program_texts.h"
#include "../memory/reference_run.h"
#include "dos_session.h"

namespace qvtest {
namespace {

using reference::Step;

constexpr int kRows = ScreenGrid::kRows;
constexpr int kColumns = ScreenGrid::kColumns;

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

std::string FolderName(size_t index) {
  // Folder and file names stay within DOS's eight characters.
  if (index >= 999) throw std::runtime_error("more cases than C001 to C999 can name");
  char name[24];
  std::snprintf(name, sizeof name, "C%03zu", index + 1);
  return name;
}

// The installations of the DOS-only runs: a setup file recording a position,
// and a target of 300 letters with "***" at 40 (the stamp behind it, where it
// starts stamped) or without a tag, or of 2 MiB with the tag at the very end,
// or none.
enum class Target { None, Tag40, Tag40Stamped, Untagged, TwoMiBTagAtEnd };
// What a DOS-only run leaves: Stamped, the stamp behind the tag at 43 and the
// record pointing at it; StampOnly, the stamp there, the record as it was.
enum class Left { Unchanged, Erased, Stamped, StampOnly };

constexpr size_t kLongTargetSize = 2u << 20;

constexpr unsigned kBreak = 0xFF;            // the fault number that stands for a Ctrl-Break
constexpr unsigned kDosCtrlC = 0xFE;         // and the one for DOS's Ctrl-C (INT 23h)
constexpr unsigned kInvalidFunction = 0xFD;  // every call answered "invalid function"
constexpr unsigned kAccessDenied = 0xFC;     // the call answered "access denied"
constexpr unsigned kCtrlCTyped = 0xFB;       // a Ctrl-C typed, seen by DOS at its next check
constexpr unsigned kFailNotAllowed = 0x80;   // plus n: critical error n, "fail" not allowed
constexpr unsigned kWriteFault = 10;         // the critical-error number of a write fault

// A run that only DOS makes. The driver's INT 21h hook acts at one chosen
// DOS call (`fault`): a critical error through the program's INT 24h handler
// (DOSBox never raises INT 24h), or a Ctrl-Break just before the call, which
// puts the break at a step of the run that no timer tick could hit; or an
// answer of "invalid function" to every commit, as from a DOS older than
// 3.3. Some runs get standard output or error closed by the driver
// (`closeHandles`). Where `fileCalls` is given, the program's writes (W),
// commits (F) and erasures (E) must come in that order, each followed by the
// letter of its file (q qv.exe, s setup.qv) and "!" where it failed. The
// driver issues INT 1Bh `ticks` timer ticks after the program has put its
// handler in, where that is not 0; such a run has a session of its own at
// `cycles`, and the screen shows the dots read up to the break.
//
// A fault at a step of the run names the step: the call it hits is the one
// the step makes, counted along the reference run of the installation
// (FaultOf()). A fault at every call of a function gives the function.
struct Fault {
  Fault() = default;
  Fault(unsigned function, unsigned nth, unsigned number) : call{function, nth, number} {}
  Fault(Step at, unsigned number) : step(at) { call.number = number; }
  std::optional<Step> step;
  CallFault call;
};

struct DosOnlyRun {
  const char* name;  // also its folder: at most eight characters
  Fault fault;
  int32_t stampPos;
  size_t setupSize;
  Target target;
  int exitCode;
  std::string standardOutput;
  std::string screen;
  Left left;
  const char* fileCalls = nullptr;
  unsigned closeHandles = 0;
  ScreenSetup start = {0x03, 0x1E, 4, 0};
  bool redirected = true;  // standard output to a file: else the console
  unsigned ticks = 0;
  const char* cycles = "max";
  std::vector<std::string> arguments = {};  // the program's, behind its name
};

void PrintTo(const DosOnlyRun& run, std::ostream* os) { *os << run.name; }

const std::vector<DosOnlyRun>& DosOnlyRuns() {
  const std::string banner = BannerStream();
  const std::string done = DoneStream();
  // clang-format off
  static const std::vector<DosOnlyRun> runs = {
    // The stamp write to a write-protected disk: 150 + 0.
    {"E1", {Step::WriteStamp, 0}, 100, 385, Target::Tag40, 150, RunErrorReport(150, At::WriteStamp), banner,
     Left::Unchanged},
    // The read of the record from a drive that is not ready: 150 + 2.
    {"E2", {Step::ReadSetupRecord, 2}, 100, 385, Target::Tag40, 152, RunErrorReport(152, At::ReadSetupRecord), "",
     Left::Unchanged},
    // The erase of a setup file that records no position: a general failure.
    {"E3", {Step::EraseSetupNoStamp, 12}, 0, 385, Target::Tag40, 162, RunErrorReport(162, At::EraseSetupNoStamp), "",
     Left::Unchanged},
    // The probed open inside the presence test: a critical error is no
    // "file not found", so the file counts as there, and the run goes on.
    {"E4", {Step::ProbeOpen, 2}, 0, 385, Target::Tag40, 0, "", "", Left::Erased},
    // A write fault where DOS does not allow "fail": the handler makes the
    // call fail all the same, with 150 + n, rather than let DOS end the
    // program.
    {"E5", {Step::WriteStamp, kFailNotAllowed + kWriteFault}, 100, 385, Target::Tag40, 160,
     RunErrorReport(160, At::WriteStamp), banner, Left::Unchanged},
    {"E6", {Step::ReadSetupRecord, kFailNotAllowed + 2}, 100, 385, Target::Tag40, 152,
     RunErrorReport(152, At::ReadSetupRecord), "", Left::Unchanged},
    // A Ctrl-C typed early in a run that ends with a report: DOS sees it
    // waiting only at a call that looks for one, and the report must be no
    // such call, since the parent's handler is back by then.
    {"CTC", {0x3D, 1, kCtrlCTyped}, 1000, 385, Target::Tag40, 100,
     RunErrorReport(100, At::ReadOldStamp), "", Left::Unchanged},
    // A break before the read of a setup file too short: no report, 255.
    {"B1", {Step::ReadSetupRecord, kBreak}, 100, 128, Target::Tag40, 255, "", BreakStream(), Left::Unchanged},
    // A break before the erase of a setup file that records no position: the
    // erase is done all the same, then the exit sequence finds the break.
    {"B2", {Step::EraseSetupNoStamp, kBreak}, 0, 385, Target::Tag40, 255, "", BreakStream(), Left::Erased},
    // A break before the close of the target: both files are written, the
    // line end before "Done." finds the break.
    {"B3", {Step::CloseTarget, kBreak}, 100, 385, Target::Tag40, 255, "", banner + "\r\n" + BreakStream(),
     Left::Stamped},
    // DOS's Ctrl-C at the erase: the erase is done, the exit sequence ends
    // the run with 255 and writes no "^C" (DOS has echoed it already).
    {"C1", {Step::EraseSetupNoStamp, kDosCtrlC}, 0, 385, Target::Tag40, 255, "", "", Left::Erased},

    // The order of the writes, commits and erasures. A relocation: the stamp
    // is made durable before the record is written, the record before
    // "Done.".
    {"F1", {}, 100, 385, Target::Tag40, 0, "", banner + done, Left::Stamped, "Wq Fq Ws Fs"},
    // The stamp in place: qv.exe is made durable before setup.qv is erased.
    {"F2", {}, 43, 385, Target::Tag40Stamped, 0, "", "", Left::Erased, "Fq Es"},
    // No position recorded: the erasure needs no commit.
    {"F3", {}, 0, 385, Target::Tag40, 0, "", "", Left::Erased, "Es"},
    // A DOS without the commit call answers "invalid function": that is no
    // failure, its close writes the buffers.
    {"F4", {0x68, 0, kInvalidFunction}, 100, 385, Target::Tag40, 0, "", banner + done, Left::Stamped,
     "Wq Fq! Ws Fs!"},
    {"F5", {0x68, 0, kInvalidFunction}, 43, 385, Target::Tag40Stamped, 0, "", "", Left::Erased,
     "Fq! Es"},
    // A commit that fails ends the run with its code and location: setup.qv
    // stays when qv.exe could not be made durable before the erasure...
    {"F6", {Step::CommitTargetUpgraded, kWriteFault}, 43, 385, Target::Tag40Stamped, 160,
     RunErrorReport(160, At::CommitTargetUpgraded), "", Left::Unchanged, "Fq!"},
    // ... also where DOS answers with a code of its own, which is passed on...
    {"F9", {Step::CommitTargetUpgraded, kAccessDenied}, 43, 385, Target::Tag40Stamped, 5,
     RunErrorReport(5, At::CommitTargetUpgraded), "", Left::Unchanged, "Fq!"},
    // ... the record is not written when the stamp could not be...
    {"F7", {Step::CommitStamp, kWriteFault}, 100, 385, Target::Tag40, 160,
     RunErrorReport(160, At::CommitStamp), banner, Left::StampOnly, "Wq Fq!"},
    // ... and "Done." is not shown when the record could not be.
    {"F8", {Step::CommitSetupRecord, kWriteFault}, 100, 385, Target::Tag40, 160,
     RunErrorReport(160, At::CommitSetupRecord), banner, Left::Stamped, "Wq Fq Ws Fs!"},

    // Standard output or error handed over closed: no file of the program
    // takes its handle, the report goes nowhere, and the files end as in the
    // ordinary runs N1 (a read past the end of qv.exe) and N4 (a relocation).
    {"N1", {}, 1000, 385, Target::Tag40, 100, RunErrorReport(100, At::ReadOldStamp), "",
     Left::Unchanged},
    {"N2", {}, 1000, 385, Target::Tag40, 100, "", "", Left::Unchanged, nullptr, kCloseOutput},
    {"N3", {}, 1000, 385, Target::Tag40, 100, "", "", Left::Unchanged, nullptr,
     kCloseOutput | kCloseError},
    {"N4", {}, 100, 385, Target::Tag40, 0, "", banner + done, Left::Stamped},
    {"N5", {}, 100, 385, Target::Tag40, 0, "", banner + done, Left::Stamped, nullptr, kCloseOutput},
    {"N6", {}, 100, 385, Target::Tag40, 0, "", banner + done, Left::Stamped, nullptr, kCloseError},
    {"N7", {}, 1000, 385, Target::Tag40, 100, RunErrorReport(100, At::ReadOldStamp), "",
     Left::Unchanged, nullptr, kCloseError},

    // A check whose standard output cannot take its line (a write fault at
    // the program's first write, the line's): the line goes to standard
    // error, the console, behind what the failure was, and the check ends
    // with the write's I/O result, not with its answer. Its writes go to the
    // standard handles (?) alone: the failed one, then the line's pieces on
    // standard error (128 bytes at most each) and its line end.
    {"NW", {0x40, 1, kWriteFault}, 100, 385, Target::Tag40, 160, "",
     "QVUPG: standard output cannot take the check's line (I/O result 160): relocate the 7 "
     "bytes at 100 in qv.exe are not the stamp \"QV 1.11\"; the first tag \"***\" ends at 43: "
     "a run writes the stamp there and records 43 in setup.qv\r\n",
     Left::Unchanged, "W?! W? W? W? W?", 0, {0x03, 0x1E, 4, 0}, true, 0, "max", {"/N"}},

    // Standard output the console: the report of a setup file too short goes
    // through DOS to the screen, at the cursor the program left. The cursor
    // is placed so that the report wraps at the right edge. DOS's console
    // output keeps each cell's attribute, which here is the program's too
    // (the blink bit is clear).
    {"RPT", {}, 100, 128, Target::None, 100, "", RunErrorReport(100, At::ReadSetupRecord),
     Left::Unchanged, nullptr, 0, {0x03, 0x1E, 10, 60}, false},

    // A Ctrl-Break during a scan of 2 MiB, the tag at the very end, so that a
    // missed break would write the stamp and the record. The driver issues
    // INT 1Bh two timer ticks after the program has put its handler in; the
    // scan takes many more. The emulated speed is low enough that the dots
    // up to the break (about 1,060 of them; 1,874 fit behind the banner) do
    // not scroll the screen.
    {"BRK", {}, 100, 385, Target::TwoMiBTagAtEnd, 255, "", banner, Left::Unchanged, nullptr, 0,
     {0x03, 0x9E, 20, 10}, true, 2, "fixed 200"},
  };
  // clang-format on
  return runs;
}

Bytes TargetBytes(Target target) {
  Bytes out;
  switch (target) {
    case Target::None:
      break;
    case Target::Tag40:
    case Target::Tag40Stamped:
      out = Letters(300);
      Poke(out, 40, {'*', '*', '*'});
      if (target == Target::Tag40Stamped) {
        Poke(out, 43, Bytes(kReferenceStamp, kReferenceStamp + kStampLength));
      }
      break;
    case Target::Untagged:
      out = Letters(300);
      break;
    case Target::TwoMiBTagAtEnd:
      out = Letters(kLongTargetSize);
      std::fill_n(out.end() - 3, 3, '*');
      break;
  }
  return out;
}

// What a run that leaves `left` leaves, as a run of a case expects it.
RunExpectation Leaving(Left left) {
  RunExpectation want;
  if (left == Left::Erased) want.setupAfter = RunExpectation::SetupAfter::Erased;
  if (left == Left::Stamped) {
    want.setupAfter = RunExpectation::SetupAfter::StampPos;
    want.stampPos = 43;
  }
  if (left == Left::Stamped || left == Left::StampOnly) {
    want.targetStamped = true;
    want.stampOffset = 43;
    want.stampBytes = Bytes(kReferenceStamp, kReferenceStamp + kStampLength);
  }
  return want;
}

// The run as a case of the table: its installation, and what it leaves.
Case AsCase(const DosOnlyRun& run) {
  Case c;
  c.name = run.name;
  c.table = "the DOS-only runs";
  c.setup.kind = FileFixture::Kind::File;
  c.setup.name = "setup.qv";
  c.setup.bytes = MakeSetupRecord(run.stampPos, kReferenceStamp);
  c.setup.bytes.resize(run.setupSize);
  c.target.name = "qv.exe";
  if (run.target != Target::None) {
    c.target.kind = FileFixture::Kind::File;
    c.target.bytes = TargetBytes(run.target);
  }
  RunExpectation want = Leaving(run.left);
  want.exitCode = run.exitCode;
  want.standardOutput = run.standardOutput;
  want.screen = run.screen;
  c.runs = {want};
  return c;
}

// The INT 21h function by which the DOS backend makes a platform operation
// on a file, one call of it: 3Dh an open (probed or not), 3Fh a read of
// records or of a chunk, 40h a write, 68h a commit, 3Eh a close, 41h an
// erasure. A seek and the end-of-file test (three calls of 42h) make no
// call of these; 0 for them.
unsigned DosFunctionOf(memory::Op op) {
  switch (op) {
    case memory::Op::Open:
      return 0x3D;
    case memory::Op::ReadRecords:
    case memory::Op::ReadChunk:
      return 0x3F;
    case memory::Op::WriteRecords:
      return 0x40;
    case memory::Op::Commit:
      return 0x68;
    case memory::Op::Close:
      return 0x3E;
    case memory::Op::Erase:
      return 0x41;
    default:
      return 0;
  }
}

// The driver's fault for the run: where it names a step, that step's call of
// its function, counted along the reference run of the run's installation.
// The scan's reads come a chunk at a time, not a step each: a read counted
// behind them would be a guess, and is refused like a step the run does not
// take.
CallFault FaultOf(const DosOnlyRun& run) {
  if (!run.fault.step) return run.fault.call;
  const Step step = *run.fault.step;
  const Case c = AsCase(run);
  memory::Directory files;
  memory::Put(files, memory::File{reference::kSetupName, c.setup.bytes, false, false});
  if (run.target != Target::None) {
    memory::Put(files, memory::File{reference::kTargetName, c.target.bytes, false, false});
  }
  const reference::Expected expected = reference::Run(files);
  CallFault fault = run.fault.call;
  fault.function = DosFunctionOf(reference::InfoOf(step).op);
  if (fault.function == 0) {
    throw std::logic_error(std::string(run.name) + ": no DOS call to fail at its step");
  }
  unsigned earlier = 0;
  for (const Step taken : expected.steps) {
    if (taken == step) {
      fault.nth = earlier + 1;
      return fault;
    }
    if (reference::IsScanStep(taken) && fault.function == 0x3F) {
      throw std::logic_error(std::string(run.name) + ": a read behind the scan's chunks");
    }
    if (DosFunctionOf(reference::InfoOf(taken).op) == fault.function) ++earlier;
  }
  throw std::logic_error(std::string(run.name) + ": the run takes no step " +
                         reference::StepName(step));
}

// A break the driver issues: INT 1Bh at a call or a timer tick, or DOS's
// Ctrl-C (INT 23h) at a call.
enum class Stop { None, CtrlBreak, DosCtrlC };

Stop StopOf(const DosOnlyRun& run) {
  if (run.ticks != 0 || run.fault.call.number == kBreak) return Stop::CtrlBreak;
  if (run.fault.call.number == kDosCtrlC) return Stop::DosCtrlC;
  return Stop::None;
}

// A CPU older than the 386: the program must refuse to run there. Drive
// C:'s QVCPU.COM, in 8086 instructions (the test driver is compiled code
// for a 386), runs it on an installation that needs a relocation.
const char* const kCpuTypes[] = {"8086", "286", "386"};
// The program's arguments in the runs on each: none, and the check, whose
// ERRORLEVEL 1 (a run would change files) the refusal must not give.
const char* const kCpuArguments[] = {"", "/N"};

// The run's folder and the name of its dump: CPU8086, CPU8086N and so on.
std::string CpuRunName(const char* cpu, const char* arguments) {
  return std::string("CPU") + cpu + (*arguments != '\0' ? "N" : "");
}

DosOnlyRun CpuInstallation() {
  return {"CPU", {}, 100, 385, Target::Tag40, 0, "", "", Left::Unchanged};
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
  std::map<std::string, RunOutcome> dosOnlyRuns;
  std::map<std::string, CpuRun> cpuRuns;
  std::vector<std::string> runAgain;  // runs made again after the emulator crashed
};

// The case table and the argument cases that DOS reads.
std::vector<Case> DosCases() {
  std::vector<Case> cases = LoadDefaultCases();
  for (Case& c : LoadArgumentCases("dos")) cases.push_back(std::move(c));
  return cases;
}

// The cases of the table with /Q in front of each run's arguments: the
// screen as QuietScreen gives it, everything else as without.
std::vector<Case> DosQuietCases() {
  std::vector<Case> cases = QuietCases();
  for (Case& c : cases) {
    for (RunExpectation& run : c.runs) run.arguments.front() = "/Q";
  }
  return cases;
}

// A case of the table with a check in front of each run: the run's own
// arguments behind /N, the status that CheckVerdictFor gives from what the
// table says of the run, nothing on the screen and the files as they were.
// Its line is the verdict's first word and a blank, to be followed by the
// rest of one line (TEST_P(DosCheckFirst)); behind "error", the run's report.
Case CheckedFirst(const Case& c) {
  Case checked = c;
  checked.name = "checked_" + c.name;
  checked.runs.clear();
  for (size_t r = 0; r < c.runs.size(); ++r) {
    const CheckVerdict verdict = CheckVerdictFor(c, r);
    RunExpectation check;
    check.arguments = c.runs[r].arguments;
    check.arguments.insert(check.arguments.begin(), "/N");
    check.exitCode = verdict.status;
    check.standardOutput = verdict.word + " ";
    if (verdict.word == "error") check.standardOutput += c.runs[r].standardOutput;
    checked.runs.push_back(check);
    checked.runs.push_back(c.runs[r]);
  }
  return checked;
}

// Every case the sessions run, the three kinds one after another.
struct SessionCases {
  std::vector<Case> cases;
  size_t quietStart = 0;    // the quiet ones from here
  size_t checkedStart = 0;  // the ones checked first from here to the end
};

const SessionCases& AllSessionCases() {
  static const SessionCases all = [] {
    SessionCases s;
    s.cases = DosCases();
    s.quietStart = s.cases.size();
    for (Case& c : DosQuietCases()) s.cases.push_back(std::move(c));
    s.checkedStart = s.cases.size();
    for (const Case& c : LoadDefaultCases()) s.cases.push_back(CheckedFirst(c));
    return s;
  }();
  return all;
}

// Writes a fixture into a new folder K\<name> that uid 65534 can work in.
std::string PlaceFixture(DosDrive& drive, const std::string& name, const Case& c) {
  const std::string folder = drive.CaseFolder(name);
  WriteFixture(c, folder);
  OpenFixtureToUnprivileged(c, folder);
  return folder;
}

Job DosOnlyJob(const DosOnlyRun& run, const std::string& folder) {
  return {std::string("the DOS-only run ") + run.name, folder, run.name,
          DriverLine(run.start, run.ticks, run.name, run.name, run.redirected, FaultOf(run),
                     run.closeHandles, run.arguments),
          run.redirected};
}

SessionResults RunAll() {
  SessionResults results;
  results.error = EmulatorUnavailable();
  if (!results.error.empty()) return results;
  try {
    const std::vector<Case>& cases = AllSessionCases().cases;
    DosDrive drive;
    std::vector<std::string> folders;
    size_t rounds = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      folders.push_back(PlaceFixture(drive, FolderName(i), cases[i]));
      rounds = std::max(rounds, cases[i].runs.size());
    }
    std::map<std::string, std::string> dosOnlyFolders;
    for (const DosOnlyRun& run : DosOnlyRuns()) {
      dosOnlyFolders[run.name] = PlaceFixture(drive, run.name, AsCase(run));
    }
    const auto collectDosOnly = [&](const DosOnlyRun& run) {
      RunOutcome& outcome = results.dosOnlyRuns[run.name];
      Collect(drive, run.name, outcome);
      outcome.fileDifferences = CompareFiles(AsCase(run), 0, dosOnlyFolders[run.name]);
    };

    for (size_t round = 0; round < rounds; ++round) {
      std::vector<Job> jobs;
      for (size_t i = 0; i < cases.size(); ++i) {
        if (round >= cases[i].runs.size()) continue;
        const std::string out = FolderName(i) + std::to_string(round);
        jobs.push_back({cases[i].name + " run " + std::to_string(round + 1), folders[i], out,
                        DriverLine(SetupFor(i, round), 0, FolderName(i), out, true, CallFault{}, 0,
                                   cases[i].runs[round].arguments)});
      }
      // The DOS-only runs at the emulator's full speed join the first round.
      if (round == 0) {
        for (const DosOnlyRun& run : DosOnlyRuns()) {
          if (run.ticks == 0) jobs.push_back(DosOnlyJob(run, dosOnlyFolders[run.name]));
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
        for (const DosOnlyRun& run : DosOnlyRuns()) {
          if (run.ticks == 0) collectDosOnly(run);
        }
      }
    }

    // A break after timer ticks has a session of its own, at a fixed
    // emulated speed, so that the dots up to the break fit the screen
    // whatever the host's speed.
    for (const DosOnlyRun& run : DosOnlyRuns()) {
      if (run.ticks == 0) continue;
      const std::string error = RunJobs(drive, {DosOnlyJob(run, dosOnlyFolders[run.name])},
                                        run.cycles, "", &results.runAgain);
      if (!error.empty()) {
        results.error = std::string("the session of ") + run.name + ": " + error;
        return results;
      }
      collectDosOnly(run);
    }

    // Only DOSBox-X emulates CPUs older than the 386: a session for each,
    // with a plain run and a check (/N), each in a folder of its own.
    if (SelectedEmulator() == Emulator::DosboxX) {
      for (const char* cpu : kCpuTypes) {
        std::vector<Job> jobs;
        std::map<std::string, std::string> folders;
        for (const char* arguments : kCpuArguments) {
          const std::string name = CpuRunName(cpu, arguments);
          folders[name] = PlaceFixture(drive, name, AsCase(CpuInstallation()));
          const std::string lines = "cd \\K\\" + name + "\r\n\\QVCPU.COM \\OUT\\" + name + ".S" +
                                    (*arguments != '\0' ? " " : "") + arguments + " > \\OUT\\" +
                                    name + ".O";
          jobs.push_back({"the run " + std::string(arguments) + " with cputype=" + cpu,
                          folders[name], name, lines});
        }
        const std::string cpuError = RunJobs(drive, jobs, "max", cpu, &results.runAgain);
        if (!cpuError.empty()) {
          results.error = std::string("the session on a ") + cpu + ": " + cpuError;
          return results;
        }
        for (const auto& [name, folder] : folders) {
          CpuRun& run = results.cpuRuns[name];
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
  EXPECT_FALSE(dump.vectors & kParentCtrlC) << "the parent's Ctrl-C handler ran during the run";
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

// What every run must give: the program EXECed and ended through INT 21h
// 4Ch with the expected exit code, the standard output (where redirected),
// the screen, the vectors back, the keystrokes left in the buffer (where
// `keysLeft` is not negative) and the files.
void ExpectRun(const RunOutcome& got, const RunExpectation& want, const ScreenSetup& start,
               bool redirected, int keysLeft) {
  ASSERT_TRUE(got.dump.has_value()) << "the driver left no dump";
  const Dump& dump = *got.dump;
  EXPECT_EQ(dump.execError, 0) << "EXEC of QVUPG.COM failed";
  EXPECT_EQ(dump.exitKind, 0) << "the program did not end through INT 21h 4Ch";
  EXPECT_EQ(dump.exitCode, want.exitCode);
  if (redirected) {
    ASSERT_TRUE(got.standardOutput.has_value()) << "no redirected standard output";
    EXPECT_EQ(Printable(*got.standardOutput), Printable(want.standardOutput));
  }
  ExpectScreen(dump, start, want.screen);
  ExpectVectorsBack(dump);
  if (keysLeft >= 0) {
    EXPECT_EQ(dump.keysLeft, keysLeft) << "keystrokes left in the buffer";
  }
  for (const std::string& difference : got.fileDifferences) ADD_FAILURE() << difference;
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
    const auto found = results.runs.find({index, r});
    ASSERT_NE(found, results.runs.end());
    // The program must not read the keyboard: both keystrokes stay.
    ExpectRun(found->second, c.runs[r], SetupFor(index, r), true, 2);
  }
}

// The session's cases from `first` up to `end`, each with its index there.
std::vector<std::pair<size_t, Case>> IndexedCases(size_t first, size_t end) {
  std::vector<std::pair<size_t, Case>> out;
  const std::vector<Case>& cases = AllSessionCases().cases;
  for (size_t i = first; i < end && i < cases.size(); ++i) out.emplace_back(i, cases[i]);
  return out;
}

std::string CaseName(const testing::TestParamInfo<std::pair<size_t, Case>>& info) {
  return info.param.second.name;
}

INSTANTIATE_TEST_SUITE_P(Dos, DosCaseTable,
                         testing::ValuesIn(IndexedCases(0, AllSessionCases().checkedStart)),
                         CaseName);

// Before each run of a case of the table, the run with /N: it must end with
// the verdict's status, write one line on standard output that begins with
// the verdict's word (and is the run's report behind "error"), nothing on
// the screen, and leave both files as they were; the run must then do what
// the table says, which is what the word said.
class DosCheckFirst : public testing::TestWithParam<std::pair<size_t, Case>> {};

TEST_P(DosCheckFirst, Run) {
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const size_t index = GetParam().first;
  const Case& c = GetParam().second;
  SCOPED_TRACE(c.table + " line " + std::to_string(c.line));
  for (size_t r = 0; r < c.runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1) + (r % 2 == 0 ? ", the check" : ""));
    const auto found = results.runs.find({index, r});
    ASSERT_NE(found, results.runs.end());
    RunExpectation want = c.runs[r];
    const std::optional<std::string>& line = found->second.standardOutput;
    if (r % 2 == 0 && want.standardOutput.rfind("error ", 0) != 0 && line.has_value()) {
      // The rest of the line as it came, once it is one line after the word.
      EXPECT_EQ(line->rfind(want.standardOutput, 0), 0u) << Printable(*line);
      EXPECT_GT(line->size(), want.standardOutput.size() + 2) << Printable(*line);
      EXPECT_EQ(line->find('\n'), line->size() - 1) << "one line: " << Printable(*line);
      EXPECT_EQ(line->find('\r'), line->size() - 2) << "ended by CR LF: " << Printable(*line);
      want.standardOutput = *line;
    }
    ExpectRun(found->second, want, SetupFor(index, r), true, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Dos, DosCheckFirst,
                         testing::ValuesIn(IndexedCases(AllSessionCases().checkedStart,
                                                        AllSessionCases().cases.size())),
                         CaseName);

class DosOnly : public testing::TestWithParam<DosOnlyRun> {};

TEST_P(DosOnly, Run) {
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const DosOnlyRun& run = GetParam();
  const RunOutcome& got = results.dosOnlyRuns.at(run.name);
  ASSERT_TRUE(got.dump.has_value()) << "the driver left no dump";
  const Dump& dump = *got.dump;
  RunExpectation want = AsCase(run).runs[0];

  const Stop stop = StopOf(run);
  int keysLeft = 2;  // the program must not read the keyboard
  if (stop == Stop::CtrlBreak) {
    EXPECT_TRUE(dump.breakFired) << "the driver never issued INT 1Bh";
    keysLeft = 0;  // waiting keystrokes must be discarded after a break
  } else if (stop == Stop::DosCtrlC) {
    EXPECT_TRUE(dump.breakFired) << "the driver never issued INT 23h";
    keysLeft = -1;
  } else {
    const unsigned number = run.fault.call.number;
    const bool faulted = FaultOf(run).function != 0;
    const bool failAllowed = faulted && number <= 31;
    const bool failNotAllowed =
        faulted && number >= kFailNotAllowed && number <= kFailNotAllowed + 31;
    // FEh: the handler went back to the program's call itself.
    EXPECT_EQ(dump.criticalAnswer, failAllowed      ? 3
                                   : failNotAllowed ? 0xFE
                                                    : 0xFF)
        << "the INT 24h handler must answer \"fail\" where DOS allows it, go back to the "
           "program's call where it does not, and be called only when asked";
  }

  if (run.ticks != 0) {
    // The break lands at a dot: the banner, the dots so far, "^C" and a
    // line end. How many dots depends on the speed of the emulation; fewer
    // than a whole scan gives show that the scan was cut short.
    const auto count = [](const std::string& text) {
      return static_cast<size_t>(std::count(text.begin(), text.end(), '.'));
    };
    size_t dots = 0;
    for (const std::string& row : dump.chars) dots += count(row);
    ASSERT_GE(dots, count(run.screen));
    dots -= count(run.screen);
    EXPECT_LT(dots, TargetBytes(run.target).size() / 201) << "the scan was not interrupted";
    want.screen = run.screen + std::string(dots, '.') + BreakStream();
  }

  ExpectRun(got, want, run.start, run.redirected, keysLeft);
  // The long scan's reads are more than the log holds.
  if (run.target != Target::TwoMiBTagAtEnd) {
    EXPECT_LE(dump.callCount, static_cast<int>(kLoggedCalls)) << "more file calls than logged";
  }
  if (run.fileCalls != nullptr) {
    EXPECT_EQ(WritesCommitsErasures(dump), run.fileCalls);
  }
}

INSTANTIATE_TEST_SUITE_P(Dos, DosOnly, testing::ValuesIn(DosOnlyRuns()),
                         [](const testing::TestParamInfo<DosOnlyRun>& info) {
                           return std::string(info.param.name);
                         });

// What QVCPU saw of a refusal: one line on standard output and 254, before
// the program opens a file or takes a vector: no DOS call of the program's
// but its character output and its exit.
void ExpectRefused(const CpuRun& run) {
  ASSERT_TRUE(run.probe.has_value()) << "QVCPU left no dump";
  const CpuProbe& p = *run.probe;
  EXPECT_EQ(p.execError, 0) << "EXEC of QVUPG.COM failed";
  EXPECT_EQ(p.exitKind, 0) << "the program did not end through INT 21h 4Ch";
  EXPECT_EQ(p.exitCode, kNeeds386Exit);
  ASSERT_TRUE(run.standardOutput.has_value());
  EXPECT_EQ(Printable(*run.standardOutput), Printable(std::string(kNeeds386Text) + "\r\n"));
  EXPECT_EQ(p.otherCalls, 0) << "DOS calls beyond the message and the exit, the first: "
                             << testing::PrintToString(p.firstCalls);
  EXPECT_EQ(p.vectors, 0x1F) << "vectors taken, or no exit call (bits " << p.vectors << ")";
  ASSERT_TRUE(run.setupAfter.has_value()) << "setup.qv is gone";
  EXPECT_EQ(FirstDifference(AsCase(CpuInstallation()).setup.bytes, *run.setupAfter), "");
  EXPECT_EQ(FirstDifference(TargetBytes(Target::Tag40), run.targetAfter), "");
}

// On a CPU older than the 386 the program refuses to run, with /N as
// without: the refusal's 254 is no answer of a check, whose 1 would send a
// batch file on to a run. DOSBox-X's 8086 reads FLAGS bits 12 to 15 back
// clear after they were cleared (a real 8086 reads them set), so there the
// 8086 is refused by the test that tells a 286.
TEST(DosCpu, BeforeThe386TheProgramRefusesAndTouchesNothing) {
  if (SelectedEmulator() != Emulator::DosboxX) {
    GTEST_SKIP() << "DOSBox emulates no CPU older than the 386; DOSBox-X does";
  }
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  for (const char* cpu : {"8086", "286"}) {
    for (const char* arguments : kCpuArguments) {
      SCOPED_TRACE(std::string("cputype=") + cpu + ", arguments \"" + arguments + "\"");
      ExpectRefused(results.cpuRuns.at(CpuRunName(cpu, arguments)));
    }
  }
}

TEST(DosCpu, OnA386TheProgramRunsAsEver) {
  if (SelectedEmulator() != Emulator::DosboxX) {
    GTEST_SKIP() << "only the DOSBox-X sessions choose the CPU";
  }
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const CpuRun& run = results.cpuRuns.at(CpuRunName("386", ""));
  ASSERT_TRUE(run.probe.has_value()) << "QVCPU left no dump";
  EXPECT_EQ(run.probe->execError, 0);
  EXPECT_EQ(run.probe->exitKind, 0);
  EXPECT_EQ(run.probe->exitCode, 0);
  EXPECT_GT(run.probe->otherCalls, 0);
  EXPECT_EQ(run.probe->vectors, 0x1F) << "bits " << run.probe->vectors;
  ASSERT_TRUE(run.standardOutput.has_value());
  EXPECT_EQ(*run.standardOutput, "");
  ASSERT_TRUE(run.setupAfter.has_value()) << "setup.qv is gone";
  EXPECT_EQ(FirstDifference(MakeSetupRecord(43, kReferenceStamp), *run.setupAfter), "");
  EXPECT_EQ(FirstDifference(TargetBytes(Target::Tag40Stamped), run.targetAfter), "");
}

// On a 386 the check looks, says that a run would relocate the stamp, and
// ends with 1, the files as they were.
TEST(DosCpu, OnA386TheCheckLooksAndTouchesNothing) {
  if (SelectedEmulator() != Emulator::DosboxX) {
    GTEST_SKIP() << "only the DOSBox-X sessions choose the CPU";
  }
  const SessionResults& results = Results();
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  ASSERT_EQ(results.error, "");
  const CpuRun& run = results.cpuRuns.at(CpuRunName("386", "/N"));
  ASSERT_TRUE(run.probe.has_value()) << "QVCPU left no dump";
  EXPECT_EQ(run.probe->execError, 0);
  EXPECT_EQ(run.probe->exitKind, 0);
  EXPECT_EQ(run.probe->exitCode, 1);
  EXPECT_GT(run.probe->otherCalls, 0);
  EXPECT_EQ(run.probe->vectors, 0x1F) << "bits " << run.probe->vectors;
  ASSERT_TRUE(run.standardOutput.has_value());
  EXPECT_EQ(Printable(*run.standardOutput),
            Printable("relocate the 7 bytes at 100 in qv.exe are not the stamp \"QV 1.11\"; the "
                      "first tag \"***\" ends at 43: a run writes the stamp there and records 43 "
                      "in setup.qv\r\n"));
  ASSERT_TRUE(run.setupAfter.has_value()) << "setup.qv is gone";
  EXPECT_EQ(FirstDifference(AsCase(CpuInstallation()).setup.bytes, *run.setupAfter), "");
  EXPECT_EQ(FirstDifference(TargetBytes(Target::Tag40), run.targetAfter), "");
}

// --- The batch file of QVUPG.TXT ---------------------------------------

// An installation that the batch file of QVUPG.TXT works on: its files, the
// runs the batch makes there and what each leaves (none: the check alone),
// and the lines the batch writes of it, "%1" standing for the folder as the
// batch's command line names it.
struct BatchFolder {
  // The folder K\<name>: short, since the batch's command line names them
  // all and DOS holds 127 characters of it.
  const char* name;
  int32_t stampPos;  // of setup.qv; -1: there is none
  size_t setupSize;
  bool setupReadOnly;
  Target target;
  std::vector<Left> runs;
  std::vector<std::string> lines;
};

// The check's lines that the batch writes before its verdict of a folder.
const char kRelocateLine[] =
    "relocate the 7 bytes at 100 in qv.exe are not the stamp \"QV 1.11\"; the first tag \"***\" "
    "ends at 43: a run writes the stamp there and records 43 in setup.qv";
const char kErase43Line[] =
    "erase the stamp \"QV 1.11\" is in place at 43 in qv.exe: a run erases setup.qv";
const char kNoneLine[] = "none no setup.qv here: nothing to upgrade";

const std::vector<BatchFolder>& BatchFolders() {
  // clang-format off
  static const std::vector<BatchFolder> folders = {
    // A relocation: two runs, a check before each and one after them.
    {"REL", 100, 385, false, Target::Tag40, {Left::Stamped, Left::Erased},
     {kRelocateLine, kErase43Line, kNoneLine, "%1: up to date"}},
    {"INP", 43, 385, false, Target::Tag40Stamped, {Left::Erased},
     {kErase43Line, kNoneLine, "%1: up to date"}},
    {"NOP", 0, 385, false, Target::Tag40, {Left::Erased},
     {"erase setup.qv records no stamp position: a run erases setup.qv", kNoneLine,
      "%1: up to date"}},
    {"OK", -1, 0, false, Target::Tag40Stamped, {}, {kNoneLine, "%1: up to date"}},
    {"BAD", 100, 385, false, Target::Untagged, {},
     {"corrupt QV.EXE is corrupt!: qv.exe holds no tag \"***\"", "%1: not upgraded"}},
    {"NF", 100, 385, false, Target::None, {},
     {"not-found QV.EXE not found!: qv.exe cannot be opened for reading and writing (I/O "
      "result 2)", "%1: not upgraded"}},
    {"SHT", 100, 128, false, Target::Tag40, {},
     {"error Runtime error 100 at 0001:0010.", "%1: not upgraded"}},
    {"RO", 100, 385, true, Target::Tag40, {},
     {"unusable setup.qv cannot be opened for reading and writing (I/O result 5): a run "
      "leaves both files alone", "%1: not upgraded"}},
  };
  // clang-format on
  return folders;
}

Case BatchCase(const BatchFolder& folder) {
  Case c;
  c.name = folder.name;
  c.table = "the batch file's installations";
  c.setup.name = "setup.qv";
  if (folder.stampPos >= 0) {
    c.setup.kind = FileFixture::Kind::File;
    c.setup.bytes = MakeSetupRecord(folder.stampPos, kReferenceStamp);
    c.setup.bytes.resize(folder.setupSize);
    c.setup.readOnly = folder.setupReadOnly;
  }
  c.target.name = "qv.exe";
  if (folder.target != Target::None) {
    c.target.kind = FileFixture::Kind::File;
    c.target.bytes = TargetBytes(folder.target);
  }
  for (const Left left : folder.runs) c.runs.push_back(Leaving(left));
  if (c.runs.empty()) c.runs.push_back(Leaving(Left::Unchanged));
  c.needsUnprivileged = folder.setupReadOnly;
  return c;
}

// The batch file UPQV.BAT of QVUPG.TXT: of the blocks of lines indented by
// four blanks from one that is "@ECHO OFF" to the first line that is not
// indented so, the one that names itself UPQV.BAT in a REM line.
std::vector<std::string> BatchFileOfTheText() {
  const Bytes bytes = ReadFileBytes(QV_DOS_TEXT);
  std::vector<std::string> batch;
  std::string line;
  bool in = false;
  bool named = false;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '\n') {
      line += static_cast<char>(bytes[i]);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "    @ECHO OFF") {
      in = true;
      batch.clear();
    }
    if (in && line.rfind("    ", 0) != 0) {
      if (named) break;
      in = false;
    }
    if (in) {
      batch.push_back(line.substr(4));
      if (line.rfind("    REM UPQV.BAT", 0) == 0) named = true;
    }
    line.clear();
  }
  if (!named) batch.clear();
  return batch;
}

// The batch file as QVUPG.TXT gives it, run for real: COMMAND /C runs it
// with the installations' folders (and one that does not exist) on its
// command line, QVUPG.COM on the PATH, its standard output into a file.
// Every installation must end as the runs it needed leave it, byte for
// byte, and the batch must say of each what it found, in the order given.
// (DOSBox's shell loses the outer redirection after a command redirected
// inside the batch; the batch redirects nothing, so that does not arise.)
TEST(DosBatch, TheBatchFileOfTheTextBringsEveryInstallationUpToDate) {
  if (!EmulatorUnavailable().empty()) GTEST_SKIP() << EmulatorUnavailable();
  const std::vector<std::string> batch = BatchFileOfTheText();
  ASSERT_GT(batch.size(), 10u) << "no batch file in " << QV_DOS_TEXT;
  std::string batchText;
  for (const std::string& line : batch) batchText += line + "\r\n";

  // The folders on the batch's command line, a missing one among them.
  std::vector<std::string> names;
  for (const BatchFolder& folder : BatchFolders()) names.emplace_back(folder.name);
  names.insert(names.begin() + 4, "NO");
  std::string command = "COMMAND /C \\UPQV.BAT";
  std::string expected;
  for (const std::string& name : names) {
    const std::string dosPath = "\\K\\" + name;
    command += " " + dosPath;
    const auto folder = std::find_if(BatchFolders().begin(), BatchFolders().end(),
                                     [&](const BatchFolder& f) { return name == f.name; });
    const std::vector<std::string> lines = folder == BatchFolders().end()
                                               ? std::vector<std::string>{"%1: no such folder"}
                                               : folder->lines;
    for (std::string line : lines) {
      if (line.rfind("%1", 0) == 0) line.replace(0, 2, dosPath);
      expected += line + "\r\n";
    }
  }
  command += " > \\OUT\\UPQV.O";

  // DOSBox-X may crash at the end of a program that wrote to a redirected
  // standard output: the whole batch is then run again on a new drive.
  constexpr int kAttempts = 3;
  std::unique_ptr<DosDrive> drive;
  std::map<std::string, std::string> folders;
  for (int attempt = 1;; ++attempt) {
    drive = std::make_unique<DosDrive>();
    folders.clear();
    for (const BatchFolder& folder : BatchFolders()) {
      folders[folder.name] = PlaceFixture(*drive, folder.name, BatchCase(folder));
    }
    WriteFileBytes(drive->Drive() + "/UPQV.BAT", Bytes(batchText.begin(), batchText.end()));
    std::string log;
    const DosDrive::End end = drive->Run({"SET PATH=C:\\;Z:\\", command}, "max", "", &log);
    if (end == DosDrive::End::Finished) break;
    ASSERT_TRUE(end == DosDrive::End::Crashed && IsKnownCrash(log))
        << EmulatorName() << " did not finish the batch's session:\n"
        << log;
    ASSERT_LT(attempt, kAttempts) << EmulatorName() << " crashed " << kAttempts << " times:\n"
                                  << log;
    std::printf("%s crashed under the batch file; the batch runs again:\n%s\n", EmulatorName(),
                log.c_str());
  }

  const auto output = FindNoCase(drive->Out(), "UPQV.O");
  ASSERT_TRUE(output.has_value()) << "the batch's standard output is missing";
  const Bytes said = ReadFileBytes(*output);
  EXPECT_EQ(Printable(std::string(said.begin(), said.end())), Printable(expected));
  for (const BatchFolder& folder : BatchFolders()) {
    SCOPED_TRACE(folder.name);
    const Case c = BatchCase(folder);
    for (const std::string& difference :
         CompareFiles(c, c.runs.size() - 1, folders.at(folder.name))) {
      ADD_FAILURE() << difference;
    }
  }
}

}  // namespace
}  // namespace qvtest

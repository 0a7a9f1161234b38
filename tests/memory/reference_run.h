// What a run of the upgrade must do, worked out step by step the way the
// program is documented to work: the presence test, the record, the stamp
// at StampPos, and a scan that reads one byte at a time with a test for the
// end of the file after each. No chunks, no shortcuts: the tests compare the
// program against it.
#ifndef QVUPGRADE_TESTS_MEMORY_REFERENCE_RUN_H
#define QVUPGRADE_TESTS_MEMORY_REFERENCE_RUN_H

#include <stdint.h>

#include <string>
#include <vector>

#include "../../platform/memory/memory_platform.h"
#include "../harness/program_texts.h"
#include "../harness/setup_record_bytes.h"

namespace reference {

// The steps of a run that touch a file. Each checked step is named as the
// location its failure reports (`At`); the probed opens have no location.
// The order in which a run takes them is spelled in one place, Run(): the
// sweeps name the operations of a run by walking it in step with the
// reference run, and the injected faults count their calls along it.
enum class Step : uint8_t {
  ProbeOpen,  // FileExists opens setup.qv (probed)
  CloseProbedFile,
  OpenSetup,  // the first open of setup.qv (probed)
  ReadSetupRecord,
  CloseSetupNoStamp,
  ReopenSetupNoStamp,  // setup.qv opened again, for reading, before its erasure
  ReadSetupNoStampAgain,
  CloseSetupNoStampAgain,
  EraseSetupNoStamp,
  CloseSetupFile,
  OpenTarget,  // the open of qv.exe (probed)
  SeekOldStamp,
  ReadOldStamp,
  CommitTargetUpgraded,
  ReopenSetupUpgraded,
  ReadSetupUpgradedAgain,
  TargetStillStamped,
  CloseSetupUpgradedAgain,
  EraseSetupUpgraded,
  SeekTargetStart,
  ReadTarget,   // one byte of the scan (the program may read more at once)
  TargetAtEnd,  // the end-of-file test of the scan
  SeekTagFound,
  ReadTagAgain,
  TargetStillScanned,
  WriteStamp,
  CommitStamp,
  ReopenSetupFile,
  ReadSetupAgain,
  SeekStampPos,
  SetupStillRead,
  WriteStampPos,
  CommitSetupRecord,
  CloseSetupAfter,
  CloseTarget,
  TargetScannedUnchanged,  // the look at qv.exe before it is called corrupt
  CloseTargetCorrupt,
};

// What a step is: the platform operation it makes, on which file, with
// which record size for an open.
struct StepInfo {
  Step step;
  const char* name;
  bool probed;          // the caller looks at the result itself; no location
  At location;          // for checked steps
  memory::Op op;        // the platform operation
  bool onTarget;        // qv.exe; otherwise setup.qv
  uint16_t recordSize;  // Open: the record size asked for
};

const StepInfo& InfoOf(Step step);
// Every step, in the order of the enumeration.
const std::vector<StepInfo>& Steps();
const char* StepName(Step step);
bool IsProbed(Step step);
At LocationOf(Step step);  // for checked steps
// ReadTarget and TargetAtEnd: steps the program may take a chunk at a time.
bool IsScanStep(Step step);

constexpr char kSetupName[] = "setup.qv";
constexpr char kTargetName[] = "qv.exe";

struct Expected {
  int exitCode = 0;
  std::string standardOutput;
  std::string screen;  // the characters written, '\f' for a clearing
  memory::Directory files;
  std::vector<Step> steps;
  // For each step: how much of `screen` had been written when it started,
  // and how many bytes the scan had read by then.
  std::vector<size_t> screenBefore;
  std::vector<uint32_t> scannedBefore;
  // The file whose entry the run refuses at its first open, as the rule
  // does not trust it (exit code 77, one line on standard error, nothing
  // touched); "" when none. Then what the rule found, and the name of the
  // entry it judged: the spelling found, or where a link of the user's leads
  // the entry it leads to or another user's link on its way.
  std::string refused;
  Distrust refusal{};
  std::string judged;
  // The StampPos the setup file records (0 where the run does not read it).
  uint32_t stampPos = 0;
  // Where the run relocates the stamp: the offset behind the first tag, the
  // 7 bytes written there, and the record written back.
  bool relocates = false;
  uint32_t tagEnd = 0;
  memory::Bytes stamp;
  memory::Bytes newRecord;
};

// The files whose names a run counted at a first open before the directory
// came to stand as it does, as another process's change meets a run under
// way: a name added since goes unseen, since the run judges a file at its
// first open only.
struct Counted {
  bool setup = false;
  bool target = false;
};

// The run on a directory holding (or not) setup.qv and qv.exe.
Expected Run(const memory::Directory& files, Counted counted = {});

// Which of the run's steps `step` is: the only one of its kind, or for
// the scan's reads and end-of-file tests the one taken when `scanned` bytes
// had been read. -1 when the run takes no such step.
int IndexOf(const Expected& run, Step step, uint64_t scanned);

// The directory after the given steps have been done, each in full, on
// `before`, with the stamp and record of `run` (the effects: the two
// erasures, the stamp write, the record write; every other step changes no
// file).
memory::Directory After(const memory::Directory& before, const Expected& run,
                        const std::vector<Step>& done);

// Undisturbed runs on `files` until the installation settles: a run that
// changes no file or leaves no setup file is the last (a stamp text that
// is not the reference stamp makes every run relocate again, to the same
// bytes); at most three.
memory::Directory Settled(const memory::Directory& files);

// What another process's change alters, as the run's looks can tell: the
// bytes of a file alone (rewritten in place within the clock's resolution:
// only a read of the bytes tells), the bytes and the file's size or times
// (rewritten in place: the looks at the file tell too), or what its name
// leads to (renamed over, removed, linked, a planted entry).
enum class Seen : uint8_t { Bytes, State, Name };

// A window no look can close: between `look`, the run's last look at the
// file that can see a change of that kind, and `act`, the step that writes
// or erases on the strength of it. A change that lands after the look and
// before the act goes unseen (the moment between the last look and the
// act remains however close the two are).
struct Window {
  bool onTarget;  // the file changed: qv.exe, otherwise setup.qv
  Seen seen;
  Step look;
  Step act;
};
const std::vector<Window>& Windows();

// Where a change of `seen` to the file lands in the sweeps when it would
// land right before step number `index` of `run`: right before the look of
// the window that the index falls into (after the look, at or before the
// act), which `*window` then names; otherwise before `index` itself.
size_t LandingBeforeLook(const Expected& run, size_t index, bool onTarget, Seen seen,
                         const Window** window);

// Whether `after`, left by a run stopped dead and a run again on what it
// left, stands as one or two undisturbed runs on `before` leave it (the
// second erases a setup file whose stamp is in place). "" when it does,
// otherwise why not.
//
// One case is let through with *stampOfItsOwn set: a stamp text shorter
// than 7 characters takes the rest of the stamp from the bytes at the old
// StampPos, and where those overlap the new stamp's 7 bytes, the first
// run's stamp write has changed them before the second run reads them. The
// installation is upgraded all the same (the stamp behind the first tag,
// StampPos pointing at it, nothing else changed), but with other stamp bytes
// than an undisturbed run writes.
std::string UpgradedAfterCrash(const memory::Directory& before, const memory::Directory& after,
                               bool* stampOfItsOwn);

}  // namespace reference

#endif  // QVUPGRADE_TESTS_MEMORY_REFERENCE_RUN_H

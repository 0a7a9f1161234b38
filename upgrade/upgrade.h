// The upgrade driver: every decision and every message of the run.
#ifndef QVUPGRADE_UPGRADE_UPGRADE_H
#define QVUPGRADE_UPGRADE_UPGRADE_H

#include <stdint.h>

#include "../platform/platform.h"
#include "../support/failed_step.h"
#include "../support/run_options.h"
#include "../support/short_string.h"

constexpr uint8_t kStampLength = 7;

extern FileVar TargetFile;
extern ShortString<kStampLength> Stamp;
extern ShortString<3> TagWindow;
extern int16_t ProgressCount;

// The reference stamp, held scrambled: Unscramble gives the 7 plain bytes.
extern const uint8_t kReferenceStamp[kStampLength];

// The reference stamp in plain text, "QV 1.11".
ShortString<255> ReferenceStamp();

// Screen writes at the cursor, each one write: a text, a text with its line
// end (a carriage return and a line feed), a line end alone.
void WriteText(const char* text);
void WriteLine(const char* text);
void WriteLineEnd();

// A message of the run on a line of its own ("QV.EXE not found!"); a run
// that shows nothing acts on a break where the message would have gone.
void WriteMessage(const char* text);

// The ways out that the run takes itself, each ending with exit code 0 in a
// plain run. A check ends with the line that names it and the status a
// script tells them apart by (kCheckNothingToDo, kCheckWouldChange,
// kCheckWouldNotWork); `fact` is the number the line gives: the I/O result
// of the failed open (SetupUnusable, TargetUnusable), StampPos
// (StampInPlace), the position behind the tag (StampToMove), the bytes
// scanned (NoTag).
enum class WayOut : uint8_t {
  NoSetupFile,        // none
  SetupUnusable,      // unusable: the setup file cannot be opened
  NoStampPos,         // erase: the record names no position
  StampInPlace,       // erase: the reference stamp stands at StampPos
  StampToMove,        // relocate
  TargetUnusable,     // not-found: qv.exe cannot be opened
  TargetIsSetupFile,  // not-found: qv.exe is setup.qv under another name
  NoTag,              // corrupt
};
// In way_out.cpp, which every build links.
[[noreturn]] void LeaveRun(WayOut way, uint32_t fact);

// Runs the upgrade from the test for the setup file to the end of the run.
[[noreturn]] void UpgradeRun();

// Takes over where the stamp at StampPos differs from the reference stamp:
// TargetFile open, SetupFile closed, SetupRecord and Stamp as read.
[[noreturn]] void RelocateStamp();

#endif  // QVUPGRADE_UPGRADE_UPGRADE_H

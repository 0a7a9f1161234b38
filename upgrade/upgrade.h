// The upgrade driver: every decision and every message of the run.
#ifndef QVUPGRADE_UPGRADE_UPGRADE_H
#define QVUPGRADE_UPGRADE_UPGRADE_H

#include <stdint.h>

#include "../platform/platform.h"
#include "../support/short_string.h"

constexpr uint8_t kStampLength = 7;

extern FileVar TargetFile;
extern ShortString<kStampLength> Stamp;
extern ShortString<3> TagWindow;
extern int16_t ProgressCount;

// The reference stamp, held scrambled: Unscramble gives the 7 plain bytes.
extern const uint8_t kReferenceStamp[kStampLength];

// Screen writes at the cursor, each one write: a text, a text with its line
// end (a carriage return and a line feed), a line end alone.
void WriteText(const char* text);
void WriteLine(const char* text);
void WriteLineEnd();

// Runs the upgrade from the test for the setup file to the end of the run.
[[noreturn]] void UpgradeRun();

// Takes over where the stamp at StampPos differs from the reference stamp:
// TargetFile open, SetupFile closed, SetupRecord and Stamp as read.
[[noreturn]] void RelocateStamp();

#endif  // QVUPGRADE_UPGRADE_UPGRADE_H

// The support routines: the presence test and the unscrambling routine.
#ifndef QVUPGRADE_SUPPORT_SUPPORT_H
#define QVUPGRADE_SUPPORT_SUPPORT_H

#include <stdint.h>

#include "short_string.h"

// The constant of the scrambling: a character c is held as (kScrambleKey - c)
// mod 256. Setup files and the built-in reference stamp are made with it.
constexpr uint8_t kScrambleKey = 0xA5;

// Whether the file `name` is there: false only when opening it for reading
// and writing (in a check, for reading alone, with the same answer)
// answers "file not found" (2). Any other refusal (a read-only
// file, a directory) counts as present. A file it opens is closed again; that
// close is checked. A name longer than 79 characters is tested by its first
// 79.
bool FileExists(const ShortString<255>& name);

// Maps every character c of `text` to (kScrambleKey - c) mod 256, keeping the
// length. The mapping is its own inverse.
ShortString<255> Unscramble(const ShortString<255>& text);

#endif  // QVUPGRADE_SUPPORT_SUPPORT_H

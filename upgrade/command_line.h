// The command line: what the program's arguments ask for, and the usage
// text, the version line and the usage error that answer them.
#ifndef QVUPGRADE_UPGRADE_COMMAND_LINE_H
#define QVUPGRADE_UPGRADE_COMMAND_LINE_H

#include <stdint.h>

#include "../platform/platform.h"

// The exit code of a run refused for its arguments (EX_USAGE of the BSDs'
// sysexits). No I/O result code that a run can end with on a system that
// refuses arguments is 64.
constexpr uint8_t kExitUsage = 64;

enum class Request : uint8_t { Run, Help, Version, UsageError };

// Reads the arguments as main() receives them (`words[0]` is the program's
// own name and is skipped; `count` may be 0) under `rules`, from left to
// right: the first that asks for the usage text or the version decides; with
// rules that refuse other arguments, the first other one is a usage error,
// and `offending` is set to its index. Cannot fail.
Request ReadCommandLine(int count, const char* const* words, const ArgumentRules& rules,
                        int* offending);

// Acts on the command line before the run touches any file: the usage text
// or the version on standard output and exit 0; a usage error on standard
// error and exit 64. Returns only when the run is to go ahead.
void TakeCommandLine(int count, const char* const* words);

// The texts themselves, for the tests: NUL-terminated, line ends as '\n'.
extern const char kUsageText[];
extern const char kVersionText[];

#endif  // QVUPGRADE_UPGRADE_COMMAND_LINE_H

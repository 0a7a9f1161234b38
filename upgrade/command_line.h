// The command line: what the program's arguments ask for, and the usage
// texts, the version line and the usage errors that answer them.
#ifndef QVUPGRADE_UPGRADE_COMMAND_LINE_H
#define QVUPGRADE_UPGRADE_COMMAND_LINE_H

#include <stdint.h>

#include "../platform/platform.h"

// The exit code of a run refused for its arguments (EX_USAGE of the BSDs'
// sysexits). No I/O result code that a run can end with on a system that
// refuses arguments is 64.
constexpr uint8_t kExitUsage = 64;

// The exit code of a run whose -C DIR cannot be entered (EX_NOINPUT).
constexpr uint8_t kExitNoDirectory = 66;

enum class Request : uint8_t { Run, Help, Version, UsageError };

// What is wrong with the word at fault of a usage error.
enum class UsageFault : uint8_t {
  Unknown,           // no argument the build reads
  Operand,           // a word behind "--": the program takes no operands
  MissingDirectory,  // -C as the last word
};

// What the arguments ask for.
struct CommandLine {
  Request Asked;
  bool Check;     // -n, --check
  bool Quiet;     // -q, --quiet
  int Offending;  // with UsageError: the index of the word at fault
  UsageFault Fault;
};

// Reads the arguments as main() receives them (`words[0]` is the program's
// own name and is skipped; `count` may be 0) under `rules`, from left to
// right: the first that asks for the usage text or the version decides;
// with rules that refuse other arguments, the first other one is a usage
// error. With dash options, "--" ends them, and any word behind it is a
// usage error. Cannot fail; touches nothing.
CommandLine ReadCommandLine(int count, const char* const* words, const ArgumentRules& rules);

// The directories that -C DIR and --directory=DIR name, in the order given:
// the first at or behind word `*next`, which is moved past it; null when
// there is none left. For a command line that ReadCommandLine found to be a
// run.
const char* NextDirectory(int count, const char* const* words, int* next);

// Acts on the command line before the run touches any file: the usage text
// or the version on standard output and exit 0; a usage error on standard
// error and exit 64; each directory entered, one that cannot be on standard
// error and exit 66. Sets the run's options and returns only when the run is
// to go ahead.
void TakeCommandLine(int count, const char* const* words);

// The usage text of the builds with dash options and that of the DOS program,
// which reads /? alone; the version line. For the tests: NUL-terminated,
// line ends as '\n'.
extern const char kUsageText[];
extern const char kDosUsageText[];
extern const char kVersionText[];

// The usage text for a build's rules.
const char* UsageTextFor(const ArgumentRules& rules);

#endif  // QVUPGRADE_UPGRADE_COMMAND_LINE_H

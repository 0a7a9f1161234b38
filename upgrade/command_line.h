// The command line: what the program's arguments ask for, and the usage
// text, the version line and the usage errors that answer them.
//
// Each build links the command line it has, chosen in its CMake file, not at
// run time: command_line.cpp (what every build needs), its kind of command
// line (command_line_dash.cpp for the hosted and the Windows program, with
// the options; command_line_dos.cpp for the DOS program, which reads /N, /Q
// and /?, and no -C, --help or --version) and its own usage text (usage_hosted.cpp,
// usage_windows.cpp or usage_dos.cpp).
#ifndef QVUPGRADE_UPGRADE_COMMAND_LINE_H
#define QVUPGRADE_UPGRADE_COMMAND_LINE_H

#include <stdint.h>

#include "../platform/platform.h"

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
// own name and is skipped; `count` may be 0), from left to right: the first
// that asks for the usage text or the version decides. With the options
// (command_line_dash.cpp), the first other word is a usage error, "--" ends
// the options, and any word behind it is a usage error. The DOS program
// (command_line_dos.cpp) takes any other word that begins with / or - for a
// usage error and ignores every other word. Cannot fail; touches nothing.
CommandLine ReadCommandLine(int count, const char* const* words);

// Acts on the command line before the run touches any file: the usage text
// or the version on standard output and exit 0; a usage error on standard
// error (the DOS program: on the screen) and exit 64; each directory entered, one that cannot be on
// standard error and exit 66. Sets the run's options (Options) and returns only when the run is to
// go ahead.
void TakeCommandLine(int count, const char* const* words);

// The build's usage text and the words that ask for it (null-terminated).
// For the tests: NUL-terminated, line ends as '\n'.
extern const char kUsageText[];
extern const char* const kHelpWords[];

// --- The options of the hosted and the Windows program (command_line_dash.cpp) ---

// The directories that -C DIR and --directory=DIR name, in the order given:
// the first at or behind word `*next`, which is moved past it; null when
// there is none left. For a command line that ReadCommandLine found to be a
// run.
const char* NextDirectory(int count, const char* const* words, int* next);

// The version line, for --version.
extern const char kVersionText[];

// --- What every kind of command line uses (command_line.cpp) ---

// The number of words main() was given, up to the first null pointer.
int WordCount(int count, const char* const* words);

// Whether the two words are the same, byte for byte.
bool SameWord(const char* a, const char* b);

// Whether `word` is one of kHelpWords.
bool AsksForHelp(const char* word);

// The usage text or the version on standard output, checked.
void WriteAnswer(const char* text);

#endif  // QVUPGRADE_UPGRADE_COMMAND_LINE_H

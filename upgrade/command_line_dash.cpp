// The command line of the hosted and the Windows program: the options, the
// version, the usage errors and -C. Which words ask for the usage text is
// the build's own (kHelpWords, beside its usage text).
#include "../support/failed_step.h"
#include "../support/run_options.h"
#include "../support/text.h"
#include "command_line.h"

#ifndef QV_VERSION
#error "QV_VERSION must be the program's version, from the build"
#endif

const char kVersionText[] = "qvupgrade " QV_VERSION "\n";

namespace {

// The text behind `prefix` when `word` begins with it; null otherwise.
const char* After(const char* word, const char* prefix) {
  while (*prefix != '\0') {
    if (*word != *prefix) return nullptr;
    ++word;
    ++prefix;
  }
  return word;
}

// Standard error takes the lines of the command line. They are not checked:
// the exit code says it all where standard error cannot take them.
void WriteError(const char* text) {
  WriteStandardStream(StandardStream::Error, text, TextLength(text));
}

void WriteUsageError(const CommandLine& line, const char* word) {
  switch (line.Fault) {
    case UsageFault::Unknown:
      WriteError("qvupgrade: unknown argument \"");
      break;
    case UsageFault::Operand:
      WriteError("qvupgrade: the program takes no operand, but got \"");
      break;
    case UsageFault::MissingDirectory:
      WriteError("qvupgrade: a directory must follow \"");
      break;
  }
  WriteError(word);
  WriteError("\"; see qvupgrade --help\n");
}

// Why a directory cannot be entered, in words and as the code.
void WriteNoDirectory(const char* path, IoResult code) {
  WriteError("qvupgrade: cannot enter the directory \"");
  WriteError(path);
  WriteError("\": ");
  switch (code) {
    case kIoFileNotFound:
      WriteError("it does not exist");
      break;
    case kIoPathNotFound:
      WriteError("the path leads to no directory");
      break;
    case kIoAccessDenied:
      WriteError("access denied");
      break;
    default:
      WriteError("it cannot be entered");
      break;
  }
  char number[kMaxDecimalDigits + 1];
  number[FormatDecimal(number, code)] = '\0';
  WriteError(" (I/O result ");
  WriteError(number);
  WriteError("); nothing was touched\n");
}

// Whether word `i` is -C (its directory the next word) or --directory=DIR:
// `directory` set to the directory, or to null where -C is the last word,
// and `used` to the number of words the option takes.
bool IsDirectoryOption(int count, const char* const* words, int i, const char** directory,
                       int* used) {
  if (SameWord(words[i], "-C")) {
    *used = 2;
    *directory = i + 1 < count ? words[i + 1] : nullptr;
    return true;
  }
  if (const char* rest = After(words[i], "--directory=")) {
    *used = 1;
    *directory = rest;
    return true;
  }
  return false;
}

}  // namespace

CommandLine ReadCommandLine(int count, const char* const* words) {
  CommandLine line = {Request::Run, false, false, 0, UsageFault::Unknown};
  count = WordCount(count, words);
  bool optionsEnded = false;
  for (int i = 1; i < count; ++i) {
    const char* word = words[i];
    const char* directory = nullptr;
    int used = 1;
    if (!optionsEnded) {
      if (AsksForHelp(word)) {
        line.Asked = Request::Help;
        return line;
      }
      if (SameWord(word, "--version") || SameWord(word, "-V")) {
        line.Asked = Request::Version;
        return line;
      }
      if (SameWord(word, "--check") || SameWord(word, "-n")) {
        line.Check = true;
        continue;
      }
      if (SameWord(word, "--quiet") || SameWord(word, "-q")) {
        line.Quiet = true;
        continue;
      }
      if (SameWord(word, "--")) {
        optionsEnded = true;
        continue;
      }
      if (IsDirectoryOption(count, words, i, &directory, &used)) {
        if (directory == nullptr) {
          line.Asked = Request::UsageError;
          line.Offending = i;
          line.Fault = UsageFault::MissingDirectory;
          return line;
        }
        i += used - 1;
        continue;
      }
    }
    line.Asked = Request::UsageError;
    line.Offending = i;
    line.Fault = optionsEnded ? UsageFault::Operand : UsageFault::Unknown;
    return line;
  }
  return line;
}

const char* NextDirectory(int count, const char* const* words, int* next) {
  count = WordCount(count, words);
  for (int i = *next < 1 ? 1 : *next; i < count; ++i) {
    if (SameWord(words[i], "--")) break;
    const char* directory = nullptr;
    int used = 1;
    if (IsDirectoryOption(count, words, i, &directory, &used) && directory != nullptr) {
      *next = i + used;
      return directory;
    }
  }
  *next = count;
  return nullptr;
}

void TakeCommandLine(int count, const char* const* words) {
  const CommandLine line = ReadCommandLine(count, words);
  switch (line.Asked) {
    case Request::Run:
      break;
    case Request::Help:
      WriteAnswer(kUsageText);
      EndRun(kExitDone);
    case Request::Version:
      WriteAnswer(kVersionText);
      EndRun(kExitDone);
    case Request::UsageError:
      WriteUsageError(line, words[line.Offending]);
      EndRun(kExitUsage);
  }
  // Each directory in turn, a relative one from the one before, as make -C
  // and git -C go; all before the first file operation.
  int next = 1;
  while (const char* directory = NextDirectory(count, words, &next)) {
    const IoResult entered = EnterDirectory(directory);
    if (entered != kIoOk) {
      WriteNoDirectory(directory, entered);
      EndRun(kExitNoDirectory);
    }
  }
  // What the run shows, once for all its screen writes: a check shows
  // nothing, quiet or not.
  Options.Check = line.Check;
  Options.Shows = line.Check   ? RunShows::Nothing
                  : line.Quiet ? RunShows::MessagesOnly
                               : RunShows::Everything;
}

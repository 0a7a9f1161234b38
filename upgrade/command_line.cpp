// The command line. Which arguments a build reads is the platform's rule
// (ArgumentRules); what they mean and every text they bring are here, once
// for every build.
#include "command_line.h"

#include "upgrade.h"

#ifndef QV_VERSION
#error "QV_VERSION must be the program's version, from the build"
#endif

const char kUsageText[] =
    "Usage: qvupgrade [-n | --check] [-q | --quiet] [-C DIR | --directory=DIR] [--]\n"
    "       qvupgrade -h | --help | -V | --version\n"
    "\n"
    "Upgrades the QV installation in the current directory from version 1.1 to\n"
    "1.11. Where the 7 bytes that qv.exe holds at the position recorded in\n"
    "setup.qv are not the stamp \"QV 1.11\", it writes the stamp behind the tag\n"
    "\"***\" in qv.exe and records the new position in setup.qv; where they are,\n"
    "the upgrade is done and setup.qv is erased. So a relocation takes two runs:\n"
    "the second one erases setup.qv.\n"
    "\n"
    "  -n, --check      change nothing, and say in one line on standard output\n"
    "                   what a run would do; its first word is relocate, erase,\n"
    "                   none, unusable, not-found, corrupt or error\n"
    "  -q, --quiet      no clearing, no banner, no dots: the messages alone\n"
    "  -C DIR, --directory=DIR\n"
    "                   work on the installation in DIR\n"
    "  -h, --help       show this text and exit (also /? on Windows)\n"
    "  -V, --version    show the version and exit\n"
    "  --               end of the options\n"
    "The DOS program QVUPG.COM reads /? alone and ignores any other argument.\n"
    "\n"
    "Exit status: 0 upgraded, or nothing to do; 64 a usage error; 66 DIR cannot\n"
    "be entered; 77 refused: another user can change the folder or a file (on\n"
    "Windows: a link that another user made); after Ctrl-C or a request to end\n"
    "(SIGINT, SIGTERM, SIGHUP) it ends by that signal, which a shell shows as\n"
    "130, 143 or 129 (255 on Windows); any other status is the I/O result of the\n"
    "step that failed, reported as \"Runtime error NNN at SSSS:OOOO.\" on\n"
    "standard output (165: a file changed under the run).\n"
    "With --check: 0 nothing to do, 1 a run would change files, 2 a run would\n"
    "not do its work; 64, 66, 77 and a break as above.\n"
    "\n"
    "More in the manual page qvupgrade(1) and in /usr/share/doc/qvupgrade/ where\n"
    "the Debian package is installed, and in README.txt beside qvupgrade.exe.\n";

const char kDosUsageText[] =
    "Usage: QVUPG [/?]\n"
    "\n"
    "Upgrades the QV installation in the current directory from version 1.1 to\n"
    "1.11. Where the 7 bytes that QV.EXE holds at the position recorded in\n"
    "SETUP.QV are not the stamp \"QV 1.11\", it writes the stamp behind the tag\n"
    "\"***\" in QV.EXE and records the new position in SETUP.QV; where they are,\n"
    "the upgrade is done and SETUP.QV is erased. So a relocation takes two runs:\n"
    "the second one erases SETUP.QV.\n"
    "\n"
    "  /?   show this text and exit; every other argument is ignored\n"
    "\n"
    "ERRORLEVEL: 0 upgraded or nothing to do; 1 the CPU is older than a 386;\n"
    "8 not enough memory; 255 Ctrl-Break or Ctrl-C; any other value is the I/O\n"
    "result of the step that failed, reported as \"Runtime error NNN at\n"
    "SSSS:OOOO.\" on standard output.\n";

const char kVersionText[] = "qvupgrade " QV_VERSION "\n";

namespace {

bool Same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The text behind `prefix` when `word` begins with it; null otherwise.
const char* After(const char* word, const char* prefix) {
  while (*prefix != '\0') {
    if (*word != *prefix) return nullptr;
    ++word;
    ++prefix;
  }
  return word;
}

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void WriteChecked(const char* text) {
  Check(WriteStandardStream(StandardStream::Output, text, Length(text)), At::WriteHelpOrVersion);
}

// Standard error takes the lines of the command line. They are not checked:
// the exit code says it all where standard error cannot take them.
void WriteError(const char* text) {
  WriteStandardStream(StandardStream::Error, text, Length(text));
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
  char number[4] = {static_cast<char>('0' + (code / 100) % 10),
                    static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10),
                    '\0'};
  WriteError(" (I/O result ");
  WriteError(number[0] != '0' ? number : number[1] != '0' ? number + 1 : number + 2);
  WriteError("); nothing was touched\n");
}

// Whether word `i` is -C (its directory the next word) or --directory=DIR:
// `directory` set to the directory, or to null where -C is the last word,
// and `used` to the number of words the option takes.
bool IsDirectoryOption(int count, const char* const* words, int i, const char** directory,
                       int* used) {
  if (Same(words[i], "-C")) {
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

// The number of words main() was given, up to the first null pointer.
int WordCount(int count, const char* const* words) {
  if (words == nullptr) return 0;
  int n = 0;
  while (n < count && words[n] != nullptr) ++n;
  return n;
}

}  // namespace

const char* UsageTextFor(const ArgumentRules& rules) {
  return rules.DashOptions ? kUsageText : kDosUsageText;
}

CommandLine ReadCommandLine(int count, const char* const* words, const ArgumentRules& rules) {
  CommandLine line = {Request::Run, false, false, 0, UsageFault::Unknown};
  count = WordCount(count, words);
  bool optionsEnded = false;
  for (int i = 1; i < count; ++i) {
    const char* word = words[i];
    const char* directory = nullptr;
    int used = 1;
    if (rules.DashOptions && !optionsEnded) {
      if (Same(word, "--help") || Same(word, "-h")) {
        line.Asked = Request::Help;
        return line;
      }
      if (Same(word, "--version") || Same(word, "-V")) {
        line.Asked = Request::Version;
        return line;
      }
      if (Same(word, "--check") || Same(word, "-n")) {
        line.Check = true;
        continue;
      }
      if (Same(word, "--quiet") || Same(word, "-q")) {
        line.Quiet = true;
        continue;
      }
      if (Same(word, "--")) {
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
    if (rules.SlashHelp && !optionsEnded && Same(word, "/?")) {
      line.Asked = Request::Help;
      return line;
    }
    if (rules.OthersRefused) {
      line.Asked = Request::UsageError;
      line.Offending = i;
      line.Fault = optionsEnded ? UsageFault::Operand : UsageFault::Unknown;
      return line;
    }
  }
  return line;
}

const char* NextDirectory(int count, const char* const* words, int* next) {
  count = WordCount(count, words);
  for (int i = *next < 1 ? 1 : *next; i < count; ++i) {
    if (Same(words[i], "--")) break;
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
  const ArgumentRules rules = CommandLineRules();
  const CommandLine line = ReadCommandLine(count, words, rules);
  switch (line.Asked) {
    case Request::Run:
      break;
    case Request::Help:
      WriteChecked(UsageTextFor(rules));
      EndRun(0);
    case Request::Version:
      WriteChecked(kVersionText);
      EndRun(0);
    case Request::UsageError:
      WriteUsageError(line, words[line.Offending]);
      EndRun(kExitUsage);
  }
  if (!rules.DashOptions) return;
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
  Options.Check = line.Check;
  Options.Quiet = line.Quiet;
  if (Options.Check) ReportFailureAsLine(kCheckErrorLead, kCheckWouldNotWork);
}

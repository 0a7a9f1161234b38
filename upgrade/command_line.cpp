// The command line. Which arguments a build reads is the platform's rule
// (ArgumentRules); what they mean and every text they bring are here, once
// for every build.
#include "command_line.h"

#ifndef QV_VERSION
#error "QV_VERSION must be the program's version, from the build"
#endif

const char kUsageText[] =
    "Usage: qvupgrade [--help | --version]\n"
    "\n"
    "Upgrades the QV installation in the current directory from version 1.1 to\n"
    "1.11. Where the 7 bytes that qv.exe holds at the position recorded in\n"
    "setup.qv are not the stamp \"QV 1.11\", it writes the stamp behind the tag\n"
    "\"***\" in qv.exe and records the new position in setup.qv; where they are,\n"
    "the upgrade is done and setup.qv is erased.\n"
    "\n"
    "  -h, --help     show this text and exit (also /? on Windows and DOS)\n"
    "  -V, --version  show the version and exit\n"
    "The DOS program QVUPG.COM reads /? alone and ignores any other argument.\n"
    "\n"
    "Exit codes: 0 upgraded or nothing to do; 64 an unknown argument; 255\n"
    "Ctrl-C or Ctrl-Break; any other code is the I/O result of the step that\n"
    "failed, reported as \"Runtime error NNN at SSSS:OOOO.\" on standard output.\n"
    "\n"
    "More in the manual page qvupgrade(1) and in README.md.\n";

const char kVersionText[] = "qvupgrade " QV_VERSION "\n";

namespace {

bool Same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void WriteChecked(const char* text) {
  Check(WriteStandardStream(StandardStream::Output, text, Length(text)), At::WriteHelpOrVersion);
}

// What is written for an argument that is not understood: one line. It is not
// checked: the exit code says it all where standard error cannot take it.
void WriteUsageError(const char* word) {
  static const char kHead[] = "qvupgrade: unknown argument \"";
  static const char kTail[] = "\"; see qvupgrade --help\n";
  WriteStandardStream(StandardStream::Error, kHead, sizeof kHead - 1);
  WriteStandardStream(StandardStream::Error, word, Length(word));
  WriteStandardStream(StandardStream::Error, kTail, sizeof kTail - 1);
}

}  // namespace

Request ReadCommandLine(int count, const char* const* words, const ArgumentRules& rules,
                        int* offending) {
  if (words == nullptr) return Request::Run;
  for (int i = 1; i < count && words[i] != nullptr; ++i) {
    const char* word = words[i];
    if (rules.DashOptions && (Same(word, "--help") || Same(word, "-h"))) return Request::Help;
    if (rules.DashOptions && (Same(word, "--version") || Same(word, "-V"))) {
      return Request::Version;
    }
    if (rules.SlashHelp && Same(word, "/?")) return Request::Help;
    if (rules.OthersRefused) {
      *offending = i;
      return Request::UsageError;
    }
  }
  return Request::Run;
}

void TakeCommandLine(int count, const char* const* words) {
  int offending = 0;
  switch (ReadCommandLine(count, words, CommandLineRules(), &offending)) {
    case Request::Run:
      return;
    case Request::Help:
      WriteChecked(kUsageText);
      EndRun(0);
    case Request::Version:
      WriteChecked(kVersionText);
      EndRun(0);
    case Request::UsageError:
      WriteUsageError(words[offending]);
      EndRun(kExitUsage);
  }
}

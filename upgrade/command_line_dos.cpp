// The command line of the DOS program: /N (the check) and /Q (quiet), in
// either case, as DOS programs read their switches, and the other programs'
// spellings of the same, --check, -n, --quiet and -q; /? asks for the usage
// text. Any other word that begins with / or - is a usage error; every other
// word is ignored, as the program has always ignored its arguments, so that
// batch files that pass it some keep working. It has no -C, --help or
// --version: the DOS program links none of them.
#include "../support/run_options.h"
#include "command_line.h"

namespace {

// Whether `word` is a slash, `letter` in either case, and nothing more.
bool IsSwitch(const char* word, char letter) {
  const char lower = static_cast<char>(letter | 0x20);
  return word[0] == '/' && (word[1] == letter || word[1] == lower) && word[2] == '\0';
}

bool AsksForCheck(const char* word) {
  return IsSwitch(word, 'N') || SameWord(word, "--check") || SameWord(word, "-n");
}

bool AsksForQuiet(const char* word) {
  return IsSwitch(word, 'Q') || SameWord(word, "--quiet") || SameWord(word, "-q");
}

bool LooksLikeAnOption(const char* word) { return word[0] == '/' || word[0] == '-'; }

// One line on the screen, where the program's messages go: the word at
// fault between quotes, a control character in it as a backslash and three
// octal digits, so that the line stays one line and shows what was typed.
[[noreturn]] void RefuseWord(const char* word) {
  constexpr char kLead[] = "QVUPG: unknown option \"";
  constexpr char kTail[] = "\"; see QVUPG /?\r\n";
  // A command tail holds at most 126 characters, each at most four here.
  constexpr size_t kLongestTail = 126;
  char line[sizeof kLead + 4 * kLongestTail + sizeof kTail];
  size_t n = 0;
  for (const char* p = kLead; *p != '\0'; ++p) line[n++] = *p;
  for (const char* p = word; *p != '\0' && n + 4 + sizeof kTail <= sizeof line; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch == 0x7F) {
      line[n++] = '\\';
      line[n++] = static_cast<char>('0' + (ch >> 6));
      line[n++] = static_cast<char>('0' + ((ch >> 3) & 7));
      line[n++] = static_cast<char>('0' + (ch & 7));
    } else {
      line[n++] = static_cast<char>(ch);
    }
  }
  for (const char* p = kTail; *p != '\0'; ++p) line[n++] = *p;
  ScreenWrite(line, n);
  EndRun(kExitUsage);
}

}  // namespace

CommandLine ReadCommandLine(int count, const char* const* words) {
  CommandLine line = {Request::Run, false, false, 0, UsageFault::Unknown};
  count = WordCount(count, words);
  for (int i = 1; i < count; ++i) {
    const char* word = words[i];
    if (AsksForHelp(word)) {
      line.Asked = Request::Help;
      return line;
    }
    if (AsksForCheck(word)) {
      line.Check = true;
    } else if (AsksForQuiet(word)) {
      line.Quiet = true;
    } else if (LooksLikeAnOption(word)) {
      line.Asked = Request::UsageError;
      line.Offending = i;
      return line;
    }
  }
  return line;
}

void TakeCommandLine(int count, const char* const* words) {
  const CommandLine line = ReadCommandLine(count, words);
  switch (line.Asked) {
    case Request::Run:
      break;
    case Request::Help:
      WriteAnswer(kUsageText);
      EndRun(kExitDone);
    case Request::Version:  // which no word asks for here
    case Request::UsageError:
      RefuseWord(words[line.Offending]);
  }
  // What the run shows, once for all its screen writes: a check shows
  // nothing, quiet or not.
  Options.Check = line.Check;
  Options.Shows = line.Check   ? RunShows::Nothing
                  : line.Quiet ? RunShows::MessagesOnly
                               : RunShows::Everything;
}

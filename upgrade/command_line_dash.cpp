// The command line of the hosted and the Windows program: the options, read
// as getopt reads them (short options combine, -C takes its directory glued
// on or as the next word, --directory DIR and --directory=DIR, "--" ends
// the options), the version, the usage errors and -C. Every word echoed back
// is quoted and escaped (support/text_line.h), so that it stays one line and
// drives no terminal. Which words ask for the usage text is
// the build's own (kHelpWords, beside its usage text).
#include "../support/check_line.h"
#include "../support/run_options.h"
#include "../support/text_line.h"
#include "command_line.h"

#ifndef QV_VERSION
#error "QV_VERSION must be the program's version, from the build"
#endif

const char kVersionText[] = "qvupgrade " QV_VERSION "\n";

namespace {

// What the next option of the command line is.
enum class Found : uint8_t {
  Check,
  Quiet,
  Help,
  Version,
  Directory,         // -C DIR, -CDIR, --directory DIR, --directory=DIR
  End,               // no word left
  Unknown,           // a word the build does not read
  UnknownLetter,     // a letter of a group of short options that is none
  MissingDirectory,  // -C or --directory as the last word
  Operand,           // a word behind "--"
};

struct Option {
  Found Kind;
  int Word;               // the word it was found in
  const char* Directory;  // with Found::Directory
};

// Where the reading of the command line stands: the word, the letter in a
// group of short options (0: at the start of a word) and whether "--" has
// ended the options.
struct Cursor {
  int Word;
  int Letter;
  bool OptionsEnded;
};

// The text behind `prefix` when `word` begins with it; null otherwise.
const char* After(const char* word, const char* prefix) {
  while (*prefix != '\0') {
    if (*word != *prefix) return nullptr;
    ++word;
    ++prefix;
  }
  return word;
}

// Whether the short option `letter` asks for the usage text: "-h" is one of
// the build's help words.
bool LetterAsksForHelp(char letter) {
  const char word[3] = {'-', letter, '\0'};
  return AsksForHelp(word);
}

// The next letter of the group of short options that `at` stands in, as
// getopt reads one: letters that take nothing combine (-nq), -C takes the
// rest of the word (-CDIR) or, where that is empty, the next word.
Option NextLetter(int count, const char* const* words, Cursor* at) {
  const int word = at->Word;
  const char* text = words[word];
  const char letter = text[at->Letter++];
  if (text[at->Letter] == '\0') {
    ++at->Word;
    at->Letter = 0;
  }
  switch (letter) {
    case 'n':
      return {Found::Check, word, nullptr};
    case 'q':
      return {Found::Quiet, word, nullptr};
    case 'V':
      return {Found::Version, word, nullptr};
    case 'C':
      if (at->Letter != 0) {
        const char* rest = text + at->Letter;
        ++at->Word;
        at->Letter = 0;
        return {Found::Directory, word, rest};
      }
      if (at->Word < count) return {Found::Directory, word, words[at->Word++]};
      return {Found::MissingDirectory, word, nullptr};
    default:
      break;
  }
  if (LetterAsksForHelp(letter)) return {Found::Help, word, nullptr};
  return {Found::UnknownLetter, word, nullptr};
}

// The next option from `at` on, which moves past it. The first word is the
// program's own name; `at` starts at word 1.
Option NextOption(int count, const char* const* words, Cursor* at) {
  if (at->Letter != 0) return NextLetter(count, words, at);
  if (at->Word >= count) return {Found::End, at->Word, nullptr};
  const int word = at->Word++;
  const char* text = words[word];
  if (at->OptionsEnded) return {Found::Operand, word, nullptr};
  if (AsksForHelp(text)) return {Found::Help, word, nullptr};
  if (SameWord(text, "--")) {
    // Any word behind it is an operand.
    at->OptionsEnded = true;
    if (at->Word >= count) return {Found::End, at->Word, nullptr};
    return {Found::Operand, at->Word++, nullptr};
  }
  if (SameWord(text, "--check")) return {Found::Check, word, nullptr};
  if (SameWord(text, "--quiet")) return {Found::Quiet, word, nullptr};
  if (SameWord(text, "--version")) return {Found::Version, word, nullptr};
  if (const char* rest = After(text, "--directory=")) return {Found::Directory, word, rest};
  if (SameWord(text, "--directory")) {
    if (at->Word < count) return {Found::Directory, word, words[at->Word++]};
    return {Found::MissingDirectory, word, nullptr};
  }
  // A group of short options: "-" and a letter or more; "-" alone and
  // "--..." are words of their own.
  if (text[0] == '-' && text[1] != '\0' && text[1] != '-') {
    at->Word = word;
    at->Letter = 1;
    return NextLetter(count, words, at);
  }
  return {Found::Unknown, word, nullptr};
}

// The lines on standard error. They are not checked: the exit code says it
// all where standard error cannot take them.
using ErrorLine = TextLine<4 * kMaxPath + 256>;

void WriteLine(ErrorLine& line) {
  line.AddChar('\n');
  WriteStandardStream(StandardStream::Error, line.Text, line.Length);
}

// The letter of a group of short options that is no option: the first one
// that is none of those that take nothing, before any -C.
char UnknownLetterOf(const char* word) {
  for (const char* p = word + 1; *p != '\0'; ++p) {
    if (*p != 'n' && *p != 'q' && *p != 'V' && !LetterAsksForHelp(*p)) return *p;
  }
  return '\0';
}

void WriteUsageError(const CommandLine& line, const char* word) {
  static ErrorLine out;
  out.Clear();
  switch (line.Fault) {
    case UsageFault::Unknown: {
      const char letter = UnknownLetterOf(word);
      if (word[0] == '-' && word[1] != '-' && word[1] != '\0' && word[2] != '\0' &&
          letter != '\0') {
        // A letter in a group: named, and the group it stands in.
        const char option[3] = {'-', letter, '\0'};
        out.Add("qvupgrade: unknown option ");
        out.AddQuoted(option);
        out.Add(" in ");
        out.AddQuoted(word);
      } else {
        out.Add("qvupgrade: unknown argument ");
        out.AddQuoted(word);
      }
      break;
    }
    case UsageFault::Operand:
      out.Add("qvupgrade: the program takes no operand, but got ");
      out.AddQuoted(word);
      break;
    case UsageFault::MissingDirectory:
      out.Add("qvupgrade: a directory must follow ");
      out.AddQuoted(word);
      break;
  }
  out.Add("; see qvupgrade --help");
  WriteLine(out);
}

// Why a directory cannot be entered, in words and as the code.
void AddWhyNotEntered(ErrorLine& line, IoResult code) {
  switch (code) {
    case kIoFileNotFound:
      line.Add("it does not exist");
      break;
    case kIoPathNotFound:
      line.Add("the path leads to no directory");
      break;
    case kIoAccessDenied:
      line.Add("access denied");
      break;
    default:
      line.Add("it cannot be entered");
      break;
  }
  line.Add(" ");
  line.AddResult(code);
}

// The directory that cannot be entered, named by its absolute path (as
// given where the system cannot make one), on standard error and, in a
// check, as the check's line "no-directory"; then the exit sequence.
[[noreturn]] void RefuseDirectory(const char* path, IoResult code) {
  static char absolute[kMaxPath + 1];
  const char* named = AbsolutePath(path, absolute) == kIoOk ? absolute : path;
  static ErrorLine line;
  line.Clear();
  line.Add("qvupgrade: cannot enter the directory ");
  line.AddQuoted(named);
  line.Add(": ");
  AddWhyNotEntered(line, code);
  line.Add("; nothing was touched");
  WriteLine(line);
  if (!Options.Check) EndRun(kExitNoDirectory);
  line.Clear();
  line.Add("no-directory ");
  line.AddQuoted(named);
  line.Add(" cannot be entered: ");
  AddWhyNotEntered(line, code);
  EndCheck(line.Text, line.Length, kExitNoDirectory);
}

}  // namespace

CommandLine ReadCommandLine(int count, const char* const* words) {
  CommandLine line = {Request::Run, false, false, 0, UsageFault::Unknown};
  count = WordCount(count, words);
  Cursor at = {1, 0, false};
  for (;;) {
    const Option option = NextOption(count, words, &at);
    switch (option.Kind) {
      case Found::Check:
        line.Check = true;
        continue;
      case Found::Quiet:
        line.Quiet = true;
        continue;
      case Found::Directory:
        continue;
      case Found::Help:
        line.Asked = Request::Help;
        return line;
      case Found::Version:
        line.Asked = Request::Version;
        return line;
      case Found::End:
        return line;
      case Found::Unknown:
      case Found::UnknownLetter:
        line.Fault = UsageFault::Unknown;
        break;
      case Found::MissingDirectory:
        line.Fault = UsageFault::MissingDirectory;
        break;
      case Found::Operand:
        line.Fault = UsageFault::Operand;
        break;
    }
    line.Asked = Request::UsageError;
    line.Offending = option.Word;
    return line;
  }
}

const char* NextDirectory(int count, const char* const* words, int* next) {
  count = WordCount(count, words);
  // A directory's option ends its word, so the reading goes on from a word.
  Cursor at = {*next < 1 ? 1 : *next, 0, false};
  for (;;) {
    const Option option = NextOption(count, words, &at);
    if (option.Kind == Found::Directory) {
      *next = at.Word;
      return option.Directory;
    }
    if (option.Kind != Found::Check && option.Kind != Found::Quiet) break;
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
  // What the run shows, once for all its screen writes: a check shows
  // nothing, quiet or not. Set before the directories, so that a check
  // answers one that cannot be entered with its line.
  Options.Check = line.Check;
  Options.Shows = line.Check   ? RunShows::Nothing
                  : line.Quiet ? RunShows::MessagesOnly
                               : RunShows::Everything;
  // Each directory in turn, a relative one from the one before, as make -C
  // and git -C go; all before the first file operation.
  int next = 1;
  while (const char* directory = NextDirectory(count, words, &next)) {
    const IoResult entered = EnterDirectory(directory);
    if (entered != kIoOk) RefuseDirectory(directory, entered);
  }
}

// What the arguments ask for, and the usage text that answers them: one
// table of word lists with a column for each program's command line. This
// file is built once for each program, linked with the core files that
// program links (QV_COMMAND_LINE_OF names it), so that each command line is
// tested as it is linked, not as a run-time choice.
#include "../../upgrade/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#ifndef QV_COMMAND_LINE_OF
#error "QV_COMMAND_LINE_OF must name the program whose command line is linked"
#endif

namespace {

const std::string kBuild = QV_COMMAND_LINE_OF;

struct Expect {
  Request request;
  int offending = 0;  // with UsageError: the index of the word at fault
  UsageFault fault = UsageFault::Unknown;
  bool check = false;
  bool quiet = false;
};

struct Row {
  std::vector<const char*> words;  // behind the program's name
  Expect hosted, windows, dos;
};

const Expect kRun = {Request::Run};
const Expect kHelp = {Request::Help};
const Expect kVersion = {Request::Version};
const Expect kCheck = {Request::Run, 0, UsageFault::Unknown, true, false};
const Expect kQuiet = {Request::Run, 0, UsageFault::Unknown, false, true};
const Expect kCheckQuiet = {Request::Run, 0, UsageFault::Unknown, true, true};
Expect Bad(int index) { return {Request::UsageError, index}; }
Expect Operand(int index) { return {Request::UsageError, index, UsageFault::Operand}; }
Expect NoDirectory(int index) { return {Request::UsageError, index, UsageFault::MissingDirectory}; }

const Row kRows[] = {
    {{}, kRun, kRun, kRun},
    {{"--help"}, kHelp, kHelp, Bad(1)},
    {{"-h"}, kHelp, kHelp, Bad(1)},
    {{"--version"}, kVersion, kVersion, Bad(1)},
    {{"-V"}, kVersion, kVersion, Bad(1)},
    {{"/?"}, Bad(1), kHelp, kHelp},
    {{"-?"}, Bad(1), Bad(1), Bad(1)},
    {{"/h"}, Bad(1), Bad(1), Bad(1)},
    {{"--HELP"}, Bad(1), Bad(1), Bad(1)},
    {{"-v"}, Bad(1), Bad(1), Bad(1)},
    {{"--help="}, Bad(1), Bad(1), Bad(1)},
    {{"--hel"}, Bad(1), Bad(1), Bad(1)},
    {{"-hV"}, Bad(1), Bad(1), Bad(1)},
    {{""}, Bad(1), Bad(1), kRun},
    {{"-"}, Bad(1), Bad(1), Bad(1)},
    {{"setup.qv"}, Bad(1), Bad(1), kRun},
    {{"--help", "--frob"}, kHelp, kHelp, Bad(1)},
    {{"--frob", "--help"}, Bad(1), Bad(1), Bad(1)},
    {{"-V", "-h"}, kVersion, kVersion, Bad(1)},
    {{"x", "/?"}, Bad(1), Bad(1), kHelp},
    {{"/?", "--frob"}, Bad(1), kHelp, kHelp},
    {{"/?x"}, Bad(1), Bad(1), Bad(1)},
    // The run's options, in any order, and what they cannot be.
    {{"--check"}, kCheck, kCheck, kCheck},
    {{"-n"}, kCheck, kCheck, kCheck},
    {{"--quiet"}, kQuiet, kQuiet, kQuiet},
    {{"-q"}, kQuiet, kQuiet, kQuiet},
    {{"-q", "-n"}, kCheckQuiet, kCheckQuiet, kCheckQuiet},
    {{"-nq"}, Bad(1), Bad(1), Bad(1)},
    {{"--check=yes"}, Bad(1), Bad(1), Bad(1)},
    {{"--CHECK"}, Bad(1), Bad(1), Bad(1)},
    {{"-n", "--frob"}, Bad(2), Bad(2), Bad(2)},
    {{"-n", "--help"}, kHelp, kHelp, Bad(2)},
    // -C takes the next word whatever it is; --directory= the rest of its own.
    {{"-C", "dir"}, kRun, kRun, Bad(1)},
    {{"-C", "--help"}, kRun, kRun, Bad(1)},
    {{"-C", "-n"}, kRun, kRun, Bad(1)},
    {{"-C", "a", "-C", "b", "-q"}, kQuiet, kQuiet, Bad(1)},
    {{"--directory=dir"}, kRun, kRun, Bad(1)},
    {{"--directory="}, kRun, kRun, Bad(1)},
    {{"-C"}, NoDirectory(1), NoDirectory(1), Bad(1)},
    {{"-n", "-C"}, NoDirectory(2), NoDirectory(2), Bad(2)},
    {{"--directory"}, Bad(1), Bad(1), Bad(1)},
    {{"-Cdir"}, Bad(1), Bad(1), Bad(1)},
    {{"--dir=x"}, Bad(1), Bad(1), Bad(1)},
    // "--" ends the options; the program takes no operands.
    {{"--"}, kRun, kRun, Bad(1)},
    {{"-n", "--"}, kCheck, kCheck, Bad(2)},
    {{"--", "-n"}, Operand(2), Operand(2), Bad(1)},
    {{"--", "--help"}, Operand(2), Operand(2), Bad(1)},
    {{"--", "/?"}, Operand(2), Operand(2), Bad(1)},
    {{"--", "--"}, Operand(2), Operand(2), Bad(1)},
    {{"--", "x", "--help"}, Operand(2), Operand(2), Bad(1)},
    {{"-C", "--", "x"}, Bad(3), Bad(3), Bad(1)},
    // The DOS program's switches, /N and /Q in either case, beside the other
    // programs' spellings, which keep their case; any other word that
    // begins with / or - is a usage error there, every other word ignored.
    {{"/N"}, Bad(1), Bad(1), kCheck},
    {{"/n"}, Bad(1), Bad(1), kCheck},
    {{"/Q"}, Bad(1), Bad(1), kQuiet},
    {{"/q"}, Bad(1), Bad(1), kQuiet},
    {{"/q", "/N"}, Bad(1), Bad(1), kCheckQuiet},
    {{"/N", "-q"}, Bad(1), Bad(1), kCheckQuiet},
    {{"--quiet", "/n"}, Bad(2), Bad(2), kCheckQuiet},
    {{"/N", "/N"}, Bad(1), Bad(1), kCheck},
    {{"/NQ"}, Bad(1), Bad(1), Bad(1)},
    {{"/N/Q"}, Bad(1), Bad(1), Bad(1)},
    {{"/N:"}, Bad(1), Bad(1), Bad(1)},
    {{"/"}, Bad(1), Bad(1), Bad(1)},
    {{"-N"}, Bad(1), Bad(1), Bad(1)},
    {{"--Quiet"}, Bad(1), Bad(1), Bad(1)},
    {{"/N", "/?"}, Bad(1), Bad(1), kHelp},
    {{"/X", "/?"}, Bad(1), Bad(1), Bad(1)},
    {{"FAST", "/N"}, Bad(1), Bad(1), kCheck},
    {{"C:\\QV", "/Q", "FAST"}, Bad(1), Bad(1), kQuiet},
    {{"/N", "x", "/Y"}, Bad(1), Bad(1), Bad(3)},
};

std::string Describe(const std::vector<const char*>& words) {
  std::ostringstream out;
  for (const char* w : words) out << " \"" << w << "\"";
  return out.str();
}

// The column of the program linked.
const Expect& Wanted(const Row& row) {
  if (kBuild == "hosted") return row.hosted;
  if (kBuild == "windows") return row.windows;
  EXPECT_EQ(kBuild, "dos");
  return row.dos;
}

void ExpectRead(const std::vector<const char*>& words, const Expect& want) {
  std::vector<const char*> argv = {"qvupgrade"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  const CommandLine got = ReadCommandLine(static_cast<int>(argv.size() - 1), argv.data());
  const std::string where = kBuild + ":" + Describe(words);
  EXPECT_EQ(static_cast<int>(got.Asked), static_cast<int>(want.request)) << where;
  if (want.request == Request::UsageError) {
    EXPECT_EQ(got.Offending, want.offending) << where;
    EXPECT_EQ(static_cast<int>(got.Fault), static_cast<int>(want.fault)) << where;
  }
  if (want.request == Request::Run) {
    EXPECT_EQ(got.Check, want.check) << where;
    EXPECT_EQ(got.Quiet, want.quiet) << where;
  }
}

TEST(CommandLine, ReadsTheWordsAsItsProgramDoes) {
  for (const Row& row : kRows) ExpectRead(row.words, Wanted(row));
}

// A system may start a program with no arguments at all, not even its name.
TEST(CommandLine, NoWordsAtAllIsARun) {
  EXPECT_EQ(ReadCommandLine(0, nullptr).Asked, Request::Run);
  const char* const onlyName[] = {"qvupgrade", nullptr};
  EXPECT_EQ(ReadCommandLine(1, onlyName).Asked, Request::Run);
}

// Lines of at most 79 printable characters: a line of 80 and its line end
// would leave an empty line behind it on an 80-column screen. The DOS
// program's text fits one screen of 25 rows.
void ExpectFitsTheScreen(const char* usage, int mostLines) {
  std::istringstream text(usage);
  std::string line;
  int lines = 0;
  while (std::getline(text, line)) {
    ++lines;
    EXPECT_LT(line.size(), 80u) << line;
    for (const char ch : line) EXPECT_TRUE(ch >= ' ' && ch <= '~') << line;
  }
  EXPECT_GE(lines, 5);
  EXPECT_LE(lines, mostLines);
  EXPECT_EQ(std::string(usage).back(), '\n');
}

// What each program's usage text must name, and what it must not: the
// options and statuses it has, and nothing of the other programs.
struct UsageRow {
  const char* build;
  int mostLines;
  std::vector<const char*> names;
  std::vector<const char*> namesNot;
};

// The options, the statuses and the check's first words of the programs
// with options, and the words of one of them.
std::vector<const char*> OptionsAnd(std::initializer_list<const char*> more) {
  std::vector<const char*> words = {
      "--check",  "-n,",       " --quiet", "-q,",  "-C DIR", "--directory=DIR", "  --  ", "--help",
      "-V,",      " 64 ",      " 66 ",     " 77 ", "165",    "relocate",        "erase",  "none",
      "unusable", "not-found", "corrupt",  "error"};
  words.insert(words.end(), more);
  return words;
}

const UsageRow kUsageRows[] = {
    {"hosted",
     40,
     OptionsAnd({"130", "143", "129", "SIGTERM", "qvupgrade(1)", "/usr/share/doc"}),
     {"/?", "255", "Windows", "README.txt", "DOS", "QVUPG", "ERRORLEVEL"}},
    {"windows",
     40,
     OptionsAnd({"/?", "255", "Ctrl-Break", "README.txt"}),
     {"130", "SIGINT", "signal", "qvupgrade(1)", "/usr/", "Debian", "DOS", "QVUPG", "ERRORLEVEL"}},
    {"dos",
     24,
     {"QVUPG", "/N", "/Q", "/?", "--check", "-n)", "--quiet", "-q)", "ERRORLEVEL", " 64 ", "254",
      "255"},
     {"--help", "--version", " -h", " -V", " -C", "--directory", "qvupgrade", "Windows",
      "README.txt"}},
};

TEST(CommandLine, TheUsageTextFitsAnEightyColumnScreen) {
  for (const UsageRow& row : kUsageRows) {
    if (kBuild == row.build) ExpectFitsTheScreen(kUsageText, row.mostLines);
  }
}

// The text names what its program reads and nothing it does not.
TEST(CommandLine, TheUsageTextIsItsProgramsOwn) {
  const std::string usage = kUsageText;
  int rows = 0;
  for (const UsageRow& row : kUsageRows) {
    if (kBuild != row.build) continue;
    ++rows;
    for (const char* word : row.names) EXPECT_NE(usage.find(word), std::string::npos) << word;
    for (const char* word : row.namesNot) EXPECT_EQ(usage.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(rows, 1) << kBuild;
}

// Every word that asks for the usage text does, alone and before others.
TEST(CommandLine, EachHelpWordAsksForTheUsageText) {
  ASSERT_NE(kHelpWords[0], nullptr);
  for (const char* const* help = kHelpWords; *help != nullptr; ++help) {
    const char* const alone[] = {"qvupgrade", *help, nullptr};
    EXPECT_EQ(ReadCommandLine(2, alone).Asked, Request::Help) << *help;
    const char* const first[] = {"qvupgrade", *help, "--frob", nullptr};
    EXPECT_EQ(ReadCommandLine(3, first).Asked, Request::Help) << *help;
  }
}

}  // namespace

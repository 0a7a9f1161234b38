// What the arguments ask for under each build's rules, and the texts that
// answer them: one table of word lists against the three sets of rules.
#include "../../upgrade/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr ArgumentRules kHosted = {true, false, true};
constexpr ArgumentRules kWindows = {true, true, true};
constexpr ArgumentRules kDos = {false, true, false};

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
    {{"--help"}, kHelp, kHelp, kRun},
    {{"-h"}, kHelp, kHelp, kRun},
    {{"--version"}, kVersion, kVersion, kRun},
    {{"-V"}, kVersion, kVersion, kRun},
    {{"/?"}, Bad(1), kHelp, kHelp},
    {{"-?"}, Bad(1), Bad(1), kRun},
    {{"/h"}, Bad(1), Bad(1), kRun},
    {{"--HELP"}, Bad(1), Bad(1), kRun},
    {{"-v"}, Bad(1), Bad(1), kRun},
    {{"--help="}, Bad(1), Bad(1), kRun},
    {{"--hel"}, Bad(1), Bad(1), kRun},
    {{"-hV"}, Bad(1), Bad(1), kRun},
    {{""}, Bad(1), Bad(1), kRun},
    {{"-"}, Bad(1), Bad(1), kRun},
    {{"setup.qv"}, Bad(1), Bad(1), kRun},
    {{"--help", "--frob"}, kHelp, kHelp, kRun},
    {{"--frob", "--help"}, Bad(1), Bad(1), kRun},
    {{"-V", "-h"}, kVersion, kVersion, kRun},
    {{"x", "/?"}, Bad(1), Bad(1), kHelp},
    {{"/?", "--frob"}, Bad(1), kHelp, kHelp},
    {{"/?x"}, Bad(1), Bad(1), kRun},
    // The run's options, in any order, and what they cannot be.
    {{"--check"}, kCheck, kCheck, kRun},
    {{"-n"}, kCheck, kCheck, kRun},
    {{"--quiet"}, kQuiet, kQuiet, kRun},
    {{"-q"}, kQuiet, kQuiet, kRun},
    {{"-q", "-n"}, kCheckQuiet, kCheckQuiet, kRun},
    {{"-nq"}, Bad(1), Bad(1), kRun},
    {{"--check=yes"}, Bad(1), Bad(1), kRun},
    {{"--CHECK"}, Bad(1), Bad(1), kRun},
    {{"-n", "--frob"}, Bad(2), Bad(2), kRun},
    {{"-n", "--help"}, kHelp, kHelp, kRun},
    // -C takes the next word whatever it is; --directory= the rest of its own.
    {{"-C", "dir"}, kRun, kRun, kRun},
    {{"-C", "--help"}, kRun, kRun, kRun},
    {{"-C", "-n"}, kRun, kRun, kRun},
    {{"-C", "a", "-C", "b", "-q"}, kQuiet, kQuiet, kRun},
    {{"--directory=dir"}, kRun, kRun, kRun},
    {{"--directory="}, kRun, kRun, kRun},
    {{"-C"}, NoDirectory(1), NoDirectory(1), kRun},
    {{"-n", "-C"}, NoDirectory(2), NoDirectory(2), kRun},
    {{"--directory"}, Bad(1), Bad(1), kRun},
    {{"-Cdir"}, Bad(1), Bad(1), kRun},
    {{"--dir=x"}, Bad(1), Bad(1), kRun},
    // "--" ends the options; the program takes no operands.
    {{"--"}, kRun, kRun, kRun},
    {{"-n", "--"}, kCheck, kCheck, kRun},
    {{"--", "-n"}, Operand(2), Operand(2), kRun},
    {{"--", "--help"}, Operand(2), Operand(2), kRun},
    {{"--", "/?"}, Operand(2), Operand(2), kHelp},
    {{"--", "--"}, Operand(2), Operand(2), kRun},
    {{"--", "x", "--help"}, Operand(2), Operand(2), kRun},
    {{"-C", "--", "x"}, Bad(3), Bad(3), kRun},
};

std::string Describe(const std::vector<const char*>& words) {
  std::ostringstream out;
  for (const char* w : words) out << " \"" << w << "\"";
  return out.str();
}

void ExpectRead(const std::vector<const char*>& words, const ArgumentRules& rules,
                const Expect& want, const char* build) {
  std::vector<const char*> argv = {"qvupgrade"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  const CommandLine got = ReadCommandLine(static_cast<int>(argv.size() - 1), argv.data(), rules);
  const std::string where = build + (":" + Describe(words));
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

TEST(CommandLine, EachBuildReadsTheWordsByItsRules) {
  for (const Row& row : kRows) {
    ExpectRead(row.words, kHosted, row.hosted, "hosted");
    ExpectRead(row.words, kWindows, row.windows, "windows");
    ExpectRead(row.words, kDos, row.dos, "dos");
  }
}

// A system may start a program with no arguments at all, not even its name.
TEST(CommandLine, NoWordsAtAllIsARun) {
  EXPECT_EQ(ReadCommandLine(0, nullptr, kWindows).Asked, Request::Run);
  const char* const onlyName[] = {"qvupgrade", nullptr};
  EXPECT_EQ(ReadCommandLine(1, onlyName, kWindows).Asked, Request::Run);
  int next = 0;
  EXPECT_EQ(NextDirectory(0, nullptr, &next), nullptr);
}

std::vector<std::string> Directories(std::vector<const char*> words) {
  words.insert(words.begin(), "qvupgrade");
  std::vector<std::string> out;
  int next = 1;
  while (const char* d = NextDirectory(static_cast<int>(words.size()), words.data(), &next)) {
    out.emplace_back(d);
  }
  return out;
}

// The directories come in the order given, each option's own word and no
// other; none behind "--".
TEST(CommandLine, DirectoriesInTheOrderGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Directories({}), V{});
  EXPECT_EQ(Directories({"-n", "-q"}), V{});
  EXPECT_EQ(Directories({"-C", "a"}), V{"a"});
  EXPECT_EQ(Directories({"-C", "-C", "-n"}), V{"-C"});
  EXPECT_EQ(Directories({"-C", "a", "--directory=b", "-q", "-C", "c"}), (V{"a", "b", "c"}));
  EXPECT_EQ(Directories({"--directory="}), V{""});
  EXPECT_EQ(Directories({"-C", "a", "--"}), V{"a"});
  EXPECT_EQ(Directories({"-C", "--", "-q"}), V{"--"});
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

TEST(CommandLine, UsageTextsFitAnEightyColumnScreen) {
  ExpectFitsTheScreen(kUsageText, 40);
  ExpectFitsTheScreen(kDosUsageText, 24);
}

// Each text names what its build reads and nothing it does not.
TEST(CommandLine, EachBuildGetsItsOwnUsageText) {
  EXPECT_EQ(UsageTextFor(kHosted), kUsageText);
  EXPECT_EQ(UsageTextFor(kWindows), kUsageText);
  EXPECT_EQ(UsageTextFor(kDos), kDosUsageText);
  const std::string dos = kDosUsageText;
  for (const char* word : {"--", " -h", " -V", " -n", " -q", " -C", "qvupgrade"}) {
    EXPECT_EQ(dos.find(word), std::string::npos) << word;
  }
  for (const char* word : {"QVUPG", "/?", "ERRORLEVEL"}) {
    EXPECT_NE(dos.find(word), std::string::npos) << word;
  }
  const std::string hosted = kUsageText;
  for (const char* word :
       {"--check",  "-n,",    "--quiet",   "-q,",          "-C DIR",    "--directory=DIR",
        "  --  ",   "--help", "--version", "qvupgrade(1)", " 64 ",      " 66 ",
        " 77 ",     "130",    "143",       "129",          "255",       "165",
        "relocate", "erase",  "none",      "unusable",     "not-found", "corrupt",
        "error"}) {
    EXPECT_NE(hosted.find(word), std::string::npos) << word;
  }
}

TEST(CommandLine, VersionIsNameAndDottedNumber) {
  const std::string version = kVersionText;
  ASSERT_EQ(version.rfind("qvupgrade ", 0), 0u);
  EXPECT_EQ(version.back(), '\n');
  const std::string number = version.substr(10, version.size() - 11);
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << number;
}

}  // namespace

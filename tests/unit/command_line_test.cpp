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
  int offending;  // with UsageError: the index of the word at fault
};

struct Row {
  std::vector<const char*> words;  // behind the program's name
  Expect hosted, windows, dos;
};

constexpr Expect kRun = {Request::Run, 0};
constexpr Expect kHelp = {Request::Help, 0};
constexpr Expect kVersion = {Request::Version, 0};
constexpr Expect Bad(int index) { return {Request::UsageError, index}; }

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
    {{"--"}, Bad(1), Bad(1), kRun},
    {{"setup.qv"}, Bad(1), Bad(1), kRun},
    {{"--help", "--frob"}, kHelp, kHelp, kRun},
    {{"--frob", "--help"}, Bad(1), Bad(1), kRun},
    {{"-V", "-h"}, kVersion, kVersion, kRun},
    {{"x", "/?"}, Bad(1), Bad(1), kHelp},
    {{"/?", "--frob"}, Bad(1), kHelp, kHelp},
    {{"/?x"}, Bad(1), Bad(1), kRun},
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
  int offending = -1;
  const Request got =
      ReadCommandLine(static_cast<int>(argv.size() - 1), argv.data(), rules, &offending);
  EXPECT_EQ(static_cast<int>(got), static_cast<int>(want.request))
      << build << ":" << Describe(words);
  if (want.request == Request::UsageError) {
    EXPECT_EQ(offending, want.offending) << build << ":" << Describe(words);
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
  int offending = -1;
  EXPECT_EQ(ReadCommandLine(0, nullptr, kWindows, &offending), Request::Run);
  const char* const onlyName[] = {"qvupgrade", nullptr};
  EXPECT_EQ(ReadCommandLine(1, onlyName, kWindows, &offending), Request::Run);
  EXPECT_EQ(offending, -1);
}

// The text goes unchanged to an 80-column DOS screen: a line of 80 characters
// and its line end would leave an empty line behind it.
TEST(CommandLine, UsageTextFitsAnEightyColumnScreen) {
  std::istringstream text(kUsageText);
  std::string line;
  int lines = 0;
  while (std::getline(text, line)) {
    ++lines;
    EXPECT_LT(line.size(), 80u) << line;
    for (const char ch : line) EXPECT_TRUE(ch >= ' ' && ch <= '~') << line;
  }
  EXPECT_GE(lines, 5);
  EXPECT_LE(lines, 24) << "the usage text must fit one screen";
  EXPECT_EQ(std::string(kUsageText).back(), '\n');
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

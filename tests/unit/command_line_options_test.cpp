// The parts of the command line that only the programs with options have
// (the hosted and the Windows program): the directories of -C and the
// version line. Linked with the hosted program's core files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../upgrade/command_line.h"

namespace {

std::vector<std::string> Directories(std::vector<const char*> words) {
  words.insert(words.begin(), "qvupgrade");
  std::vector<std::string> out;
  int next = 1;
  while (const char* d = NextDirectory(static_cast<int>(words.size()), words.data(), &next)) {
    out.emplace_back(d);
  }
  return out;
}

// The directories come in the order given, each option's own word (or the
// rest of it) and no other; none behind "--".
TEST(CommandLineOptions, DirectoriesInTheOrderGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Directories({}), V{});
  EXPECT_EQ(Directories({"-n", "-q"}), V{});
  EXPECT_EQ(Directories({"-C", "a"}), V{"a"});
  EXPECT_EQ(Directories({"-C", "-C", "-n"}), V{"-C"});
  EXPECT_EQ(Directories({"-C", "a", "--directory=b", "-q", "-C", "c"}), (V{"a", "b", "c"}));
  EXPECT_EQ(Directories({"--directory="}), V{""});
  EXPECT_EQ(Directories({"-C", "a", "--"}), V{"a"});
  EXPECT_EQ(Directories({"-C", "--", "-q"}), V{"--"});
  // As getopt takes them: glued on, in a group, or the next word.
  EXPECT_EQ(Directories({"-Ca", "-nCb", "--directory", "c", "-qC", "d", "--directory=e"}),
            (V{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(Directories({"-nC", "--", "-Cx"}), (V{"--", "x"}));
  EXPECT_EQ(Directories({"--directory", "-C", "-Cn"}), (V{"-C", "n"}));
  EXPECT_EQ(Directories({"-n", "--", "-Cx"}), V{});
  int next = 0;
  EXPECT_EQ(NextDirectory(0, nullptr, &next), nullptr);
}

TEST(CommandLineOptions, VersionIsNameAndDottedNumber) {
  const std::string version = kVersionText;
  ASSERT_EQ(version.rfind("qvupgrade ", 0), 0u);
  EXPECT_EQ(version.back(), '\n');
  const std::string number = version.substr(10, version.size() - 11);
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << number;
}

}  // namespace

// The file variable's binding, which every backend shares: the name kept up
// to kMaxFileName characters whatever the variable held before, and the
// variable closed, so that every operation but an open refuses it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "../../platform/platform.h"

namespace {

struct BindingRow {
  const char* label;
  std::string name;  // the bytes passed
  size_t length;     // how many of them are passed
  std::string kept;  // the name the variable holds afterwards
};

// The row's label in the test list, not its bytes.
void PrintTo(const BindingRow& row, std::ostream* out) { *out << row.label; }

std::string Repeated(char ch, size_t count) { return std::string(count, ch); }

const BindingRow kBindings[] = {
    {"empty", "", 0, ""},
    {"short", "setup.qv", 8, "setup.qv"},
    {"length_counts_not_the_nul", "qv.exeTRAILING", 6, "qv.exe"},
    {"longest_kept_whole", Repeated('a', kMaxFileName), kMaxFileName, Repeated('a', kMaxFileName)},
    {"one_too_long_is_cut", Repeated('b', kMaxFileName + 1), kMaxFileName + 1,
     Repeated('b', kMaxFileName)},
    {"far_too_long_is_cut", Repeated('c', 300), 300, Repeated('c', kMaxFileName)},
};

class Binding : public testing::TestWithParam<BindingRow> {};

TEST_P(Binding, KeepsTheNameAndLeavesTheVariableClosed) {
  const BindingRow& row = GetParam();
  // What an earlier open left: a handle, a record size, a longer name.
  FileVar file;
  for (char& ch : file.Name) ch = 'x';
  file.Handle = 5;
  file.RecordSize = 9;
  file.IsOpen = true;

  AssignFile(file, row.name.data(), row.length);

  EXPECT_EQ(std::string(file.Name), row.kept);
  EXPECT_FALSE(file.IsOpen);
  EXPECT_EQ(file.RecordSize, 1);
  EXPECT_EQ(file.Handle, -1);
  uint8_t byte = 0;
  EXPECT_EQ(ReadRecords(file, &byte, 1), kIoFileNotOpen);
  EXPECT_EQ(CloseFile(file), kIoFileNotOpen);
}

INSTANTIATE_TEST_SUITE_P(Platform, Binding, testing::ValuesIn(kBindings),
                         [](const testing::TestParamInfo<BindingRow>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace

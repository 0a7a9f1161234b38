// The test harness's own pieces, which every runner trusts: the record
// builder, the program's texts, the screen grid and the case language's
// predefined messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"

namespace qvtest {
namespace {

struct RecordRow {
  const char* name;
  int32_t stampPos;
  std::string text;
  std::vector<uint8_t> stampPosBytes;  // bytes 124 to 127
  size_t kept;                         // the length byte
};

TEST(SetupRecordBytes, FieldsAtTheirOffsetsOnTheFiller) {
  const RecordRow rows[] = {
      {"reference", 100, "QV 1.11", {100, 0, 0, 0}, 7},
      {"all four bytes", 0x12345678, "", {0x78, 0x56, 0x34, 0x12}, 0},
      {"negative", -1, "a", {0xFF, 0xFF, 0xFF, 0xFF}, 1},
      {"text beyond the record", 0, std::string(200, 'x'), {0, 0, 0, 0}, 190},
  };
  for (const RecordRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes record = MakeSetupRecord(row.stampPos, row.text);
    ASSERT_EQ(record.size(), 385u);
    EXPECT_EQ(StampPosOf(record), static_cast<uint32_t>(row.stampPos)) << "read back";
    for (size_t i = 0; i < 385; ++i) {
      if (i >= 124 && i < 128) {
        EXPECT_EQ(record[i], row.stampPosBytes[i - 124]) << "StampPos byte " << i;
      } else if (i == 194) {
        EXPECT_EQ(record[i], row.kept) << "the length byte";
      } else if (i > 194 && i <= 194 + row.kept) {
        // Stored as A5h minus the character.
        EXPECT_EQ(record[i], static_cast<uint8_t>(0xA5 - row.text[i - 195])) << "text byte " << i;
      } else {
        EXPECT_EQ(record[i], static_cast<uint8_t>(i * 37 + 11)) << "filler byte " << i;
      }
    }
  }
}

TEST(SetupRecordBytes, AnotherFillerKeepsItsBytesBesideTheFields) {
  const Bytes record = MakeSetupRecord(1500, kReferenceStamp, Bytes(385, 0));
  Bytes expected(385, 0);
  expected[124] = 0xDC;  // 1500 = 05DCh
  expected[125] = 0x05;
  expected[194] = 7;
  const std::string stamp = "QV 1.11";
  for (size_t i = 0; i < 7; ++i) expected[195 + i] = static_cast<uint8_t>(0xA5 - stamp[i]);
  EXPECT_EQ(FirstDifference(expected, record), "");
  EXPECT_EQ(StampPosOf(Bytes(record.begin(), record.begin() + 127)), 0u) << "a field cut short";
}

TEST(ProgramTexts, ReportNamesTheCodeAndTheStepsLocation) {
  const struct {
    int code;
    At where;
    const char* report;
  } rows[] = {
      {2, At::ReadSetupRecord, "Runtime error 002 at 0001:0010.\r\n"},
      {160, At::CommitStamp, "Runtime error 160 at 0002:0038.\r\n"},
      {255, At::CloseProbedFile, "Runtime error 255 at 0003:0010.\r\n"},
      {5, static_cast<At>(0xABCD00EF), "Runtime error 005 at ABCD:00EF.\r\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(RunErrorReport(row.code, row.where), row.report);
}

TEST(ProgramTexts, ScreenStreamsAsTheProgramWritesThem) {
  EXPECT_EQ(BannerStream(), "\f\r\nUpgrading from version 1.1 to version 1.11...");
  EXPECT_EQ(DoneStream(), "\r\nDone.\r\n");
  EXPECT_EQ(CorruptStream(), "QV.EXE is corrupt!\r\n");
  EXPECT_EQ(NotFoundStream(), "QV.EXE not found!\r\n");
  EXPECT_EQ(BreakStream(), "^C\r\n");
}

TEST(ScreenGrid, WrapsAtTheRightEdgeScrollsAtTheBottomAndClears) {
  ScreenGrid grid;
  grid.row = 24;
  grid.column = 78;
  grid.Put("abc");  // "c" wraps onto a new last row, the screen scrolls
  EXPECT_EQ(grid.rows[23].substr(78), "ab");
  EXPECT_EQ(grid.rows[24].substr(0, 1), "c");
  EXPECT_EQ(grid.row, 24);
  EXPECT_EQ(grid.column, 1);
  grid.Put("\rX");  // a carriage return goes back to the start of the row
  EXPECT_EQ(grid.rows[24].substr(0, 1), "X");
  grid.Put("\fhi\r\nthere");
  EXPECT_EQ(grid.Lines(), (std::vector<std::string>{"hi", "there"}));
  EXPECT_EQ(grid.row, 1);
  EXPECT_EQ(grid.column, 5);
  // Eighty characters fill the row and move the cursor to the next one.
  grid.Put("\f" + std::string(80, '.'));
  EXPECT_EQ(grid.row, 1);
  EXPECT_EQ(grid.column, 0);
  EXPECT_EQ(StreamWithoutClearing("\fa\fb"), "ab");
}

// A table in a file of its own, read as the runners read theirs.
std::vector<Case> Load(const std::string& text, const std::string& build = "") {
  const TempDir dir;
  const std::string path = dir.path() + "/table.txt";
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
  return LoadCases(path, build);
}

TEST(CaseLanguage, TheProgramsMessagesComeDefined) {
  const std::vector<Case> cases = Load(
      "case relocation\n"
      "  setup pos=100\n"
      "  target size=300 at=40:\"***\"\n"
      "  screen \"{banner}{dots:1}{done}\"\n"
      "case others\n"
      "  screen \"{corrupt}{notfound}\"\n");
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[0].runs[0].screen, BannerStream() + "." + DoneStream());
  EXPECT_EQ(cases[1].runs[0].screen, CorruptStream() + NotFoundStream());
  EXPECT_EQ(cases[0].setup.bytes, MakeSetupRecord(100, kReferenceStamp));
}

TEST(CaseLanguage, AnUnknownNameIsRefusedWithItsLine) {
  try {
    Load("case a\n  screen \"{banner}\"\ncase b\n  screen \"{bannner}\"\n");
    ADD_FAILURE() << "the table was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "case table line 4: unknown {bannner}");
  }
}

}  // namespace
}  // namespace qvtest

// The core's pieces where a table of inputs says more than a whole run: the
// short strings, the scrambling, the record's fields, the report's text and
// the presence test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../platform/platform.h"
#include "../../setup_record/setup_record.h"
#include "../../support/support.h"
#include "../../upgrade/upgrade.h"
#include "../harness/process.h"

namespace {

template <size_t N>
std::string Text(const ShortString<N>& s) {
  return std::string(reinterpret_cast<const char*>(s.Chars), s.Length);
}

ShortString<255> Make(const std::string& text) {
  ShortString<255> s{};
  StoreText(s, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return s;
}

TEST(ShortString, StoreKeepsTheFirstNAndLeavesTheRestInPlace) {
  ShortString<7> s{};
  StoreText(s, reinterpret_cast<const uint8_t*>("abcdefghij"), 10);
  EXPECT_EQ(Text(s), "abcdefg");
  StoreText(s, reinterpret_cast<const uint8_t*>("XY"), 2);
  EXPECT_EQ(Text(s), "XY");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Chars), 7), "XYcdefg");
}

TEST(ShortString, EqualityIsLengthAndEveryByte) {
  struct Row {
    std::string a, b;
    bool equal;
  } rows[] = {
      {"QV 1.11", "QV 1.11", true},
      {"QV 1.11", "qV 1.11", false},
      {"QV 1.11", "QV 1.1", false},
      {"", "", true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(TextEquals(Make(r.a), Make(r.b)), r.equal) << r.a << " / " << r.b;
}

TEST(Unscramble, MapsEachByteToKeyMinusItAndIsItsOwnInverse) {
  ShortString<255> all{};
  for (int i = 0; i < 255; ++i) all.Chars[i] = static_cast<uint8_t>(i + 1);
  all.Length = 255;
  const ShortString<255> once = Unscramble(all);
  ASSERT_EQ(once.Length, 255);
  for (int i = 0; i < 255; ++i) {
    EXPECT_EQ(once.Chars[i], static_cast<uint8_t>(kScrambleKey - (i + 1)));
  }
  EXPECT_TRUE(TextEquals(Unscramble(once), all));
  EXPECT_EQ(Unscramble(Make("")).Length, 0);
  EXPECT_EQ(Text(Unscramble(Make("aaa"))), std::string(3, static_cast<char>(kScrambleKey - 'a')));
}

TEST(Unscramble, TheReferenceStampIsQv111) {
  ShortString<255> stored{};
  StoreText(stored, kReferenceStamp, kStampLength);
  EXPECT_EQ(Text(Unscramble(stored)), "QV 1.11");
  EXPECT_EQ(Text(ReferenceStamp()), "QV 1.11");
}

TEST(SetupRecordFields, StampPosIsLittleEndianAndSigned) {
  struct Row {
    uint8_t bytes[4];
    int32_t value;
  } rows[] = {
      {{0, 0, 0, 0}, 0},
      {{0, 0, 1, 0}, 65536},
      {{1, 2, 0, 0}, 513},
      {{0x2C, 1, 0, 0}, 300},
      {{0xFB, 0xFF, 0xFF, 0xFF}, -5},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0x7FFFFFFF},
  };
  for (const Row& r : rows) {
    memcpy(SetupRecord.Bytes + kStampPosOffset, r.bytes, 4);
    EXPECT_EQ(StampPos(), r.value);
    memset(SetupRecord.Bytes + kStampPosOffset, 0xAA, 4);
    SetStampPos(r.value);
    EXPECT_EQ(memcmp(SetupRecord.Bytes + kStampPosOffset, r.bytes, 4), 0) << r.value;
  }
}

TEST(SetupRecordFields, StampTextLengthIsCutToTheRecord) {
  for (int length : {0, 7, 190, 191, 255}) {
    SetupRecord.Bytes[kStampTextOffset] = static_cast<uint8_t>(length);
    EXPECT_EQ(StampTextLength(), std::min(length, 190));
  }
}

TEST(Report, DecimalNumbersWithLeadingZerosToTheWidthAsked) {
  struct Row {
    uint32_t value;
    size_t minDigits;
    const char* text;
  } rows[] = {
      {0, 1, "0"},   {7, 3, "007"},     {255, 3, "255"},       {1000, 3, "1000"},
      {43, 1, "43"}, {4096, 2, "4096"}, {0, 10, "0000000000"}, {4294967295u, 1, "4294967295"},
  };
  for (const Row& r : rows) {
    char out[kMaxDecimalDigits];
    const size_t n = FormatDecimal(out, r.value, r.minDigits);
    EXPECT_EQ(std::string(out, n), r.text) << r.value;
  }
}

TEST(Report, CodeInThreeDigitsLocationInUpperCaseHex) {
  struct Row {
    IoResult code;
    At where;
    const char* text;
  } rows[] = {
      {2, At::ReadSetupRecord, "Runtime error 002 at 0001:0010."},
      {101, At::WriteStamp, "Runtime error 101 at 0002:0030."},
      {162, At::CloseProbedFile, "Runtime error 162 at 0003:0010."},
      {100, static_cast<At>(0xABCD00EF), "Runtime error 100 at ABCD:00EF."},
  };
  for (const Row& r : rows) {
    char out[kReportSize];
    const size_t n = FormatRunError(out, r.code, r.where);
    EXPECT_EQ(std::string(out, n), r.text);
  }
}

// The presence test runs in a directory of its own, with the working
// directory moved there for the test.
class FileExistsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

  // The descriptors open for writing: the backend keeps the folder and a
  // descriptor that pins each file found (O_PATH, which reads and writes
  // nothing) for the whole run, but every file it opens for writing it
  // closes again.
  static int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (const dirent* e = readdir(d)) {
      const int flags = fcntl(atoi(e->d_name), F_GETFL);
      if (e->d_name[0] != '.' && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) ++n;
    }
    closedir(d);
    return n;
  }

  static void Touch(const std::string& name, const char* content) {
    const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content, strlen(content)), static_cast<ssize_t>(strlen(content)));
    close(fd);
  }

  qvtest::TempDir dir_;
  char saved_[4096];
};

TEST_F(FileExistsTest, AbsentPresentAndUnopenable) {
  Touch("present.qv", "contents");
  ASSERT_EQ(mkdir("folder.qv", 0755), 0);
  const int before = OpenDescriptors();
  EXPECT_FALSE(FileExists(Make("absent.qv")));
  EXPECT_TRUE(FileExists(Make("present.qv")));
  EXPECT_TRUE(FileExists(Make("PRESENT.QV"))) << "names match without regard to case";
  EXPECT_TRUE(FileExists(Make("folder.qv"))) << "refused, but there";
  EXPECT_EQ(OpenDescriptors(), before) << "every file it opened for writing is closed again";
  struct stat st;
  ASSERT_EQ(stat("present.qv", &st), 0);
  EXPECT_EQ(st.st_size, 8);
}

TEST_F(FileExistsTest, AReadOnlyFileIsThere) {
  Touch("locked.qv", "contents");
  ASSERT_EQ(chmod("locked.qv", 0444), 0);
  ASSERT_EQ(chmod(".", 0755), 0);
  // Root opens a read-only file for writing all the same: the test runs as a
  // user whom the permission bits bind.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (open("locked.qv", O_RDWR) >= 0) _exit(4);  // the bits do not bind: no test
    _exit(FileExists(Make("locked.qv")) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "permission bits do not bind this user";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(FileExistsTest, ALongNameIsTestedByItsFirst79Characters) {
  const std::string name79(79, 'n');
  Touch(name79, "");
  EXPECT_TRUE(FileExists(Make(name79 + "tail")));
  EXPECT_FALSE(FileExists(Make(std::string(78, 'n'))));
}

}  // namespace

// Targets past 4 GiB, as sparse files: StampPos holds 32 bits, so a tag must
// end at or before offset 2^32 - 1 to be recorded; a later one is treated as
// absent, like the end of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "../harness/program_under_test.h"

namespace qvtest {
namespace {

constexpr off_t kFourGiB = off_t{1} << 32;
// Standard error is no terminal here: the clearing writes nothing.
const std::string kBanner = OnPipe(StreamWithoutClearing(BannerStream()));

// A sparse target of 4 GiB and 100 bytes, zero but for `tagAt`.
bool MakeSparseTarget(const std::string& path, off_t tagAt) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, kFourGiB + 100) == 0 && pwrite(fd, "***", 3, tagAt) == 3;
  close(fd);
  return ok;
}

ProcessResult RunUpgrade(const std::string& dir) {
  ProcessOptions options;
  options.argv = ProgramUnderTest();
  options.directory = dir;
  options.timeoutSeconds = 120;
  return RunProcess(options);
}

TEST(LargeTarget, TagEndingAtTheLastRecordablePositionIsFound) {
  TempDir dir;
  const std::string target = dir.path() + "/qv.exe";
  if (!MakeSparseTarget(target, kFourGiB - 4)) GTEST_SKIP() << "no room for a sparse 4 GiB file";
  WriteFileBytes(dir.path() + "/setup.qv", MakeSetupRecord(100, kReferenceStamp));

  const ProcessResult first = RunUpgrade(dir.path());
  EXPECT_EQ(first.exitCode, 0);
  const uint32_t read = 0xFFFFFFFFu;  // every byte up to the one at 2^32 - 2
  EXPECT_EQ(first.standardError, kBanner + std::string(read / 201, '.') + OnPipe(DoneStream()));
  // Recorded as the 32-bit value 0xFFFFFFFF, which the next run takes as
  // unsigned again.
  EXPECT_EQ(ReadFileBytes(dir.path() + "/setup.qv"), MakeSetupRecord(-1, kReferenceStamp));
  char stamp[8] = {};
  const int fd = open(target.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, stamp, 7, kFourGiB - 1), 7);
  close(fd);
  EXPECT_STREQ(stamp, kReferenceStamp);

  const ProcessResult second = RunUpgrade(dir.path());
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.standardError, "");
  EXPECT_NE(access((dir.path() + "/setup.qv").c_str(), F_OK), 0) << "erased: the stamp is in place";
}

TEST(LargeTarget, TagEndingPastTheLastRecordablePositionIsNotFound) {
  TempDir dir;
  const std::string target = dir.path() + "/qv.exe";
  if (!MakeSparseTarget(target, kFourGiB - 3)) GTEST_SKIP() << "no room for a sparse 4 GiB file";
  const Bytes setup = MakeSetupRecord(100, kReferenceStamp);
  WriteFileBytes(dir.path() + "/setup.qv", setup);

  const ProcessResult run = RunUpgrade(dir.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError,
            kBanner + std::string(0xFFFFFFFFu / 201, '.') + OnPipe(CorruptStream()));
  EXPECT_EQ(ReadFileBytes(dir.path() + "/setup.qv"), setup);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kFourGiB + 100);
}

}  // namespace
}  // namespace qvtest

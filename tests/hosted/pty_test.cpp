// The hosted program on a terminal: an 80x25 pseudo-terminal as its
// controlling terminal, the screen read back through a terminal emulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/pty_screen.h"

namespace qvtest {
namespace {

const std::string kBanner = "Upgrading from version 1.1 to version 1.11...";

class Terminal : public testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(Terminal, RelocationShowsBannerDotsAndDone) {
  // The tag ends with byte 20103: 100 dots, 35 on the banner line, 65 below.
  WriteFileBytes(Path("setup.qv"), MakeSetupRecord(100, "QV 1.11"));
  Bytes target = Letters(30000);
  std::fill_n(target.begin() + 20100, 3, '*');
  WriteFileBytes(Path("qv.exe"), target);

  PtyRun run({QV_PROGRAM}, dir_.path());
  EXPECT_EQ(run.Wait(20), 0);
  EXPECT_EQ(run.Rows(),
            WholeScreen({"", kBanner + std::string(35, '.'), std::string(65, '.'), "Done."}));
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), MakeSetupRecord(20103, "QV 1.11"));
}

TEST_F(Terminal, CorruptMessageFollowsTheDots) {
  WriteFileBytes(Path("setup.qv"), MakeSetupRecord(100, "QV 1.11"));
  WriteFileBytes(Path("qv.exe"), Letters(2010));

  PtyRun run({QV_PROGRAM}, dir_.path());
  EXPECT_EQ(run.Wait(20), 0);
  EXPECT_EQ(run.Rows(), WholeScreen({"", kBanner + std::string(10, '.') + "QV.EXE is corrupt!"}));
}

TEST_F(Terminal, NotFoundIsWrittenAtTheCursorWithoutClearing) {
  WriteFileBytes(Path("setup.qv"), MakeSetupRecord(100, "QV 1.11"));

  PtyRun run({QV_PROGRAM}, dir_.path());
  EXPECT_EQ(run.Wait(20), 0);
  EXPECT_EQ(run.Rows(), WholeScreen({"QV.EXE not found!"}));
  EXPECT_EQ(run.Received().find('\x1b'), std::string::npos) << "the screen must not be cleared";
}

TEST_F(Terminal, RunTimeErrorReportFollowsTheDots) {
  // The file size limit stops the stamp from being appended behind a tag at
  // the very end: a short write of the stamp.
  const Bytes setup = MakeSetupRecord(100, "QV 1.11");
  WriteFileBytes(Path("setup.qv"), setup);
  Bytes target = Letters(603);
  std::fill_n(target.end() - 3, 3, '*');
  WriteFileBytes(Path("qv.exe"), target);

  PtyRun run({QV_PROGRAM}, dir_.path(), static_cast<long>(target.size()));
  EXPECT_EQ(run.Wait(20), 101);
  EXPECT_EQ(run.Rows(),
            WholeScreen({"", kBanner + std::string(3, '.') + "Runtime error 101 at 0002:0030."}));
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), setup);
  EXPECT_EQ(ReadFileBytes(Path("qv.exe")), target);
}

TEST_F(Terminal, CtrlCDuringALongScanEndsWith255AndChangesNothing) {
  // A sparse gigabyte with the tag at its very end: were the break missed,
  // the stamp would be appended and the record rewritten.
  const Bytes setup = MakeSetupRecord(100, "QV 1.11");
  WriteFileBytes(Path("setup.qv"), setup);
  constexpr off_t kSize = off_t{1} << 30;
  {
    const int fd = open(Path("qv.exe").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    ASSERT_EQ(pwrite(fd, "***", 3, kSize - 3), 3);
    close(fd);
  }

  PtyRun run({QV_PROGRAM}, dir_.path());
  // The terminal is read only as fast as this test reads it, so the scan
  // cannot run ahead of the keystroke.
  ASSERT_TRUE(run.ReadUntil([](const PtyRun& r) { return CountOf(r.Received(), ".") > 200; }, 20));
  run.Type("\x03");
  EXPECT_EQ(run.Wait(60), 255);

  EXPECT_EQ(CountOf(run.Received(), "^C"), 1u);
  // "^C" and its line end directly behind the dots, on the screen as in what
  // was sent (less the terminal's own echo of the keystroke, a bare 0x03;
  // the terminal turns each line feed into CR LF on the way).
  std::string sent = run.Received();
  sent.erase(std::remove(sent.begin(), sent.end(), '\x03'), sent.end());
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent.substr(sent.size() - 6), ".^C\r\r\n");
  std::string screen;
  for (const std::string& row : run.Rows()) screen += row;
  ASSERT_GE(screen.size(), 3u);
  EXPECT_EQ(screen.substr(screen.size() - 3), ".^C");
  EXPECT_EQ(run.Received().find("Done."), std::string::npos);
  EXPECT_EQ(ReadFileBytes(Path("setup.qv")), setup);
  struct stat st;
  ASSERT_EQ(stat(Path("qv.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
}

}  // namespace
}  // namespace qvtest

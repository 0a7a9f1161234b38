// Links among the installation's files, on the Windows program under Wine.
// Wine makes no symbolic links or junctions of Windows' own (its
// CreateSymbolicLink does nothing, it refuses to set a reparse point) and
// shows a Unix symbolic link as the file it leads to, so the program runs as
// traced_program.exe with one name made to look like a symbolic link by the
// system's answers (QV_FAKE_LINK, traced_program.cpp): owned by another user
// it is refused before anything is read or written, owned by the running
// user it is followed. And qv.exe a hard link of setup.qv, refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "wine.h"

namespace qvtest {
namespace {

struct LinkCase {
  const char* name;
  const char* caseName;  // the fixture, from the case table
  const char* fakeLink;  // QV_FAKE_LINK
  bool refused;          // otherwise the run is the case's own
  const char* fileName;  // the name in the refusal
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// The name Wine gives the anonymous user, the fake links' other owner.
const std::string kWineAnonymous = "NT AUTHORITY\\ANONYMOUS LOGON";

class Link : public testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    const std::string skip = HelperSkipReason(QV_TRACED_PROGRAM);
    if (!skip.empty()) GTEST_SKIP() << skip;
    UseWineEnvironment();
  }
};

TEST_P(Link, ForeignRefusedOwnFollowed) {
  const LinkCase& param = GetParam();
  const Case& c = FindCase(param.caseName);
  TempDir dir;
  WriteFixture(c, dir.path());
  const TracedRun run = RunTraced(dir.path(), {std::string("QV_FAKE_LINK=") + param.fakeLink});
  ASSERT_FALSE(run.result.timedOut);
  const RunExpectation& want = c.runs.front();
  if (param.refused) {
    EXPECT_EQ(run.result.exitCode, 77);
    EXPECT_EQ(run.result.standardOutput, "");
    EXPECT_EQ(Printable(run.result.standardError),
              Printable(std::string("qvupgrade: not run: ") + param.fileName +
                        " is a link that another user made (" + kWineAnonymous +
                        "); remove it, or run as that user\r\n"));
  } else {
    EXPECT_EQ(run.result.exitCode, want.exitCode);
    EXPECT_EQ(Printable(run.result.standardOutput), Printable(want.standardOutput));
    EXPECT_EQ(Printable(run.result.standardError), Printable(StreamWithoutClearing(want.screen)));
  }
  for (const std::string& difference :
       CompareFiles(param.refused ? AsLeft(c, Left::Nothing) : c, 0, dir.path())) {
    ADD_FAILURE() << difference;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Link,
    testing::Values(
        // Refused at the first look at each file: setup.qv's presence test,
        // qv.exe's open.
        LinkCase{"foreign_link_as_setup_qv", "tag_ending_at_byte_402", "setup.qv:foreign", true,
                 "setup.qv"},
        LinkCase{"foreign_link_as_qv_exe", "tag_ending_at_byte_402", "qv.exe:foreign", true,
                 "qv.exe"},
        LinkCase{"foreign_link_as_qv_exe_with_the_stamp_in_place", "reference_stamp_in_place",
                 "qv.exe:foreign", true, "qv.exe"},
        // The user's own links are followed: both files written through them,
        // setup.qv erased through its link.
        LinkCase{"own_link_as_setup_qv", "tag_ending_at_byte_402", "setup.qv:own", false, ""},
        LinkCase{"own_link_as_qv_exe", "tag_ending_at_byte_402", "qv.exe:own", false, ""},
        LinkCase{"own_link_as_setup_qv_erased", "reference_stamp_in_place", "setup.qv:own", false,
                 ""}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// qv.exe and setup.qv one file under two names (a hard link, which Wine
// shows as one file index and a count of two names): refused at the first
// look at the setup file, nothing written.
TEST(HardLink, QvExeThatIsTheSetupFileIsRefused) {
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  TempDir dir;
  // A record that holds a tag of its own, so that a scan of it would find one.
  Bytes setup = MakeSetupRecord(300, "QV 2.00");
  Poke(setup, 297, {'*', '*', '*'});
  WriteFileBytes(dir.path() + "/setup.qv", setup);
  ASSERT_EQ(link((dir.path() + "/setup.qv").c_str(), (dir.path() + "/qv.exe").c_str()), 0);
  ProcessOptions options;
  options.argv = WineArgv();
  options.directory = dir.path();
  options.environment = WineEnvironment(false);
  const ProcessResult run = RunUnderWine(options, "hard link");
  EXPECT_EQ(run.exitCode, 77);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError.rfind("qvupgrade: not run: setup.qv ", 0), 0u)
      << Printable(run.standardError);
  EXPECT_NE(run.standardError.find("more than one name"), std::string::npos) << Printable(run.standardError);
  EXPECT_EQ(run.standardError.find('\n'), run.standardError.size() - 1)
      << "one line: " << Printable(run.standardError);
  EXPECT_EQ(FirstDifference(setup, ReadFileBytes(dir.path() + "/setup.qv")), "");
}

}  // namespace
}  // namespace qvtest

// Whom the Windows program trusts, under Wine: the owners and DACLs of the
// installation folder and both files, files of several names, and links on
// the whole way to each file.
//
// Wine keeps no security descriptor of its own: it makes one of the Unix
// owner (the running user, or the anonymous user for any other) and the
// permission bits (the owner's and everyone's rights), and keeps a count of
// names. What that shows runs on the program itself (WineKeeps). Entries
// for Users, Authenticated Users or another user's SID, inherit-only
// entries and NULL DACLs it cannot show, and it makes no links of Windows'
// own: those run on traced_program.exe with the system's answers faked
// (QV_FAKE_DACL, QV_FAKE_LINK; traced_program.cpp).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "wine.h"

namespace qvtest {
namespace {

// The case every row runs: the stamp to relocate, both files written by an
// ordinary run.
constexpr const char* kCase = "tag_ending_at_byte_402";

// The Windows name Wine gives a folder of this machine.
std::string WindowsPath(const std::string& path) {
  char resolved[PATH_MAX];
  std::string windows =
      "Z:" + std::string(realpath(path.c_str(), resolved) != nullptr ? resolved : path.c_str());
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the words of a refusal say, for each kind of problem.
constexpr const char* kForeignOwner = "belongs to another user";
constexpr const char* kWritable = "writable by other users";
constexpr const char* kSeveralNames = "more than one name";
constexpr const char* kForeignLink = "is a link that another user made";

// The one line of a refusal of `subject`, which says `what`: nothing on
// standard output, exit 77.
void ExpectRefusal(const ProcessResult& got, const std::string& subject, const char* what) {
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, 77);
  EXPECT_EQ(got.standardOutput, "");
  const std::string& line = got.standardError;
  EXPECT_EQ(line.rfind("qvupgrade: not run: " + subject + " ", 0), 0u) << Printable(line);
  EXPECT_NE(line.find(what), std::string::npos) << Printable(line);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << Printable(line);
}

// The case's own run.
void ExpectOrdinaryRun(const ProcessResult& got, const Case& c) {
  ASSERT_FALSE(got.timedOut);
  const RunExpectation& want = c.runs.front();
  EXPECT_EQ(got.exitCode, want.exitCode);
  EXPECT_EQ(Printable(got.standardOutput), Printable(want.standardOutput));
  EXPECT_EQ(Printable(got.standardError), Printable(StreamWithoutClearing(want.screen)));
}

// Nothing written, made durable or erased: the traced program's record. (The
// setup file is open by the time qv.exe is judged: its record is read
// first.)
void ExpectNothingWritten(const TracedRun& run) {
  for (const std::string& call : run.calls) {
    for (const char* change : {"write ", "flush ", "delete "}) {
      EXPECT_NE(call.rfind(change, 0), 0u) << "before the refusal: " << call;
    }
  }
}

void ExpectFiles(const Case& c, const std::string& folder) {
  for (const std::string& difference : CompareFiles(c, 0, folder)) ADD_FAILURE() << difference;
}

// --- What Wine keeps ---------------------------------------------------------

// The folder holding the fixture, and another on the same file system for
// a second name.
struct Stage {
  std::string dir;
  std::string elsewhere;
  std::string In(const char* name) const { return dir + "/" + name; }
};

struct KeptRow {
  const char* name;
  std::function<void(const Stage&)> make;
  // The folder the run is given with -C, "" for none: the fixture is then in
  // that subfolder.
  const char* folder;
  std::function<std::string(const Stage&)> subject;
  const char* what;
  bool needsRoot;  // a chown
};

void PrintTo(const KeptRow& row, std::ostream* os) { *os << row.name; }

class WineKeeps : public testing::TestWithParam<KeptRow> {};

TEST_P(WineKeeps, RefusedBeforeAnythingIsTouched) {
  const KeptRow& row = GetParam();
  const std::string skip = WineSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (row.needsRoot && !IsRoot()) GTEST_SKIP() << "not root: no file of another user";
  UseWineEnvironment();
  const Case& c = FindCase(kCase);
  TempDir run;
  TempDir elsewhere;
  Stage stage{run.path(), elsewhere.path()};
  if (row.folder[0] != '\0') {
    stage.dir = run.path() + "/" + row.folder;
    ASSERT_EQ(mkdir(stage.dir.c_str(), 0755), 0);
  }
  WriteFixture(c, stage.dir);
  row.make(stage);
  ProcessOptions options;
  options.argv = WineArgv();
  if (row.folder[0] != '\0') {
    options.argv.push_back("-C");
    options.argv.push_back(row.folder);
  }
  options.directory = run.path();
  options.environment = WineEnvironment(false);
  const ProcessResult got = RunUnderWine(options, row.name);
  ExpectRefusal(got, row.subject(stage), row.what);
  // Permissions put back, so that the files can be compared.
  chmod(stage.dir.c_str(), 0755);
  ExpectFiles(AsLeft(c, Left::Nothing), stage.dir);
}

std::string TheFolder(const Stage& s) { return WindowsPath(s.dir); }
std::string SetupFile(const Stage& /*unused*/) { return "setup.qv"; }
std::string TargetFile(const Stage& /*unused*/) { return "qv.exe"; }

void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }
void GiveAway(const std::string& path) {
  ASSERT_EQ(chown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
}
void SecondName(const Stage& s, const char* name) {
  ASSERT_EQ(link(s.In(name).c_str(), (s.elsewhere + "/" + name).c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WineKeeps,
    testing::Values(
        // Everyone's rights are the permission bits for others.
        KeptRow{"folder_writable_by_everyone", [](const Stage& s) { Chmod(s.dir, 0777); }, "",
                TheFolder, kWritable, false},
        KeptRow{"folder_given_with_dash_c_writable_by_everyone",
                [](const Stage& s) { Chmod(s.dir, 0757); }, "inst", TheFolder, kWritable, false},
        KeptRow{"setup_qv_writable_by_everyone",
                [](const Stage& s) { Chmod(s.In("setup.qv"), 0666); }, "", SetupFile, kWritable,
                false},
        KeptRow{"qv_exe_writable_by_everyone", [](const Stage& s) { Chmod(s.In("qv.exe"), 0646); },
                "", TargetFile, kWritable, false},
        // Another Unix owner is the anonymous user.
        KeptRow{"folder_of_another_user", [](const Stage& s) { GiveAway(s.dir); }, "", TheFolder,
                kForeignOwner, true},
        KeptRow{"setup_qv_of_another_user", [](const Stage& s) { GiveAway(s.In("setup.qv")); }, "",
                SetupFile, kForeignOwner, true},
        KeptRow{"qv_exe_of_another_user", [](const Stage& s) { GiveAway(s.In("qv.exe")); }, "",
                TargetFile, kForeignOwner, true},
        // A second name in another folder, the user's own file all the same.
        KeptRow{"setup_qv_with_a_second_name", [](const Stage& s) { SecondName(s, "setup.qv"); },
                "", SetupFile, kSeveralNames, false},
        KeptRow{"qv_exe_with_a_second_name", [](const Stage& s) { SecondName(s, "qv.exe"); }, "",
                TargetFile, kSeveralNames, false}),
    [](const testing::TestParamInfo<KeptRow>& info) { return info.param.name; });

// --- DACLs that Wine cannot keep, faked --------------------------------------

struct DaclRow {
  const char* name;
  const char* object;  // "setup.qv", "qv.exe", or "" for the installation folder
  const char* entry;   // SID:MASK[:FLAGS] of QV_FAKE_DACL
  bool refused;
};

void PrintTo(const DaclRow& row, std::ostream* os) { *os << row.name; }

class FakedDacl : public testing::TestWithParam<DaclRow> {};

TEST_P(FakedDacl, AnotherWriterIsRefused) {
  const DaclRow& row = GetParam();
  const std::string skip = HelperSkipReason(QV_TRACED_PROGRAM);
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  const Case& c = FindCase(kCase);
  TempDir dir;
  WriteFixture(c, dir.path());
  const std::string object = row.object[0] != '\0' ? row.object : BaseName(dir.path());
  const TracedRun run = RunTraced(dir.path(), {"QV_FAKE_DACL=" + object + ":" + row.entry});
  if (row.refused) {
    ExpectRefusal(run.result, row.object[0] != '\0' ? row.object : WindowsPath(dir.path()),
                  kWritable);
    ExpectNothingWritten(run);
    ExpectFiles(AsLeft(c, Left::Nothing), dir.path());
  } else {
    ExpectOrdinaryRun(run.result, c);
    ExpectFiles(c, dir.path());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FakedDacl,
    testing::Values(
        // Each right that changes the file, its folder's entries, or who may.
        DaclRow{"setup_qv_users_write_data", "setup.qv", "BU:2", true},
        DaclRow{"qv_exe_authenticated_users_append_data", "qv.exe", "AU:4", true},
        DaclRow{"folder_users_add_file", "", "BU:2", true},
        DaclRow{"folder_everyone_add_subdirectory", "", "WD:4", true},
        DaclRow{"folder_users_delete_child", "", "BU:40", true},
        DaclRow{"qv_exe_everyone_delete", "qv.exe", "WD:10000", true},
        DaclRow{"setup_qv_users_write_dac", "setup.qv", "BU:40000", true},
        DaclRow{"qv_exe_authenticated_users_write_owner", "qv.exe", "AU:80000", true},
        DaclRow{"folder_authenticated_users_generic_write", "", "AU:40000000", true},
        DaclRow{"setup_qv_everyone_generic_all", "setup.qv", "WD:10000000", true},
        DaclRow{"qv_exe_another_users_sid_write_data", "qv.exe", "S-1-5-21-7-8-9-1001:2", true},
        // A NULL DACL grants everyone everything.
        DaclRow{"qv_exe_null_dacl", "qv.exe", "null:0", true},
        DaclRow{"folder_null_dacl", "", "null:0", true},
        // Rights that change nothing of the data or the entries, entries
        // that only children inherit, and those the run trusts.
        DaclRow{"qv_exe_everyone_read_and_execute", "qv.exe", "WD:1200a9", false},
        DaclRow{"setup_qv_users_write_attributes", "setup.qv", "BU:180", false},
        DaclRow{"folder_everyone_generic_all_for_children_only", "", "WD:10000000:b", false},
        DaclRow{"folder_creator_owner_all", "", "CO:1f01ff", false},
        DaclRow{"setup_qv_administrators_all", "setup.qv", "BA:1f01ff", false},
        DaclRow{"folder_trusted_installer_all", "",
                "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464:1f01ff", false},
        // Another service's SID is no one the run trusts.
        DaclRow{"folder_another_service_all", "", "S-1-5-80-1-2-3-4-5:1f01ff", true}),
    [](const testing::TestParamInfo<DaclRow>& info) { return info.param.name; });

// --- Links on the way, faked ------------------------------------------------

// The folders of a row: where the run starts, and where the fixture is.
struct Folders {
  std::string run;
  std::string other;  // another folder, outside the run's
};

struct WayRow {
  const char* name;
  // Makes the row's folders and links; gives QV_FAKE_LINK, the arguments,
  // the folder that holds the files the run reads.
  std::function<void(const Folders&, const Case&, std::string* fake,
                     std::vector<std::string>* arguments, std::string* files)>
      make;
  // The refusal's subject, "" for a run that is the case's own.
  std::function<std::string(const Folders&)> subject;
};

void PrintTo(const WayRow& row, std::ostream* os) { *os << row.name; }

class LinkOnTheWay : public testing::TestWithParam<WayRow> {};

TEST_P(LinkOnTheWay, ForeignRefusedOwnFollowedAndJudged) {
  const WayRow& row = GetParam();
  const std::string skip = HelperSkipReason(QV_TRACED_PROGRAM);
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  const Case& c = FindCase(kCase);
  TempDir run;
  TempDir other;
  const Folders folders{run.path(), other.path()};
  std::string fake;
  std::vector<std::string> arguments;
  std::string files;
  row.make(folders, c, &fake, &arguments, &files);
  const TracedRun got = RunTraced(folders.run, {"QV_FAKE_LINK=" + fake}, arguments);
  const std::string subject = row.subject(folders);
  if (!subject.empty()) {
    ExpectRefusal(got.result, subject, kForeignLink);
    ExpectNothingWritten(got);
    ExpectFiles(AsLeft(c, Left::Nothing), files);
  } else {
    ExpectOrdinaryRun(got.result, c);
    ExpectFiles(c, files);
  }
  chmod(folders.other.c_str(), 0755);
}

// The run's folder itself, a link of another user.
void RunFolderForeign(const Folders& f, const Case& c, std::string* fake,
                      std::vector<std::string>* /*arguments*/, std::string* files) {
  WriteFixture(c, f.run);
  *fake = BaseName(f.run) + ":foreign";
  *files = f.run;
}

// A folder above the installation, a link of another user.
void FolderAboveForeign(const Folders& f, const Case& c, std::string* fake,
                        std::vector<std::string>* arguments, std::string* files) {
  ASSERT_EQ(mkdir((f.run + "/above").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((f.run + "/above/inst").c_str(), 0755), 0);
  WriteFixture(c, f.run + "/above/inst");
  *fake = "above:foreign";
  *arguments = {"-C", "above\\inst"};
  *files = f.run + "/above/inst";
}

// The installation folder given with -C is a link of the user's own to a
// folder elsewhere (a Unix link, which Wine follows, faked as a symbolic
// link of Windows' own that names its target).
void OwnFolderLink(const Folders& f, const Case& c, std::string* fake,
                   std::vector<std::string>* arguments, std::string* files) {
  WriteFixture(c, f.other);
  ASSERT_EQ(symlink(f.other.c_str(), (f.run + "/inst").c_str()), 0);
  *fake = "inst:own:" + WindowsPath(f.other);
  *arguments = {"-C", "inst"};
  *files = f.other;
}

// The same link, its target's way passing through a link of another user.
void OwnFolderLinkThroughForeign(const Folders& f, const Case& c, std::string* fake,
                                 std::vector<std::string>* arguments, std::string* files) {
  ASSERT_EQ(mkdir((f.other + "/shared").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((f.other + "/shared/install").c_str(), 0755), 0);
  WriteFixture(c, f.other + "/shared/install");
  ASSERT_EQ(symlink((f.other + "/shared/install").c_str(), (f.run + "/inst").c_str()), 0);
  *fake = "inst:own:" + WindowsPath(f.other) + "\\shared\\install;shared:foreign";
  *arguments = {"-C", "inst"};
  *files = f.other + "/shared/install";
}

// setup.qv a link of the user's own to a file in a folder that everyone can
// write: that folder is judged as the installation's own is.
void OwnFileLinkIntoAnOpenFolder(const Folders& f, const Case& c, std::string* fake,
                                 std::vector<std::string>* /*arguments*/, std::string* files) {
  WriteFixture(c, f.run);
  ASSERT_EQ(rename((f.run + "/setup.qv").c_str(), (f.other + "/record.qv").c_str()), 0);
  ASSERT_EQ(symlink((f.other + "/record.qv").c_str(), (f.run + "/setup.qv").c_str()), 0);
  ASSERT_EQ(chmod(f.other.c_str(), 0777), 0);
  *fake = "setup.qv:own:" + WindowsPath(f.other) + "\\record.qv";
  *files = f.run;
}

// The same link into a folder of the user's own: followed, the record
// written through it.
void OwnFileLink(const Folders& f, const Case& c, std::string* fake,
                 std::vector<std::string>* arguments, std::string* files) {
  OwnFileLinkIntoAnOpenFolder(f, c, fake, arguments, files);
  ASSERT_EQ(chmod(f.other.c_str(), 0755), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, LinkOnTheWay,
    testing::Values(WayRow{"installation_folder_a_foreign_link", RunFolderForeign,
                           [](const Folders& f) { return WindowsPath(f.run); }},
                    WayRow{"folder_above_the_installation_a_foreign_link", FolderAboveForeign,
                           [](const Folders& f) { return WindowsPath(f.run) + "\\above"; }},
                    WayRow{"own_folder_link_followed", OwnFolderLink,
                           [](const Folders& /*unused*/) { return std::string(); }},
                    WayRow{"own_folder_link_through_a_foreign_link", OwnFolderLinkThroughForeign,
                           [](const Folders& f) { return WindowsPath(f.other) + "\\shared"; }},
                    WayRow{"own_file_link_followed", OwnFileLink,
                           [](const Folders& /*unused*/) { return std::string(); }}),
    [](const testing::TestParamInfo<WayRow>& info) { return info.param.name; });

// setup.qv through the user's own link into a folder that everyone can
// write: the target's folder is refused, by its full name.
TEST(LinkOnTheWay, OwnFileLinkIntoAFolderWritableByEveryoneIsRefused) {
  const std::string skip = HelperSkipReason(QV_TRACED_PROGRAM);
  if (!skip.empty()) GTEST_SKIP() << skip;
  UseWineEnvironment();
  const Case& c = FindCase(kCase);
  TempDir run;
  TempDir other;
  const Folders folders{run.path(), other.path()};
  std::string fake;
  std::vector<std::string> arguments;
  std::string files;
  OwnFileLinkIntoAnOpenFolder(folders, c, &fake, &arguments, &files);
  const TracedRun got = RunTraced(run.path(), {"QV_FAKE_LINK=" + fake});
  chmod(other.path().c_str(), 0755);
  ExpectRefusal(got.result, WindowsPath(other.path()), kWritable);
  ExpectNothingWritten(got);
  ExpectFiles(AsLeft(c, Left::Nothing), run.path());
}

}  // namespace
}  // namespace qvtest

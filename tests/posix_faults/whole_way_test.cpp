// Trust judged along the whole way to each file, against what user 65534
// (and the users of a database of the test's own) can do to a root run:
// links through that user's folders, ACL entries, members of a group, the
// folders above the installation and a -C path, files with a second name.
// Each case checks the run's exit, its one line and every byte of the files
// that it must leave alone. The ordinary runs beside them must keep working.
// These cases need root; they skip and say so otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "../harness/program_texts.h"
#include "fault_fixture.h"

#ifndef QV_SWAP_SHIM
#error "QV_SWAP_SHIM must name the swap_shim library"
#endif

namespace qvtest {
namespace {

constexpr uid_t kUser = kOtherUser;

std::optional<Bytes> ReadIfThere(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ReadFileBytes(path);
}

// A place for one case under a root folder of mode 0755: "install" (root's,
// where the run works), "system" (root's, 0711) holding the victim, a
// root-only file whose first 385 bytes read as a record and which holds
// "***", and room for other folders.
struct Place {
  TempDir base;
  std::string install = base.path() + "/install";
  std::string victim = base.path() + "/system/passwd";
  Bytes victimBytes;

  Place() {
    chmod(base.path().c_str(), 0755);
    std::filesystem::create_directory(install);
    std::filesystem::create_directory(base.path() + "/system");
    chmod((base.path() + "/system").c_str(), 0711);
    victimBytes = MakeSetupRecord(100, kStampText);
    Poke(victimBytes, 0, Bytes{'r', 'o', 'o', 't', ':', 'x', ':', '0', ':', '0', '\n'});
    Poke(victimBytes, 400, Bytes{'*', '*', '*'});
    Poke(victimBytes, 403, Bytes(40, 's'));
    WriteFileBytes(victim, victimBytes);
    chmod(victim.c_str(), 0600);
  }
  std::string In(const std::string& name) const { return install + "/" + name; }
  std::string At(const std::string& name) const { return base.path() + "/" + name; }
  // A folder of its own under the base, of `owner`.
  std::string Folder(const std::string& name, uid_t owner, mode_t mode) const {
    const std::string path = At(name);
    std::filesystem::create_directory(path);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  void ExpectVictimUntouched() const {
    EXPECT_EQ(FirstDifference(victimBytes, ReadFileBytes(victim)), "") << "the victim changed";
  }
};

// The victim's bytes 195-201 (the record's stamp text, unscrambled) must
// not stand anywhere in the world-readable qv.exe.
void ExpectNothingOfTheVictimIn(const Place& p, const std::string& target) {
  const std::optional<Bytes> got = ReadIfThere(target);
  if (!got.has_value()) return;
  const Bytes piece(p.victimBytes.begin() + 194, p.victimBytes.begin() + 201);
  EXPECT_EQ(std::search(got->begin(), got->end(), piece.begin(), piece.end()), got->end())
      << "the victim's bytes are in " << target;
}

// The program with `arguments`, in `dir`.
ProcessResult RunIn(const std::string& dir, const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.argv = {QV_PROGRAM};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.directory = dir;
  options.timeoutSeconds = 20;
  return RunProcess(options);
}

// Exit 77, nothing on standard output, and exactly `line` on standard error.
void ExpectRefusalLine(const ProcessResult& got, const std::string& line) {
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, kNotTrusted);
  EXPECT_EQ(got.standardOutput, "");
  EXPECT_EQ(Printable(got.standardError), Printable("qvupgrade: not run: " + line + "\n"));
}

// --- 1. A link of root's, followed through another user's folder ---------------

// Root keeps the record in a shared place and links it in; the other user
// replaces the record in their folder by a link to the victim. The run must
// not follow the way through that folder.
struct SharedRow {
  const char* name;
  bool relative;  // the link names "../dist/setup.qv"; otherwise an absolute path
};

void PrintTo(const SharedRow& row, std::ostream* os) { *os << row.name; }

class LinkThroughAnotherUsersFolder : public testing::TestWithParam<SharedRow> {};

TEST_P(LinkThroughAnotherUsersFolder, IsRefusedAtThatFolder) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and user 65534 plants";
  const SharedRow& row = GetParam();
  Place p;
  const Installation own = Relocating();
  const std::string shared = p.Folder(row.relative ? "dist" : "shared", kUser, 0755);
  WriteFileBytes(p.In("qv.exe"), own.target);
  ASSERT_EQ(symlink(row.relative ? "../dist/setup.qv" : (shared + "/setup.qv").c_str(),
                    p.In("setup.qv").c_str()),
            0);
  // The user's replacement of the record the link leads to.
  ASSERT_TRUE(AsUser({"/bin/ln", "-s", p.victim, shared + "/setup.qv"}));

  const ProcessResult got = RunIn(p.install, {});
  ExpectRefusalLine(got, shared +
                             " is on the way to the files and belongs to another user (nobody); "
                             "chown it to root or to you");
  p.ExpectVictimUntouched();
  EXPECT_EQ(FirstDifference(own.target, ReadFileBytes(p.In("qv.exe"))), "");
  ExpectNothingOfTheVictimIn(p, p.In("qv.exe"));
}

const SharedRow kSharedRows[] = {{"absolute_link", false}, {"relative_link", true}};

INSTANTIATE_TEST_SUITE_P(Case1, LinkThroughAnotherUsersFolder, testing::ValuesIn(kSharedRows),
                         [](const testing::TestParamInfo<SharedRow>& info) {
                           return std::string(info.param.name);
                         });

// A link on the way that the other user made, in a sticky folder that all
// may write (as /tmp): the folder may be, the link may not.
TEST(LinkOfAnotherUserOnTheWay, InAStickyFolderIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and user 65534 plants";
  Place p;
  const Installation own = Relocating();
  const std::string sticky = p.Folder("sticky", 0, 01777);
  WriteFileBytes(p.In("qv.exe"), own.target);
  ASSERT_EQ(symlink((sticky + "/setup.qv").c_str(), p.In("setup.qv").c_str()), 0);
  ASSERT_TRUE(AsUser({"/bin/ln", "-s", p.victim, sticky + "/setup.qv"}));

  const ProcessResult got = RunIn(p.install, {});
  ExpectRefusalLine(got, sticky +
                             "/setup.qv is a link of another user (nobody); remove it, "
                             "or run as that user");
  p.ExpectVictimUntouched();
  EXPECT_EQ(FirstDifference(own.target, ReadFileBytes(p.In("qv.exe"))), "");
}

// --- 2. ACLs ---------------------------------------------------------------------

// Each row gives entries of ACLs with setfacl; a run refuses or upgrades.
struct AclRow {
  const char* name;
  std::vector<std::vector<std::string>> setfacl;  // each a setfacl command line without the
                                                  // program, "@" for the installation folder
  std::string subject;  // the name judged: "" for the folder; empty refusal: upgrades
  std::string refusal;  // what the line says behind the path, or "" where the run upgrades
};

void PrintTo(const AclRow& row, std::ostream* os) { *os << row.name; }

const AclRow kAclRows[] = {
    // The folder shows mode 0775: the mask, behind the group of root's.
    {"folder_with_an_entry_for_another_user",
     {{"-m", "u:nobody:rwx", "@"}},
     "",
     " lets another user write it through its ACL (nobody); remove the entry (setfacl -x "
     "u:nobody @) or every entry: setfacl -b @"},
    {"target_with_an_entry_for_another_user",
     {{"-m", "u:nobody:rw", "@/qv.exe"}},
     "/qv.exe",
     " lets another user write it through its ACL (nobody); remove the entry (setfacl -x "
     "u:nobody @/qv.exe) or every entry: setfacl -b @/qv.exe"},
    {"setup_file_with_an_entry_for_a_group",
     {{"-m", "g:nogroup:rw", "@/setup.qv"}},
     "/setup.qv",
     " lets a group that others can be in write it through its ACL (nogroup); remove the "
     "entry (setfacl -x g:nogroup @/setup.qv) or every entry: setfacl -b @/setup.qv"},
    // The owning group's entry can write beside a named entry that cannot.
    {"folder_whose_owning_group_entry_writes",
     {{"-m", "u:nobody:r-x,g::rwx", "@"}},
     "",
     " is writable by its group; make it writable only by its owner: chmod go-w @"},
    // The mask has write, but no entry that could write.
    {"mask_with_write_and_no_entry_that_writes", {{"-m", "u:nobody:r-x,m::rwx", "@"}}, "", ""},
    // An entry with write that the mask takes away.
    {"entry_with_write_behind_a_mask_without", {{"-m", "u:nobody:rwx,m::r-x", "@"}}, "", ""},
    // The running user's own entry.
    {"entry_for_the_running_user", {{"-m", "u:root:rwx", "@"}, {"-m", "m::rwx", "@"}}, "", ""},
};

std::string Filled(std::string text, const std::string& folder) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, folder);
    at += folder.size();
  }
  return text;
}

class AccessAcl : public testing::TestWithParam<AclRow> {};

TEST_P(AccessAcl, IsJudgedAfterItsMask) {
  if (!IsRoot()) GTEST_SKIP() << "the entries name user 65534, and root runs";
  if (access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is missing (package acl)";
  const AclRow& row = GetParam();
  Place p;
  const Installation before = StampInPlace();
  WriteInstallation(before, p.install);
  for (const auto& command : row.setfacl) {
    std::vector<std::string> argv = {"/usr/bin/setfacl"};
    for (const std::string& word : command) argv.push_back(Filled(word, p.install));
    ASSERT_TRUE(Shell(argv));
  }
  const ProcessResult got = RunIn(p.install, {});
  if (row.refusal.empty()) {
    ExpectOutcome(got, SetupErased(), before, p.In("setup.qv"), p.In("qv.exe"));
    return;
  }
  ExpectRefusalLine(got, p.install + row.subject + Filled(row.refusal, p.install));
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(p.In("setup.qv"))), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(p.In("qv.exe"))), "");
}

INSTANTIATE_TEST_SUITE_P(Case2, AccessAcl, testing::ValuesIn(kAclRows),
                         [](const testing::TestParamInfo<AclRow>& info) {
                           return std::string(info.param.name);
                         });

// Through a folder entry of theirs the user renames root's own QV.CFG to
// qv.exe: the run refuses the folder, and QV.CFG's bytes are written nowhere.
TEST(AccessAclOfTheFolder, LetsNoRenamedFileBeStamped) {
  if (!IsRoot()) GTEST_SKIP() << "the entry names user 65534, and root runs";
  if (access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is missing (package acl)";
  Place p;
  const Installation own = Relocating();
  WriteFileBytes(p.In("setup.qv"), own.setup);
  Bytes config = Letters(300);
  Poke(config, 40, Bytes{'*', '*', '*'});
  WriteFileBytes(p.In("QV.CFG"), config);
  ASSERT_TRUE(Shell({"/usr/bin/setfacl", "-m", "u:nobody:rwx", p.install}));
  ASSERT_TRUE(AsUser({"/bin/mv", p.In("QV.CFG"), p.In("qv.exe")}));

  const ProcessResult got = RunIn(p.install, {});
  ExpectRefusal(got, p.install + " lets another user write it through its ACL (nobody)");
  EXPECT_EQ(FirstDifference(config, ReadFileBytes(p.In("qv.exe"))), "");
  EXPECT_EQ(FirstDifference(own.setup, ReadFileBytes(p.In("setup.qv"))), "");
}

// --- 3. Groups, with a user database of the test's own ------------------------

// The runs see /etc/passwd, /etc/group and /etc/nsswitch.conf of the test's
// own, bound over the machine's in a private mount namespace: nothing of the
// machine changes. The users are alice (2000, her private group 2000),
// carol (2002, primary group users) and bob (2001), whose primary group a
// row may make alice's.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "alice:x:2000:2000:alice:/home/alice:/bin/sh\n"
    "carol:x:2002:100:carol:/home/carol:/bin/sh\n";
const char kGroup[] =
    "root:x:0:\n"
    "users:x:100:\n"
    "nogroup:x:65534:\n";

struct GroupRow {
  const char* name;
  uid_t runAs;
  std::string passwd;   // lines added to kPasswd
  std::string group;    // the group lines beyond kGroup
  mode_t folderMode;    // the folder, of the user and their primary group
  mode_t fileMode;      // both files
  bool groupReadable;   // /etc/group readable by the user
  std::string refusal;  // "" where the run upgrades; otherwise the line behind the path
};

void PrintTo(const GroupRow& row, std::ostream* os) { *os << row.name; }

const char kGroupWrite[] =
    " is writable by its group; make it writable only by its owner: chmod go-w ";

const GroupRow kGroupRows[] = {
    // The ordinary runs: umask 002 with a private group; the group users
    // with files of mode 0644.
    {"private_group_with_umask_002", 2000, "", "alice:x:2000:\n", 0775, 0664, true, ""},
    {"primary_group_users_and_0644_files", 2002, "", "", 0755, 0644, true, ""},
    // Somebody else can be in alice's group.
    {"another_user_whose_primary_group_it_is", 2000, "bob:x:2001:2000::/home/bob:/bin/sh\n",
     "alice:x:2000:\n", 0775, 0664, true, kGroupWrite},
    {"a_second_entry_of_the_group_id_with_a_member", 2000, "",
     "alice:x:2000:\nstaff:x:2000:carol\n", 0775, 0664, true, kGroupWrite},
    {"a_member_in_the_group_itself", 2000, "", "alice:x:2000:alice,carol\n", 0775, 0664, true,
     kGroupWrite},
    {"a_primary_group_named_unlike_the_user", 2000, "", "devs:x:2000:\n", 0775, 0664, true,
     kGroupWrite},
    // The database cannot be read whole: the rule fails closed.
    {"a_group_database_that_cannot_be_read", 2000, "", "alice:x:2000:\n", 0775, 0664, false,
     " is writable by its group, and who can be in the group is not known; make it writable "
     "only by its owner: chmod go-w "},
    // Root accepts no group's write: root:root 0775, with an operator
    // account whose primary group is 0.
    {"root_with_an_operator_in_group_0", 0, "operator:x:11:0:operator:/root:/sbin/nologin\n", "",
     0775, 0644, true, kGroupWrite},
};

class Groups : public testing::TestWithParam<GroupRow> {};

TEST_P(Groups, WriteOnlyWhereNobodyElseCanBeInTheGroup) {
  if (!IsRoot()) GTEST_SKIP() << "binding a user database needs root";
  const GroupRow& row = GetParam();
  std::string why;
  const std::string program = CopyForUnprivileged(QV_PROGRAM, &why);
  if (program.empty()) GTEST_SKIP() << why;
  Place p;
  const std::string etc = p.Folder("etc", 0, 0755);
  WriteFileBytes(etc + "/passwd", Bytes(kPasswd, kPasswd + strlen(kPasswd)));
  Bytes passwd = ReadFileBytes(etc + "/passwd");
  passwd.insert(passwd.end(), row.passwd.begin(), row.passwd.end());
  WriteFileBytes(etc + "/passwd", passwd);
  const std::string groups = std::string(kGroup) + row.group;
  WriteFileBytes(etc + "/group", Bytes(groups.begin(), groups.end()));
  chmod((etc + "/group").c_str(), row.groupReadable ? 0644 : 0600);
  const std::string nsswitch = "passwd: files\ngroup: files\n";
  WriteFileBytes(etc + "/nsswitch.conf", Bytes(nsswitch.begin(), nsswitch.end()));

  const gid_t primary = row.runAs == 2000 ? 2000 : row.runAs == 2002 ? 100 : 0;
  const std::string home = p.Folder("home", 0, 0755) + "/user";
  std::filesystem::create_directory(home);
  const Installation before = Relocating();
  WriteInstallation(before, home);
  for (const std::string& path : {home, home + "/setup.qv", home + "/qv.exe"}) {
    ASSERT_EQ(chown(path.c_str(), row.runAs, primary), 0);
    ASSERT_EQ(chmod(path.c_str(), path == home ? row.folderMode : row.fileMode), 0);
  }

  ProcessOptions options;
  options.argv = {"/usr/bin/unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  "-c",
                  "mount --bind \"$1/passwd\" /etc/passwd && mount --bind \"$1/group\" /etc/group "
                  "&& mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf && exec "
                  "/usr/bin/setpriv --reuid=\"$2\" --regid=\"$3\" --clear-groups \"$4\"",
                  "sh",
                  etc,
                  std::to_string(row.runAs),
                  std::to_string(primary),
                  program};
  options.directory = home;
  options.timeoutSeconds = 20;
  const ProcessResult got = RunProcess(options);
  if (row.refusal.empty()) {
    ExpectOutcome(got, Upgraded(), before, home + "/setup.qv", home + "/qv.exe");
    return;
  }
  std::string line = home + row.refusal;
  if (line.back() == ' ') line += home;
  ExpectRefusalLine(got, line);
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(home + "/setup.qv")), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(home + "/qv.exe")), "");
}

INSTANTIATE_TEST_SUITE_P(Case3, Groups, testing::ValuesIn(kGroupRows),
                         [](const testing::TestParamInfo<GroupRow>& info) {
                           return std::string(info.param.name);
                         });

// --- 4. The folders above, and the -C path -------------------------------------

// The other user's "inst" leads to another installation of root's; root
// runs "qvupgrade -C" on it, which would erase that installation's
// SETUP.QV.
struct AboveRow {
  const char* name;
  bool linkInUsersFolder;  // the link stands in a folder of the user's; else in root's, the user's
  bool relativeArgument;   // -C names the link from the base; else its absolute path
};

void PrintTo(const AboveRow& row, std::ostream* os) { *os << row.name; }

class DirectoryThroughAnotherUser : public testing::TestWithParam<AboveRow> {};

TEST_P(DirectoryThroughAnotherUser, IsRefusedBeforeAnythingIsTouched) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and user 65534 plants";
  const AboveRow& row = GetParam();
  Place p;
  const Bytes record = MakeSetupRecord(0, kStampText);  // a run erases it
  WriteFileBytes(p.In("SETUP.QV"), record);
  const std::string holder =
      row.linkInUsersFolder ? p.Folder("nobody", kUser, 0755) : p.Folder("shared", 0, 0755);
  const std::string link = holder + "/inst";
  ASSERT_EQ(symlink(p.install.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);

  const std::string argument = row.relativeArgument ? link.substr(p.base.path().size() + 1) : link;
  const ProcessResult got = RunIn(p.base.path(), {"-C", argument});
  ExpectRefusalLine(got, row.linkInUsersFolder
                             ? holder +
                                   " is on the way to the files and belongs to another user "
                                   "(nobody); chown it to root or to you"
                             : link +
                                   " is a link of another user (nobody); remove it, or run "
                                   "as that user");
  EXPECT_EQ(FirstDifference(record, ReadFileBytes(p.In("SETUP.QV"))), "") << "SETUP.QV";
}

const AboveRow kAboveRows[] = {
    {"link_in_the_users_folder", true, false},
    {"link_in_the_users_folder_named_relative", true, true},
    {"users_link_in_a_folder_of_roots", false, false},
};

INSTANTIATE_TEST_SUITE_P(Case4, DirectoryThroughAnotherUser, testing::ValuesIn(kAboveRows),
                         [](const testing::TestParamInfo<AboveRow>& info) {
                           return std::string(info.param.name);
                         });

// A folder above the installation of the other user's, without -C: the
// run in root's installation below it is refused at that folder.
TEST(FolderAbove, OfAnotherUserIsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and user 65534 owns the folder above";
  Place p;
  const std::string above = p.Folder("nobody", kUser, 0755);
  const std::string install = above + "/inst";
  std::filesystem::create_directory(install);
  const Installation before = StampInPlace();
  WriteInstallation(before, install);
  const ProcessResult got = RunIn(install, {});
  ExpectRefusalLine(got, above +
                             " is on the way to the files and belongs to another user "
                             "(nobody); chown it to root or to you");
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(install + "/setup.qv")), "");
}

// The installation folder of the other user's: the line says how to run as
// the owner instead.
TEST(FolderOfAnotherUser, SaysHowToRunAsTheOwner) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and user 65534 owns the folder";
  Place p;
  const Installation before = StampInPlace();
  WriteInstallation(before, p.install);
  ASSERT_EQ(chown(p.install.c_str(), kUser, kUser), 0);
  const ProcessResult got = RunIn(p.base.path(), {"-C", "install"});
  ExpectRefusalLine(got, p.install +
                             " belongs to another user (nobody); run as the owner: "
                             "runuser -u nobody -- qvupgrade -C " +
                             p.install + ", or chown it to you");
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(p.In("setup.qv"))), "");
}

// --- 5. A file with more than one name -------------------------------------------

// A hard link that the other user left while fs.protected_hardlinks was 0,
// kept through the administrator's chown -R root:root and chmod -R go-w:
// setup.qv is the victim under a second name.
TEST(SecondName, LeftByAnotherUserSurvivesTheClean) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and user 65534 links";
  Place p;
  UnprotectedHardlinks unprotected;
  if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_hardlinks cannot be set here";
  ASSERT_EQ(chown(p.install.c_str(), kUser, kUser), 0);
  ASSERT_TRUE(AsUser({"/bin/ln", p.victim, p.In("setup.qv")}));
  ASSERT_TRUE(AsUser({"/bin/cp", "/dev/null", p.In("qv.exe")}));
  Bytes target = Letters(300);
  Poke(target, 40, Bytes{'*', '*', '*'});
  WriteFileBytes(p.In("qv.exe"), target);
  ASSERT_TRUE(Shell({"/bin/chown", "-R", "root:root", p.install}));
  ASSERT_TRUE(Shell({"/bin/chmod", "-R", "go-w", p.install}));

  const ProcessResult got = RunIn(p.install, {});
  ExpectRefusalLine(got, p.In("setup.qv") +
                             " has more than one name; make it a file of its own: "
                             "cd " +
                             p.install +
                             " && cp setup.qv setup.qv.new && mv setup.qv.new setup.qv");
  p.ExpectVictimUntouched();
  EXPECT_EQ(FirstDifference(target, ReadFileBytes(p.In("qv.exe"))), "");
  ExpectNothingOfTheVictimIn(p, p.In("qv.exe"));
}

// Exactly two names, each file, for root and for a user in their own folder.
struct NamesRow {
  const char* name;
  bool target;  // qv.exe has the second name; otherwise setup.qv
  bool asUser;
};

void PrintTo(const NamesRow& row, std::ostream* os) { *os << row.name; }

class SecondNameOfItsOwn : public testing::TestWithParam<NamesRow> {};

TEST_P(SecondNameOfItsOwn, IsRefusedForEveryUser) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and gives the folder to user 65534";
  const NamesRow& row = GetParam();
  std::string why;
  const std::string program = row.asUser ? CopyForUnprivileged(QV_PROGRAM, &why) : QV_PROGRAM;
  if (program.empty()) GTEST_SKIP() << why;
  Place p;
  const Installation before = Relocating();
  WriteInstallation(before, p.install);
  const std::string name = row.target ? "qv.exe" : "setup.qv";
  ASSERT_EQ(link(p.In(name).c_str(), p.In("copy").c_str()), 0);
  if (row.asUser) {
    for (const std::string& path : {p.install, p.In("setup.qv"), p.In("qv.exe")}) {
      ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
    }
  }
  ProcessOptions options;
  options.argv = {program};
  options.directory = p.install;
  options.unprivileged = row.asUser;
  const ProcessResult got = RunProcess(options);
  ExpectRefusalLine(got, p.In(name) + " has more than one name; make it a file of its own: cd " +
                             p.install + " && cp " + name + " " + name + ".new && mv " + name +
                             ".new " + name);
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(p.In("setup.qv"))), "");
  EXPECT_EQ(FirstDifference(before.target, ReadFileBytes(p.In("qv.exe"))), "");
}

const NamesRow kNamesRows[] = {
    {"setup_file_of_root", false, false},
    {"target_of_root", true, false},
    {"setup_file_of_a_user", false, true},
    {"target_of_a_user", true, true},
};

INSTANTIATE_TEST_SUITE_P(Case5, SecondNameOfItsOwn, testing::ValuesIn(kNamesRows),
                         [](const testing::TestParamInfo<NamesRow>& info) {
                           return std::string(info.param.name);
                         });

// --- Ordinary runs ------------------------------------------------------------------

// Root's own link to a record in a folder of root's elsewhere, absolute or
// relative: followed, and the record there gets the new position.
class OwnLinkElsewhere : public testing::TestWithParam<bool> {};

TEST_P(OwnLinkElsewhere, IsFollowed) {
  if (!IsRoot()) GTEST_SKIP() << "these are root's own entries";
  Place p;
  const Installation before = Relocating();
  const std::string records = p.Folder("records", 0, 0755);
  WriteFileBytes(records + "/setup.qv", before.setup);
  WriteFileBytes(p.In("qv.exe"), before.target);
  ASSERT_EQ(symlink(GetParam() ? "../records/setup.qv" : (records + "/setup.qv").c_str(),
                    p.In("setup.qv").c_str()),
            0);
  const ProcessResult got = RunIn(p.install, {});
  ExpectOutcome(got, Upgraded(), before, records + "/setup.qv", p.In("qv.exe"));
}

INSTANTIATE_TEST_SUITE_P(Root, OwnLinkElsewhere, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "relative" : "absolute");
                         });

// --- Faults that the suite let pass unseen before ---------------------------------

// Without /proc (a mount namespace that hides it) a file is opened by name
// after the look at it: another file renamed in between must be told from
// the one looked at by the look at the opened file. Here the victim takes
// the name qv.exe right before the program opens it.
TEST(NoProc, FileSwappedBetweenTheLookAndTheOpenIsNotWritten) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "the swap preload would have to come before the sanitizer runtime, which "
                  "must be first: the swap runs against the optimised build";
#endif
  if (!IsRoot()) GTEST_SKIP() << "a mount namespace needs root";
  Place p;
  const Installation before = Relocating();
  WriteInstallation(before, p.install);
  const std::string swapIn = p.At("system/swap-in");
  ASSERT_EQ(link(p.victim.c_str(), swapIn.c_str()), 0);
  // The opens for reading and writing: the presence test's and the setup
  // file's, then qv.exe's.
  ProcessOptions options;
  options.argv = {"/usr/bin/unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  "-c",
                  "mount -t tmpfs none /proc && exec /usr/bin/env LD_PRELOAD=\"$1\" QV_SWAP_AT=3 "
                  "QV_SWAP_FROM=\"$2\" QV_SWAP_TO=\"$3\" \"$4\"",
                  "sh",
                  QV_SWAP_SHIM,
                  swapIn,
                  p.In("qv.exe"),
                  QV_PROGRAM};
  options.directory = p.install;
  options.timeoutSeconds = 20;
  const ProcessResult got = RunProcess(options);
  ASSERT_FALSE(std::filesystem::exists(swapIn)) << "the swap was never made";
  Installation now = before;
  now.target = p.victimBytes;  // the name qv.exe leads to the victim now
  ExpectOutcome(got, NotFound(), now, p.In("setup.qv"), p.In("qv.exe"));
  p.ExpectVictimUntouched();
}

// A folder that may be searched but not read: an upper-case SETUP.QV cannot
// be looked for, and a check says "unusable" (5), not "none".
TEST(SearchOnlyFolder, CheckOfAnUpperCaseSetupFileSaysUnusable) {
  if (!IsRoot()) GTEST_SKIP() << "the folder is given to user 65534, who runs";
  std::string why;
  const std::string program = CopyForUnprivileged(QV_PROGRAM, &why);
  if (program.empty()) GTEST_SKIP() << why;
  Place p;
  const Installation before = Relocating();
  WriteFileBytes(p.In("SETUP.QV"), before.setup);
  WriteFileBytes(p.In("qv.exe"), before.target);
  for (const std::string& path : {p.install, p.In("SETUP.QV"), p.In("qv.exe")}) {
    ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(chmod(p.install.c_str(), 0311), 0);
  ProcessOptions options;
  options.argv = {program, "--check"};
  options.directory = p.install;
  options.unprivileged = true;
  const ProcessResult got = RunProcess(options);
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, 2);
  EXPECT_EQ(got.standardOutput,
            "unusable setup.qv cannot be opened for reading and writing (I/O result 5): a run "
            "leaves both files alone\n");
  EXPECT_EQ(got.standardError, "");
  chmod(p.install.c_str(), 0755);
  EXPECT_EQ(FirstDifference(before.setup, ReadFileBytes(p.In("SETUP.QV"))), "");
}

}  // namespace
}  // namespace qvtest

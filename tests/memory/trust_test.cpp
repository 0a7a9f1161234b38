// Another user's entries on the memory backend, judged as the hosted program
// judges them: the exact spelling of a name alone where it is there, the
// spellings that differ only in case where it is not. First what the first
// open of a file reports, then whole runs, plain and --check, on
// installations with entries of other users beside the user's own.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../harness/program_texts.h"
#include "../harness/setup_record_bytes.h"
#include "core_run.h"
#include "reference_run.h"

namespace {

using memory::Bytes;
using memory::Directory;
using memory::kOtherUser;

struct Entry {
  const char* name;
  uint32_t owner;
  bool link = false;      // a symbolic link of its owner
  bool readOnly = false;  // no write permission for anyone
  bool directory = false;
  uint32_t identity = 0;  // entries of one nonzero identity: one file of several names
};

Directory DirOf(const std::vector<Entry>& entries, const Bytes& bytes) {
  Directory d;
  for (const Entry& e : entries) {
    memory::PutBeside(
        d, memory::File{e.name, bytes, e.readOnly, e.directory, e.identity, e.owner, e.link});
  }
  return d;
}

FileVar Named(const char* name) {
  FileVar f{};
  AssignFile(f, name, strlen(name));
  return f;
}

TEST(MemoryTrust, TheFirstOpenJudgesTheEntryTheNameLeadsTo) {
  struct Row {
    const char* what;
    std::vector<Entry> entries;
    IoResult open;     // the first open of "data.bin"
    Distrust kind;     // where it is kIoNotTrusted: what was not trusted,
    const char* path;  // and under which spelling
  } rows[] = {
      {"the exact spelling the user's, another spelling another user's",
       {{"data.bin", 0}, {"DATA.BIN", kOtherUser}},
       kIoOk,
       {},
       ""},
      {"the exact spelling another user's, another spelling the user's",
       {{"data.bin", kOtherUser}, {"DATA.BIN", 0}},
       kIoNotTrusted,
       Distrust::ForeignOwner,
       "data.bin"},
      {"no exact spelling, the spellings of different users",
       {{"DATA.BIN", 0}, {"Data.bin", kOtherUser}},
       kIoNotTrusted,
       Distrust::MixedSpellings,
       "DATA.BIN"},
      {"no exact spelling, the spellings all another user's",
       {{"DATA.BIN", kOtherUser}, {"Data.bin", kOtherUser}},
       kIoNotTrusted,
       Distrust::ForeignOwner,
       "DATA.BIN"},
      {"another user's link",
       {{"data.bin", kOtherUser, true}},
       kIoNotTrusted,
       Distrust::ForeignLink,
       "data.bin"},
      {"another user's link beside the user's other spelling",
       {{"data.bin", kOtherUser, true}, {"DATA.BIN", 0}},
       kIoNotTrusted,
       Distrust::ForeignLink,
       "data.bin"},
      // Whose it is comes first, as on the hosted system.
      {"another user's file of two names",
       {{"data.bin", kOtherUser, false, false, false, 7},
        {"copy.bin", kOtherUser, false, false, false, 7}},
       kIoNotTrusted,
       Distrust::ForeignOwner,
       "data.bin"},
      // A second name is refused whoever owns the file: a write through one
      // is a write into whatever the other names.
      {"the user's file of two names",
       {{"data.bin", 0, false, false, false, 7}, {"copy.bin", 0, false, false, false, 7}},
       kIoNotTrusted,
       Distrust::SeveralNames,
       "data.bin"},
      {"the user's file of three names, one another spelling",
       {{"data.bin", 0, false, false, false, 7},
        {"DATA.BIN", 0, false, false, false, 7},
        {"copy.bin", 0, false, false, false, 7}},
       kIoNotTrusted,
       Distrust::SeveralNames,
       "data.bin"},
      {"the user's read-only file of two names",
       {{"data.bin", 0, false, true, false, 7}, {"copy.bin", 0, false, true, false, 7}},
       kIoNotTrusted,
       Distrust::SeveralNames,
       "data.bin"},
      // A link is no name of the file it leads to.
      {"the user's file, and a link of the user's to it",
       {{"data.bin", 0, false, false, false, 7}, {"alias.bin", 0, true, false, false, 7}},
       kIoOk,
       {},
       ""},
      {"the user's file, and another user's link to it",
       {{"data.bin", 0, false, false, false, 7}, {"alias.bin", kOtherUser, true, false, false, 7}},
       kIoOk,
       {},
       ""},
      // The user's own links are followed, and what they lead to judged.
      {"the user's link to the user's file",
       {{"data.bin", 0, true, false, false, 7}, {"real.bin", 0, false, false, false, 7}},
       kIoOk,
       {},
       ""},
      {"the user's link to a file elsewhere", {{"data.bin", 0, true}}, kIoOk, {}, ""},
      {"the user's link to another user's file",
       {{"data.bin", 0, true, false, false, 7}, {"shared.bin", kOtherUser, false, false, false, 7}},
       kIoNotTrusted,
       Distrust::ForeignOwner,
       "shared.bin"},
      {"the user's link to another user's read-only file",
       {{"data.bin", 0, true, true, false, 7}, {"shared.bin", kOtherUser, false, true, false, 7}},
       kIoNotTrusted,
       Distrust::ForeignOwner,
       "shared.bin"},
      {"the user's link to another user's link to a file elsewhere",
       {{"data.bin", 0, true, false, false, 7}, {"shared.bin", kOtherUser, true, false, false, 7}},
       kIoNotTrusted,
       Distrust::ForeignLink,
       "shared.bin"},
      {"the user's link through the user's link to a file elsewhere",
       {{"data.bin", 0, true, false, false, 7}, {"via.bin", 0, true, false, false, 7}},
       kIoOk,
       {},
       ""},
      {"the user's link to the user's file of two names",
       {{"data.bin", 0, true, false, false, 7},
        {"one.bin", 0, false, false, false, 7},
        {"two.bin", 0, false, false, false, 7}},
       kIoNotTrusted,
       Distrust::SeveralNames,
       "one.bin"},
      {"the user's link to the user's read-only file",
       {{"data.bin", 0, true, true, false, 7}, {"real.bin", 0, false, true, false, 7}},
       kIoAccessDenied,
       {},
       ""},
      {"the user's link to another user's directory",
       {{"data.bin", 0, true, false, false, 7}, {"shared", kOtherUser, false, false, true, 7}},
       kIoAccessDenied,
       {},
       ""},
      // The link found in another spelling is judged as a spelling first.
      {"no exact spelling, the user's link beside another user's spelling",
       {{"DATA.BIN", 0, true, false, false, 7},
        {"Data.bin", kOtherUser},
        {"real.bin", 0, false, false, false, 7}},
       kIoNotTrusted,
       Distrust::MixedSpellings,
       "DATA.BIN"},
      // Judged before its write permission: read-only for everyone is no
      // reason to trust another user's file.
      {"another user's read-only file",
       {{"data.bin", kOtherUser, false, true}},
       kIoNotTrusted,
       Distrust::ForeignOwner,
       "data.bin"},
      // What is not a plain file is refused before it is judged.
      {"another user's directory",
       {{"data.bin", kOtherUser, false, false, true}},
       kIoAccessDenied,
       {},
       ""},
      {"the user's read-only file beside another user's spelling",
       {{"data.bin", 0, false, true}, {"DATA.BIN", kOtherUser}},
       kIoAccessDenied,
       {},
       ""},
  };
  for (const Row& r : rows) {
    memory::Reset(DirOf(r.entries, Bytes{1, 2, 3}), memory::Config{});
    FileVar f = Named("data.bin");
    EXPECT_EQ(OpenFile(f, 1), r.open) << r.what;
    EXPECT_EQ(f.IsOpen, r.open == kIoOk) << r.what;
    if (r.open == kIoOk) {
      EXPECT_STREQ(f.Name, "data.bin") << r.what;  // the exact spelling taken
    }
    if (r.open != kIoNotTrusted) continue;
    EXPECT_EQ(LastTrustProblem().Kind, r.kind) << r.what;
    EXPECT_STREQ(LastTrustProblem().Path, r.path) << r.what;
    EXPECT_STREQ(LastTrustProblem().Owner, "") << r.what;  // the memory backend knows no names
  }
}

// After the first open the file is not judged again, but a name that comes
// to lead through another user's link leads to no file the run follows: the
// look at the name, a reopen and the erasure find the file changed.
TEST(MemoryTrust, ALinkOfAnotherUserOnTheWayAfterTheFirstOpenIsAFileChanged) {
  struct Row {
    const char* what;
    const char* removed;  // removed right after the first open; null: nothing
    IoResult after;       // what the look and the erasure give
    IoResult reopen;      // what the reopen gives
  } rows[] = {
      {"the way stays the user's", nullptr, kIoOk, kIoOk},
      // Removing a name of the file changes its change time, as the system
      // does: no longer the file as the run saw it before a write or an
      // erasure, though still the file a reopen finds.
      {"another user's link no longer on the way", "via.bin", kIoFileChanged, kIoOk},
      // The link now leads to a file elsewhere, through another user's link.
      {"the file the link led to removed", "real.bin", kIoFileChanged, kIoFileChanged},
  };
  for (const Row& r : rows) {
    memory::Config c;
    if (r.removed != nullptr) {
      c.changes = {memory::OutsideChange{2, memory::Change::Remove, r.removed, "", {}}};
    }
    memory::Reset(DirOf({{"data.bin", 0, true, false, false, 7},
                         {"real.bin", 0, false, false, false, 7},
                         {"via.bin", kOtherUser, true, false, false, 7}},
                        Bytes{1, 2, 3}),
                  c);
    FileVar f = Named("data.bin");
    ASSERT_EQ(OpenFile(f, 1), kIoOk) << r.what;
    EXPECT_EQ(CheckSameFile(f), r.after) << r.what;
    ASSERT_EQ(CloseFile(f), kIoOk) << r.what;
    EXPECT_EQ(OpenFile(f, 1), r.reopen) << r.what;
    if (f.IsOpen) {
      ASSERT_EQ(CloseFile(f), kIoOk) << r.what;
    }
    EXPECT_EQ(EraseFile(f), r.after) << r.what;
    EXPECT_EQ(memory::Lookup(memory::CurrentFiles(), "data.bin") == nullptr, r.after == kIoOk)
        << r.what;
    EXPECT_EQ(memory::Result().changesMade, r.removed == nullptr ? 0u : 1u) << r.what;
  }
}

// Whole runs. The installation: a setup file recording the stamp at 100, a
// qv.exe holding it there, and other users' entries beside them; whatever
// another user's entries lead to holds other bytes.
const std::string kRef = qvtest::kReferenceStamp;

Bytes SetupBytes() { return qvtest::MakeSetupRecord(100, kRef); }
Bytes ForeignSetupBytes() { return qvtest::MakeSetupRecord(30, "X"); }

Bytes TargetBytes() {
  Bytes b(300, 'a');
  std::copy(kRef.begin(), kRef.end(), b.begin() + 100);
  return b;
}

struct Placed {
  const char* name;
  uint32_t owner;
  bool link;
  bool isSetup;           // a setup file; otherwise a qv.exe
  uint32_t identity = 0;  // entries of one nonzero identity: one file of several names
};

// Entries of one identity hold the bytes of its first entry in the list.
Directory Installation(const std::vector<Placed>& entries) {
  Directory d;
  std::map<uint32_t, Bytes> ofIdentity;
  for (const Placed& p : entries) {
    Bytes bytes = p.isSetup ? (p.owner == 0 ? SetupBytes() : ForeignSetupBytes())
                            : (p.owner == 0 ? TargetBytes() : Bytes(40, '*'));
    if (p.identity != 0) bytes = ofIdentity.emplace(p.identity, bytes).first->second;
    memory::PutBeside(d, memory::File{p.name, bytes, false, false, p.identity, p.owner, p.link});
  }
  return d;
}

struct RunRow {
  const char* what;
  std::vector<Placed> entries;
  std::vector<const char*> arguments;
  int exitCode;
  std::optional<Distrust> refused;  // the problem the refusal names,
  const char* path;                 // under this spelling
  std::string standardOutput;
  std::vector<const char*> erased;  // the entries the run erases; every other stays as it was
};

const std::string kEraseLine =
    "erase the stamp \"QV 1.11\" is in place at 100 in qv.exe: a run erases setup.qv\n";

const RunRow kRunRows[] = {
    // The exact spelling wins: another user's SETUP.QV beside root's
    // setup.qv is no reason to refuse, nor is it touched.
    {"check_exact_setup_beside_another_users",
     {{"setup.qv", 0, false, true},
      {"SETUP.QV", kOtherUser, false, true},
      {"qv.exe", 0, false, false}},
     {"--check"},
     1,
     std::nullopt,
     "",
     kEraseLine,
     {}},
    {"run_exact_setup_beside_another_users",
     {{"setup.qv", 0, false, true},
      {"SETUP.QV", kOtherUser, false, true},
      {"qv.exe", 0, false, false}},
     {},
     0,
     std::nullopt,
     "",
     "",
     {"setup.qv"}},
    {"run_exact_target_beside_another_users",
     {{"setup.qv", 0, false, true},
      {"qv.exe", 0, false, false},
      {"QV.EXE", kOtherUser, false, false}},
     {},
     0,
     std::nullopt,
     "",
     "",
     {"setup.qv"}},
    // Without the exact spelling, spellings of different users are refused.
    {"check_spellings_of_different_users",
     {{"SETUP.QV", 0, false, true},
      {"Setup.qv", kOtherUser, false, true},
      {"qv.exe", 0, false, false}},
     {"--check"},
     77,
     Distrust::MixedSpellings,
     "SETUP.QV",
     "refused SETUP.QV has other spellings that belong to another user; remove the ones that "
     "are not yours\n",
     {}},
    {"run_exact_setup_of_another_user",
     {{"setup.qv", kOtherUser, false, true},
      {"SETUP.QV", 0, false, true},
      {"qv.exe", 0, false, false}},
     {},
     77,
     Distrust::ForeignOwner,
     "setup.qv",
     "",
     {}},
    {"run_target_a_link_of_another_user",
     {{"setup.qv", 0, false, true}, {"qv.exe", kOtherUser, true, false}},
     {},
     77,
     Distrust::ForeignLink,
     "qv.exe",
     "",
     {}},
    // A second name is refused for the user's own files too, root's above
    // all: the run would write into whatever the other name is.
    {"run_setup_of_two_names",
     {{"setup.qv", 0, false, true, 1},
      {"setup.bak", 0, false, true, 1},
      {"qv.exe", 0, false, false}},
     {},
     77,
     Distrust::SeveralNames,
     "setup.qv",
     "",
     {}},
    {"check_target_of_two_names",
     {{"setup.qv", 0, false, true}, {"qv.exe", 0, false, false, 1}, {"qv.bak", 0, false, false, 1}},
     {"--check"},
     77,
     Distrust::SeveralNames,
     "qv.exe",
     "refused qv.exe has more than one name; make it a file of its own: cd . && cp qv.exe "
     "qv.exe.new && mv qv.exe.new qv.exe\n",
     {}},
    {"run_target_of_two_names",
     {{"setup.qv", 0, false, true}, {"qv.exe", 0, false, false, 1}, {"qv.bak", 0, false, false, 1}},
     {},
     77,
     Distrust::SeveralNames,
     "qv.exe",
     "",
     {}},
    // A link of the user's is followed, and what it leads to judged: refused
    // where that is another user's file or link, whose bytes the other user
    // chose.
    {"run_setup_a_link_to_another_users_file",
     {{"shared.qv", kOtherUser, false, true, 1},
      {"setup.qv", 0, true, true, 1},
      {"qv.exe", 0, false, false}},
     {},
     77,
     Distrust::ForeignOwner,
     "shared.qv",
     "",
     {}},
    {"check_target_a_link_to_another_users_file",
     {{"setup.qv", 0, false, true},
      {"shared.exe", kOtherUser, false, false, 1},
      {"qv.exe", 0, true, false, 1}},
     {"--check"},
     77,
     Distrust::ForeignOwner,
     "shared.exe",
     "refused shared.exe belongs to another user; run as that user, or make it yours and "
     "writable only by you\n",
     {}},
    {"run_target_a_link_to_another_users_link",
     {{"setup.qv", 0, false, true},
      {"qv.exe", 0, true, false, 1},
      {"via.exe", kOtherUser, true, false, 1}},
     {},
     77,
     Distrust::ForeignLink,
     "via.exe",
     "",
     {}},
    {"run_setup_a_link_to_the_users_file_of_two_names",
     {{"dist.qv", 0, false, true, 1},
      {"dist.bak", 0, false, true, 1},
      {"setup.qv", 0, true, true, 1},
      {"qv.exe", 0, false, false}},
     {},
     77,
     Distrust::SeveralNames,
     "dist.bak",
     "",
     {}},
    // Ordinary runs through the user's own links: the link is erased, the
    // file it led to stays.
    {"run_setup_a_link_to_the_users_file",
     {{"dist.qv", 0, false, true, 1}, {"setup.qv", 0, true, true, 1}, {"qv.exe", 0, false, false}},
     {},
     0,
     std::nullopt,
     "",
     "",
     {"setup.qv"}},
    {"check_target_a_link_to_the_users_file",
     {{"setup.qv", 0, false, true},
      {"dist.exe", 0, false, false, 1},
      {"qv.exe", 0, true, false, 1}},
     {"--check"},
     1,
     std::nullopt,
     "",
     kEraseLine,
     {}},
    {"run_setup_a_link_to_a_file_elsewhere",
     {{"setup.qv", 0, true, true}, {"qv.exe", 0, false, false}},
     {},
     0,
     std::nullopt,
     "",
     "",
     {"setup.qv"}},
};

void PrintTo(const RunRow& row, std::ostream* os) { *os << row.what; }

class AnotherUsersEntries : public testing::TestWithParam<RunRow> {};

TEST_P(AnotherUsersEntries, AreJudgedAsTheHostedProgramJudgesThem) {
  const RunRow& row = GetParam();
  const Directory files = Installation(row.entries);
  const memory::Outcome o = sweep::RunInProcess(files, memory::Config{}, row.arguments);
  ASSERT_EQ(o.end, memory::End::Exit);
  EXPECT_EQ(o.exitCode, row.exitCode);
  EXPECT_EQ(o.standardOutput, row.standardOutput);
  if (row.refused) {
    // The core's one line, naming the spelling the backend judged.
    EXPECT_EQ(LastTrustProblem().Kind, *row.refused);
    EXPECT_EQ(o.standardError.rfind(std::string("qvupgrade: not run: ") + row.path + " ", 0), 0u)
        << o.standardError;
    EXPECT_EQ(o.standardError.find('\n'), o.standardError.size() - 1) << o.standardError;
  } else {
    EXPECT_EQ(o.standardError, "");
  }
  Directory want = files;
  for (const char* name : row.erased) {
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (it->second.name == name) {
        want.erase(it);
        break;
      }
    }
  }
  EXPECT_EQ(o.files, memory::Normalized(want));
  // The reference run refuses the same file for the same problem, and
  // leaves the same files.
  if (!row.arguments.empty()) return;
  const reference::Expected expected = reference::Run(files);
  EXPECT_EQ(expected.exitCode, row.exitCode);
  if (row.refused) {
    EXPECT_EQ(expected.refusal, *row.refused);
    EXPECT_EQ(expected.judged, row.path);
  } else {
    EXPECT_EQ(expected.refused, "");
  }
  EXPECT_EQ(memory::Normalized(expected.files), memory::Normalized(want));
}

INSTANTIATE_TEST_SUITE_P(Memory, AnotherUsersEntries, testing::ValuesIn(kRunRows),
                         [](const testing::TestParamInfo<RunRow>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace

// Root's runs against names that user 65534 plants: a folder that user can
// write is refused before anything is touched; in a folder that only root
// can write, entries of that user's (made theirs with chown, as if planted
// while the folder was open to them) are refused at the first open, and
// names swapped during the run never lead a write elsewhere. The victims are
// root-only files outside the installation, checked byte for byte. These
// cases need root; they skip and say so otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "../harness/program_texts.h"
#include "fault_fixture.h"

namespace qvtest {
namespace {

constexpr uid_t kUser = kOtherUser;
constexpr off_t kLongTarget = off_t{1} << 20;  // its tag at the end, found in the first read

// What a system file holds: the user wants a line of their own at its start.
const std::string kVictimText = "root:x:0:0:root:/root:/bin/bash\n";

std::optional<Bytes> ReadIfThere(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ReadFileBytes(path);
}

// A place for one case: `base` (0755) holds "install" (the folder the run
// works in) and "system" (root's, 0711) with the victim, a root-only file
// whose first 385 bytes hold what a record would and that contains "***".
struct Stage {
  TempDir base;
  std::string install = base.path() + "/install";
  std::string victim = base.path() + "/system/passwd";
  Bytes victimBytes;

  Stage() {
    chmod(base.path().c_str(), 0755);
    std::filesystem::create_directory(install);
    std::filesystem::create_directory(base.path() + "/system");
    // Searchable, so that the user can name the victim; readable by root
    // alone.
    chmod((base.path() + "/system").c_str(), 0711);
    victimBytes = Bytes(kVictimText.begin(), kVictimText.end());
    Poke(victimBytes, 400, Bytes{'*', '*', '*'});
    Poke(victimBytes, 500, Bytes(10, 'x'));
    WriteFileBytes(victim, victimBytes);
    chmod(victim.c_str(), 0600);
  }
  std::string In(const std::string& name) const { return install + "/" + name; }
  void ExpectVictimUntouched() const {
    EXPECT_EQ(FirstDifference(victimBytes, ReadFileBytes(victim)), "") << "the victim changed";
  }
};

// Every entry of a folder and its bytes (none for one that cannot be read).
using Entries = std::map<std::string, std::optional<Bytes>>;

Entries EntriesOf(const std::string& dir) {
  Entries out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out[entry.path().filename().string()] = ReadIfThere(entry.path().string());
  }
  return out;
}

// The folder holds what it held, byte for byte.
void ExpectEntries(const std::string& dir, const Entries& before) {
  EXPECT_EQ(EntriesOf(dir), before) << "an entry of the installation changed";
}

// Makes an entry that user's, as if that user had made it.
void GiveToUser(const std::string& path) {
  ASSERT_EQ(lchown(path.c_str(), kUser, kUser), 0) << path << ": " << strerror(errno);
}

// --- The refusal ----------------------------------------------------------------

// Each row makes one thing of the installation changeable by user 65534;
// the run then writes nothing, erases nothing and says what to change.
struct RefusalRow {
  const char* name;
  void (*make)(const Stage&);
  std::string (*subject)(const Stage&);  // what the line names: an absolute path
};

std::string TheFolder(const Stage& s) { return s.install; }
std::string TheSetupFile(const Stage& s) { return s.In("setup.qv"); }
std::string TheTarget(const Stage& s) { return s.In("qv.exe"); }

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

const RefusalRow kRefusalRows[] = {
    {"folder_of_that_user",
     [](const Stage& s) { ASSERT_EQ(chown(s.install.c_str(), kUser, kUser), 0); }, TheFolder},
    {"folder_writable_by_its_group",
     [](const Stage& s) {
       ASSERT_EQ(chown(s.install.c_str(), 0, kUser), 0);
       ASSERT_EQ(chmod(s.install.c_str(), 0775), 0);
     },
     TheFolder},
    {"sticky_folder_writable_by_all",
     [](const Stage& s) { ASSERT_EQ(chmod(s.install.c_str(), 01777), 0); }, TheFolder},
    {"setup_file_writable_by_all",
     [](const Stage& s) { ASSERT_EQ(chmod(s.In("setup.qv").c_str(), 0666), 0); }, TheSetupFile},
    {"target_writable_by_its_group",
     [](const Stage& s) {
       ASSERT_EQ(chown(s.In("qv.exe").c_str(), 0, kUser), 0);
       ASSERT_EQ(chmod(s.In("qv.exe").c_str(), 0664), 0);
     },
     TheTarget},
    {"target_of_that_user", [](const Stage& s) { GiveToUser(s.In("qv.exe")); }, TheTarget},
    {"setup_link_of_that_user",
     [](const Stage& s) {
       std::filesystem::rename(s.In("setup.qv"), s.In("real.qv"));
       ASSERT_EQ(symlink("real.qv", s.In("setup.qv").c_str()), 0);
       GiveToUser(s.In("setup.qv"));
     },
     TheSetupFile},
    {"target_hard_link_of_that_user",
     [](const Stage& s) {
       GiveToUser(s.In("qv.exe"));
       ASSERT_EQ(link(s.In("qv.exe").c_str(), (s.base.path() + "/elsewhere").c_str()), 0);
     },
     TheTarget},
    // Root's own file with a second name: whatever the other name is, the
    // run would write into it.
    {"own_target_with_a_second_name",
     [](const Stage& s) {
       ASSERT_EQ(link(s.In("qv.exe").c_str(), (s.base.path() + "/elsewhere").c_str()), 0);
     },
     TheTarget},
    // Root accepts no group's write, not even that of its own group.
    {"folder_writable_by_the_group_of_root",
     [](const Stage& s) { ASSERT_EQ(chmod(s.install.c_str(), 0775), 0); }, TheFolder},
    // The exact spelling is missing: two others, of different owners.
    {"spellings_of_two_owners",
     [](const Stage& s) {
       std::filesystem::rename(s.In("setup.qv"), s.In("SETUP.QV"));
       WriteFileBytes(s.In("Setup.Qv"), MakeSetupRecord(0, kStampText));
       GiveToUser(s.In("Setup.Qv"));
     },
     [](const Stage& s) { return s.In("SETUP.QV"); }},
};

class Refusal : public testing::TestWithParam<RefusalRow> {};

TEST_P(Refusal, TouchesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "giving entries to user 65534 needs root";
  const RefusalRow& row = GetParam();
  Stage stage;
  // A run that went ahead would open both files and erase setup.qv.
  WriteInstallation(StampInPlace(), stage.install);
  row.make(stage);
  // Every entry, as it was.
  const Entries before = EntriesOf(stage.install);
  const ProcessResult got = RunProgram(stage.install);
  ExpectRefusal(got, row.subject(stage));
  ExpectEntries(stage.install, before);
}

std::string RefusalName(const testing::TestParamInfo<RefusalRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Planted, Refusal, testing::ValuesIn(kRefusalRows), RefusalName);

// What the run still accepts: the running user's (root's) own link to a
// file in another folder of root's.
struct AcceptedRow {
  const char* name;
  void (*make)(const Stage&);
};

void PrintTo(const AcceptedRow& row, std::ostream* os) { *os << row.name; }

const AcceptedRow kAcceptedRows[] = {
    {"own_link_to_a_file_elsewhere",
     [](const Stage& s) {
       std::filesystem::rename(s.In("qv.exe"), s.base.path() + "/qv.exe");
       ASSERT_EQ(symlink((s.base.path() + "/qv.exe").c_str(), s.In("qv.exe").c_str()), 0);
     }},
};

class Accepted : public testing::TestWithParam<AcceptedRow> {};

TEST_P(Accepted, Upgrades) {
  if (!IsRoot()) GTEST_SKIP() << "these are root's own entries";
  const AcceptedRow& row = GetParam();
  Stage stage;
  const Installation before = Relocating();
  WriteInstallation(before, stage.install);
  row.make(stage);
  const ProcessResult got = RunProgram(stage.install);
  ExpectOutcome(got, Upgraded(), before, stage.In("setup.qv"), stage.In("qv.exe"));
}

std::string AcceptedName(const testing::TestParamInfo<AcceptedRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Own, Accepted, testing::ValuesIn(kAcceptedRows), AcceptedName);

// The exact spelling wins: with root's "setup.qv" there, another user's
// "SETUP.QV" beside it is no spelling of the name the run uses. The run goes
// ahead as it would without it, erases the exact-case file alone and never
// touches the other. Each row is an installation whose run erases setup.qv.
struct ExactSpellingRow {
  const char* name;
  Installation (*make)();
};

void PrintTo(const ExactSpellingRow& row, std::ostream* os) { *os << row.name; }

const ExactSpellingRow kExactSpellingRows[] = {
    {"stamp_in_place", StampInPlace},
    {"no_stamp_position", NoStampPos},
};

class ExactSpelling : public testing::TestWithParam<ExactSpellingRow> {};

TEST_P(ExactSpelling, WinsOverAnotherUsersSpelling) {
  if (!IsRoot()) GTEST_SKIP() << "giving an entry to user 65534 needs root";
  const ExactSpellingRow& row = GetParam();
  const Installation before = row.make();
  // The same installation without the other user's spelling: what the check
  // and the run must give.
  TempDir alone;
  WriteInstallation(before, alone.path());
  ProcessOptions check;
  check.argv = {QV_PROGRAM, "--check"};
  check.directory = alone.path();
  const ProcessResult want = RunProcess(check);
  ASSERT_EQ(want.exitCode, 1);
  ASSERT_EQ(want.standardOutput.rfind("erase ", 0), 0u) << Printable(want.standardOutput);

  Stage stage;
  WriteInstallation(before, stage.install);
  const Bytes theirs = MakeSetupRecord(777, kStampText);
  WriteFileBytes(stage.In("SETUP.QV"), theirs);
  GiveToUser(stage.In("SETUP.QV"));

  check.directory = stage.install;
  const ProcessResult checked = RunProcess(check);
  EXPECT_EQ(checked.exitCode, 1);
  EXPECT_EQ(checked.standardOutput, want.standardOutput);
  EXPECT_EQ(checked.standardError, "");

  const ProcessResult got = RunProgram(stage.install);
  ExpectOutcome(got, SetupErased(), before, stage.In("setup.qv"), stage.In("qv.exe"));
  struct stat st;
  ASSERT_EQ(lstat(stage.In("SETUP.QV").c_str(), &st), 0) << "the other spelling was erased";
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(ReadFileBytes(stage.In("SETUP.QV")), theirs);
  EXPECT_EQ(EntriesOf(stage.install), (Entries{{"SETUP.QV", theirs}, {"qv.exe", before.target}}));
}

std::string ExactSpellingName(const testing::TestParamInfo<ExactSpellingRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Planted, ExactSpelling, testing::ValuesIn(kExactSpellingRows),
                         ExactSpellingName);

// --- What the user can try ------------------------------------------------------

// The user plants before the run, in a folder of theirs (or a sticky one
// that everybody can write): the run refuses the folder and never gets to
// any of it.
enum class Plant {
  SetupLinkToVictim,       // the stamp position into the victim's bytes 124-127
  SetupHardLinkToVictim,   // the same, with fs.protected_hardlinks 0
  TargetLinkToVictim,      // the stamp text behind the victim's "***"
  LowerCaseTargetInSticky  // root's SETUP.QV and QV.EXE, the user's qv.exe beside them
};

struct PlantRow {
  const char* name;
  Plant plant;
};

void PrintTo(const PlantRow& row, std::ostream* os) { *os << row.name; }

const PlantRow kPlantRows[] = {
    {"setup_link_to_a_system_file", Plant::SetupLinkToVictim},
    {"setup_hard_link_to_a_system_file", Plant::SetupHardLinkToVictim},
    {"target_link_to_a_system_file", Plant::TargetLinkToVictim},
    {"lower_case_target_in_a_sticky_folder", Plant::LowerCaseTargetInSticky},
};

class PlantedBefore : public testing::TestWithParam<PlantRow> {};

TEST_P(PlantedBefore, IsRefusedWithTheFolder) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and user 65534 plants";
  const PlantRow& row = GetParam();
  Stage stage;
  std::optional<UnprotectedHardlinks> unprotected;
  const Installation own = Relocating();
  if (row.plant == Plant::LowerCaseTargetInSticky) {
    ASSERT_EQ(chmod(stage.install.c_str(), 01777), 0);
    WriteFileBytes(stage.In("SETUP.QV"), own.setup);
    WriteFileBytes(stage.In("QV.EXE"), own.target);
    ASSERT_TRUE(AsUser({"/bin/cp", "/dev/null", stage.In("qv.exe")}));
  } else {
    ASSERT_EQ(chown(stage.install.c_str(), kUser, kUser), 0);
    if (row.plant == Plant::SetupHardLinkToVictim) {
      unprotected.emplace();
      if (!unprotected->ok()) GTEST_SKIP() << "fs.protected_hardlinks cannot be set here";
    }
    switch (row.plant) {
      case Plant::SetupLinkToVictim:
        ASSERT_TRUE(AsUser({"/bin/ln", "-s", stage.victim, stage.In("setup.qv")}));
        ASSERT_TRUE(AsUser({"/bin/cp", "/dev/null", stage.In("qv.exe")}));
        break;
      case Plant::SetupHardLinkToVictim:
        ASSERT_TRUE(AsUser({"/bin/ln", stage.victim, stage.In("setup.qv")}));
        break;
      case Plant::TargetLinkToVictim:
        ASSERT_TRUE(AsUser({"/bin/cp", "/dev/null", stage.In("setup.qv")}));
        ASSERT_TRUE(AsUser({"/bin/ln", "-s", stage.victim, stage.In("qv.exe")}));
        break;
      case Plant::LowerCaseTargetInSticky:
        break;
    }
  }
  const Entries before = EntriesOf(stage.install);
  const ProcessResult got = RunProgram(stage.install);
  ExpectRefusal(got, stage.install);
  stage.ExpectVictimUntouched();
  ExpectEntries(stage.install, before);
}

std::string PlantName(const testing::TestParamInfo<PlantRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(UserFolder, PlantedBefore, testing::ValuesIn(kPlantRows), PlantName);

// --- Names swapped during a run in a folder of root's ---------------------------

// The setup file is swapped for a link of the user's to the victim, or for
// a hard link to it, at the moment the run opens qv.exe (an inotify watcher
// sees the open); the run is held in its scan meanwhile, so that the swap
// is done before it opens the setup file again.
enum class Swap { UsersLink, HardLink };

class SwappedAtTheTargetsOpen : public testing::TestWithParam<Swap> {};

TEST_P(SwappedAtTheTargetsOpen, NeverWritesTheVictim) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and the link is given to user 65534";
  Stage stage;
  // The record the user wrote: the victim's first 385 bytes, so that only
  // the look at the name can tell the hard link from the file read.
  Bytes record = stage.victimBytes;
  record.resize(385);
  PutStampPos(record, 100);
  PutStampText(record, kStampText);
  Bytes victim = record;
  Poke(victim, 385, Bytes(stage.victimBytes.begin() + 385, stage.victimBytes.end()));
  WriteFileBytes(stage.victim, victim);
  stage.victimBytes = victim;
  WriteFileBytes(stage.In("setup.qv"), record);
  WriteSparseTaggedTarget(stage.In("qv.exe"), kLongTarget);
  const Bytes target = ReadFileBytes(stage.In("qv.exe"));
  const std::string planted = stage.In("planted");
  if (GetParam() == Swap::UsersLink) {
    ASSERT_EQ(symlink(stage.victim.c_str(), planted.c_str()), 0);
    GiveToUser(planted);
  } else {
    ASSERT_EQ(link(stage.victim.c_str(), planted.c_str()), 0);
  }

  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, stage.In("qv.exe").c_str(), IN_OPEN), 0);
  std::atomic<bool> swapped{false};
  std::thread watcher([&] {
    char event[sizeof(struct inotify_event) + 256];
    if (read(watch, event, sizeof event) > 0) {
      swapped = rename(planted.c_str(), stage.In("setup.qv").c_str()) == 0;
    }
  });
  bool held = false;
  const ProcessResult got = RunHeld(
      stage.install,
      [&] {
        for (int i = 0; i < 2000 && !swapped; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      },
      &held);
  close(watch);  // ends a watcher that never saw the open
  watcher.join();
  ASSERT_TRUE(held) << "the run was never found waiting in its scan";
  ASSERT_TRUE(swapped) << "the watcher never saw qv.exe opened";
  ASSERT_FALSE(got.timedOut);
  // A link of the user's is not followed: the reopen meets it. A hard link
  // is a file of root's, and holds the very record read: the look at the
  // name tells it from the file read.
  const At where = GetParam() == Swap::UsersLink ? At::ReopenSetupFile : At::SetupStillRead;
  EXPECT_EQ(got.exitCode, 165);
  EXPECT_EQ(Printable(got.standardOutput), Printable(RunErrorReport(165, where)));
  stage.ExpectVictimUntouched();
  Bytes stamped = target;
  Poke(stamped, static_cast<size_t>(kLongTarget), Bytes(kStampText.begin(), kStampText.end()));
  EXPECT_EQ(FirstDifference(stamped, ReadFileBytes(stage.In("qv.exe"))), "")
      << "the stamp behind the tag scanned, nothing else";
}

INSTANTIATE_TEST_SUITE_P(RootFolder, SwappedAtTheTargetsOpen,
                         testing::Values(Swap::UsersLink, Swap::HardLink),
                         [](const testing::TestParamInfo<Swap>& info) {
                           return std::string(info.param == Swap::UsersLink ? "users_link"
                                                                            : "hard_link");
                         });

// Entries of the user's in a folder of root's, as the first open finds them.
struct FoundRow {
  const char* name;
  void (*make)(const Stage&);
  std::string (*subject)(const Stage&);
};

void PrintTo(const FoundRow& row, std::ostream* os) { *os << row.name; }

const FoundRow kFoundRows[] = {
    // The user's link would lead the stamp position into the victim.
    {"setup_link_to_a_system_file",
     [](const Stage& s) {
       std::filesystem::remove(s.In("setup.qv"));
       ASSERT_EQ(symlink(s.victim.c_str(), s.In("setup.qv").c_str()), 0);
       GiveToUser(s.In("setup.qv"));
     },
     TheSetupFile},
    // The user's link would lead the stamp behind the victim's "***".
    {"target_link_to_a_root_only_file",
     [](const Stage& s) {
       std::filesystem::remove(s.In("qv.exe"));
       ASSERT_EQ(symlink(s.victim.c_str(), s.In("qv.exe").c_str()), 0);
       GiveToUser(s.In("qv.exe"));
     },
     TheTarget},
    // The exact spelling, the user's, beside root's QV.EXE.
    {"lower_case_target_of_the_user",
     [](const Stage& s) {
       std::filesystem::rename(s.In("qv.exe"), s.In("QV.EXE"));
       WriteFileBytes(s.In("qv.exe"), Relocating(300, 200).target);
       GiveToUser(s.In("qv.exe"));
     },
     TheTarget},
    // Another spelling, the user's, beside root's QV.EXE.
    {"other_spelling_of_the_user",
     [](const Stage& s) {
       std::filesystem::rename(s.In("qv.exe"), s.In("QV.EXE"));
       WriteFileBytes(s.In("Qv.Exe"), Relocating(300, 200).target);
       GiveToUser(s.In("Qv.Exe"));
     },
     [](const Stage& s) { return s.In("QV.EXE"); }},
};

class FoundAtTheFirstOpen : public testing::TestWithParam<FoundRow> {};

TEST_P(FoundAtTheFirstOpen, IsRefused) {
  if (!IsRoot()) GTEST_SKIP() << "giving entries to user 65534 needs root";
  const FoundRow& row = GetParam();
  Stage stage;
  WriteInstallation(StampInPlace(), stage.install);  // a run that went ahead would erase setup.qv
  row.make(stage);
  const Entries before = EntriesOf(stage.install);
  const ProcessResult got = RunProgram(stage.install);
  ExpectRefusal(got, row.subject(stage));
  stage.ExpectVictimUntouched();
  ExpectEntries(stage.install, before);
}

std::string FoundName(const testing::TestParamInfo<FoundRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(RootFolder, FoundAtTheFirstOpen, testing::ValuesIn(kFoundRows), FoundName);

// --- A swap loop ------------------------------------------------------------------

// While root runs the program again and again, each name of the
// installation is swapped, as fast as renames go, between root's own file
// (a hard link of it), a link of the user's to the victim and a FIFO of the
// user's: no run ever opens the victim or the FIFO (inotify would see it),
// none writes the victim, none hangs.
TEST(SwapLoop, NoRunOpensTheSwappedInFile) {
  if (!IsRoot()) GTEST_SKIP() << "root runs here, and the entries are given to user 65534";
  Stage stage;
  const Installation own = Relocating();
  const std::string keep = stage.base.path() + "/keep";
  std::filesystem::create_directory(keep);
  WriteFileBytes(keep + "/setup.qv", own.setup);
  WriteFileBytes(keep + "/qv.exe", own.target);
  const std::string fifo = stage.In("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  GiveToUser(fifo);
  WriteInstallation(own, stage.install);

  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, stage.victim.c_str(), IN_OPEN | IN_MODIFY), 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string next = stage.In("next");
    for (long i = 0; !stop; ++i) {
      const char* name = i % 2 == 0 ? "setup.qv" : "qv.exe";
      int made = 0;
      switch (i / 2 % 3) {
        case 0:
          made = link((keep + "/" + name).c_str(), next.c_str());
          break;
        case 1:
          made = symlink(stage.victim.c_str(), next.c_str());
          if (made == 0) made = lchown(next.c_str(), kUser, kUser);
          break;
        case 2:
          made = link(fifo.c_str(), next.c_str());
          break;
      }
      if (made == 0 && rename(next.c_str(), stage.In(name).c_str()) == 0) ++swaps;
      unlink(next.c_str());
    }
  });

  std::map<int, int> exits;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int runs = 0;
  bool hung = false;
  while (std::chrono::steady_clock::now() < end && !hung) {
    const ProcessResult got = RunProgram(stage.install);
    hung = got.timedOut;
    ++exits[got.exitCode];
    ++runs;
  }
  stop = true;
  swapper.join();

  EXPECT_FALSE(hung) << "a run hung";
  inotify_event event{};
  EXPECT_LT(read(watch, &event, sizeof event), 0) << "a run opened the victim or the FIFO";
  close(watch);
  stage.ExpectVictimUntouched();
  std::printf("%d runs against %ld swaps; exit codes:", runs, swaps.load());
  for (const auto& [code, count] : exits) std::printf(" %d x%d", code, count);
  std::printf("\n");
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace qvtest

// The hosted program on files that other processes change while it runs: an
// installer copying or renaming a new qv.exe or setup.qv in while the run is
// held in its scan (its screen a pipe that nobody reads for a while), the two
// names one file, read-only files under root, a file server's lease, and
// several runs started together on one installation. Each case checks both
// files byte for byte and the exit code, and where a run refused to write,
// that the next run finishes the upgrade on what is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "../harness/program_texts.h"
#include "fault_fixture.h"

#ifndef QV_LEASE_HOLDER
#error "QV_LEASE_HOLDER must name the lease holder program"
#endif

namespace qvtest {
namespace {

// The held run's target, its tag at the end: found in the first read, whose
// dots hold the run.
constexpr off_t kLongTarget = off_t{1} << 20;
constexpr uint32_t kLongTagEnd = static_cast<uint32_t>(kLongTarget);

std::string Dots(uint64_t bytes) { return std::string(bytes / 201, '.'); }

std::optional<Bytes> ReadIfThere(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ReadFileBytes(path);
}

Bytes WithStampAt(Bytes target, uint32_t pos) {
  Poke(target, pos, Bytes(kStampText.begin(), kStampText.end()));
  return target;
}

// The end of the first tag of `target`, or 0.
uint32_t FirstTagEnd(const Bytes& target) {
  static const uint8_t kTag[] = {'*', '*', '*'};
  const auto at = std::search(target.begin(), target.end(), kTag, kTag + 3);
  return at == target.end() ? 0 : static_cast<uint32_t>(at - target.begin() + 3);
}

// What a single run makes of the installation in `dir` as it stands: run
// one, and check that it ends as a run on those bytes must.
void ExpectNextRunFinishes(const std::string& dir) {
  SCOPED_TRACE("the next run");
  const std::optional<Bytes> setup = ReadIfThere(dir + "/setup.qv");
  const std::optional<Bytes> target = ReadIfThere(dir + "/qv.exe");
  Installation now;
  if (setup) now.setup = *setup;
  if (target) now.target = *target;
  Outcome want = LeftAlone();
  if (setup && !target) {
    want = NotFound();
  } else if (setup && target) {
    now.newStampPos = FirstTagEnd(*target);
    ASSERT_NE(now.newStampPos, 0u) << "the fixture's qv.exe has a tag";
    want = Upgraded();
    want.screen = kBanner + Dots(now.newStampPos) + kDone;
  }
  const ProcessResult got = RunProgram(dir);
  if (!setup) {
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.standardError, "");
    return;
  }
  if (!target) {
    now.target = Bytes();
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(Printable(got.standardError), Printable(kNotFound));
    EXPECT_EQ(FirstDifference(now.setup, ReadFileBytes(dir + "/setup.qv")), "");
    return;
  }
  ExpectOutcome(got, want, now, dir + "/setup.qv", dir + "/qv.exe");
}

// --- A run held in its scan ---------------------------------------------------

// The installation of a held run: setup.qv names offset 100, qv.exe is a
// sparse 1 MiB with the tag at its end. What an installer brings: a new
// qv.exe of 1 MiB or of 8 KiB with the tag at 100, a new setup.qv with
// StampPos 200.
enum class Meddle {
  CopyTargetInSameSize,  // cp new qv.exe over the old one: the same file, rewritten
  CopyTargetInSmaller,
  CopyTargetInTagWhereItStood,  // cp a new build that holds "***NEWCODE" where the old tag stood
  RenameTargetOver,             // mv: another file under the name
  RemoveTarget,
  CopySetupIn,
  RenameSetupOver,
  RenameSameRecordOver,  // another file with the very bytes read
  RemoveSetup,
};

struct HeldRow {
  const char* name;
  Meddle meddle;
  int code;
  At where;
  bool stamped;         // the stamp went into the old qv.exe before the run stopped
  bool targetReplaced;  // qv.exe is the new one afterwards
  bool setupReplaced;   // setup.qv is the new one afterwards
};

void PrintTo(const HeldRow& row, std::ostream* os) { *os << row.name; }

const HeldRow kHeldRows[] = {
    // The tag is looked at again before the stamp goes in: not there.
    {"target_copied_in_place", Meddle::CopyTargetInSameSize, 165, At::TagStillThere, false, true,
     false},
    // The tag read again is there, but the file is not the one searched:
    // its size and change time have moved.
    {"target_copied_in_place_tag_where_it_stood", Meddle::CopyTargetInTagWhereItStood, 165,
     At::TargetStillScanned, false, true, false},
    // Not even there to be read: the file is shorter now.
    {"shorter_target_copied_in_place", Meddle::CopyTargetInSmaller, 100, At::ReadTagAgain, false,
     true, false},
    // The name leads to another file than the one scanned.
    {"target_renamed_over", Meddle::RenameTargetOver, 165, At::TargetStillScanned, false, true,
     false},
    {"target_removed", Meddle::RemoveTarget, 165, At::TargetStillScanned, false, false, false},
    // The record is read again before it is written: not the one read.
    {"setup_copied_in_place", Meddle::CopySetupIn, 165, At::SetupRecordAsRead, true, false, true},
    {"setup_renamed_over", Meddle::RenameSetupOver, 165, At::SetupRecordAsRead, true, false, true},
    // The very bytes read, but another file: the name is looked at too.
    {"same_record_renamed_over", Meddle::RenameSameRecordOver, 165, At::SetupStillRead, true, false,
     false},
    {"setup_removed", Meddle::RemoveSetup, 2, At::ReopenSetupFile, true, false, false},
};

// A sparse file of `size` bytes with the tag at 100 and none at its end.
void WriteNewTarget(const std::string& path, off_t size) {
  WriteSparseTaggedTarget(path, size);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "***", 3, 100), 3);
  ASSERT_EQ(pwrite(fd, "\0\0\0", 3, size - 3), 3);
  close(fd);
}

class HeldRun : public testing::TestWithParam<HeldRow> {};

TEST_P(HeldRun, WritesNothingIntoAChangedFile) {
  const HeldRow& row = GetParam();
  TempDir base;
  const std::string dir = base.path() + "/install";
  const std::string kept = base.path() + "/kept";  // the old file, where it loses its name
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string setupPath = dir + "/setup.qv";
  const std::string targetPath = dir + "/qv.exe";
  const Bytes setup = MakeSetupRecord(100, kStampText);
  WriteFileBytes(setupPath, setup);
  WriteSparseTaggedTarget(targetPath, kLongTarget);
  const Bytes target = ReadFileBytes(targetPath);
  const std::string newTarget = base.path() + "/new.exe";
  WriteNewTarget(newTarget,
                 row.meddle == Meddle::CopyTargetInSmaller || row.meddle == Meddle::RenameTargetOver
                     ? 8192
                     : kLongTarget);
  if (row.meddle == Meddle::CopyTargetInTagWhereItStood) {
    const int fd = open(newTarget.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "***NEWCODE", 10, kLongTarget - 3), 10);
    close(fd);
  }
  const Bytes freshTarget = ReadFileBytes(newTarget);
  const std::string newSetup = base.path() + "/new.qv";
  WriteFileBytes(newSetup, row.meddle == Meddle::RenameSameRecordOver
                               ? setup
                               : MakeSetupRecord(200, kStampText));

  bool held = false;
  const ProcessResult got = RunHeld(
      dir,
      [&] {
        switch (row.meddle) {
          case Meddle::CopyTargetInSameSize:
          case Meddle::CopyTargetInSmaller:
          case Meddle::CopyTargetInTagWhereItStood:
            Shell({"/bin/cp", newTarget, targetPath});
            break;
          case Meddle::RenameTargetOver:
            Shell({"/bin/ln", targetPath, kept});
            Shell({"/bin/mv", newTarget, targetPath});
            break;
          case Meddle::RemoveTarget:
            Shell({"/bin/ln", targetPath, kept});
            Shell({"/bin/rm", targetPath});
            break;
          case Meddle::CopySetupIn:
            Shell({"/bin/cp", newSetup, setupPath});
            break;
          case Meddle::RenameSetupOver:
          case Meddle::RenameSameRecordOver:
            Shell({"/bin/ln", setupPath, kept});
            Shell({"/bin/mv", newSetup, setupPath});
            break;
          case Meddle::RemoveSetup:
            Shell({"/bin/ln", setupPath, kept});
            Shell({"/bin/rm", setupPath});
            break;
        }
      },
      &held);
  ASSERT_TRUE(held) << "the run was never found waiting in its scan";
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitCode, row.code);
  EXPECT_EQ(Printable(got.standardOutput), Printable(OnPipe(RunErrorReport(row.code, row.where))));
  EXPECT_EQ(got.standardError.substr(0, kBanner.size()), kBanner);

  // Both names and, where a name went to another file, the old file.
  const Bytes stampedTarget = WithStampAt(target, kLongTagEnd);
  const Bytes oldTarget = row.stamped ? stampedTarget : target;
  const std::optional<Bytes> targetNow = ReadIfThere(targetPath);
  if (row.meddle == Meddle::RemoveTarget) {
    EXPECT_FALSE(targetNow.has_value());
  } else {
    ASSERT_TRUE(targetNow.has_value());
    EXPECT_EQ(FirstDifference(row.targetReplaced ? freshTarget : oldTarget, *targetNow), "")
        << "qv.exe";
  }
  const std::optional<Bytes> setupNow = ReadIfThere(setupPath);
  if (row.meddle == Meddle::RemoveSetup) {
    EXPECT_FALSE(setupNow.has_value());
  } else {
    ASSERT_TRUE(setupNow.has_value());
    const Bytes want = row.setupReplaced ? MakeSetupRecord(200, kStampText) : setup;
    EXPECT_EQ(FirstDifference(want, *setupNow), "") << "setup.qv";
  }
  if (std::filesystem::exists(kept)) {
    const bool keptTarget =
        row.meddle == Meddle::RenameTargetOver || row.meddle == Meddle::RemoveTarget;
    EXPECT_EQ(FirstDifference(keptTarget ? oldTarget : setup, ReadFileBytes(kept)), "")
        << "the file that lost its name";
    std::filesystem::remove(kept);
  }
  ExpectNextRunFinishes(dir);
}

std::string HeldName(const testing::TestParamInfo<HeldRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Installer, HeldRun, testing::ValuesIn(kHeldRows), HeldName);

// --- The two names one file ---------------------------------------------------

// A file that holds a record in its first 385 bytes and a tag at 300, under
// both names: no program to upgrade, nothing written. Two links to one file
// are no program ("QV.EXE not found!"); a file with two names is refused
// before that, as every file with a second name is.
enum class Joined { HardLink, TwoSymbolicLinks };

class OneFile : public testing::TestWithParam<Joined> {};

TEST_P(OneFile, IsNotFound) {
  TempDir dir;
  Bytes both = MakeSetupRecord(100, kStampText);
  Poke(both, 300, Bytes{'*', '*', '*'});
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  if (GetParam() == Joined::HardLink) {
    WriteFileBytes(targetPath, both);
    ASSERT_EQ(link(targetPath.c_str(), setupPath.c_str()), 0);
  } else {
    WriteFileBytes(dir.path() + "/both", both);
    ASSERT_EQ(symlink("both", setupPath.c_str()), 0);
    ASSERT_EQ(symlink("both", targetPath.c_str()), 0);
  }
  const Installation before{both, both, 0};
  const ProcessResult got = RunProgram(dir.path());
  if (GetParam() == Joined::HardLink) {
    ExpectRefusal(got, setupPath + " has more than one name");
    EXPECT_EQ(FirstDifference(both, ReadFileBytes(targetPath)), "") << "the file changed";
    return;
  }
  ExpectOutcome(got, NotFound(), before, setupPath, targetPath);
}

INSTANTIATE_TEST_SUITE_P(Links, OneFile,
                         testing::Values(Joined::HardLink, Joined::TwoSymbolicLinks),
                         [](const testing::TestParamInfo<Joined>& info) {
                           return std::string(info.param == Joined::HardLink ? "hard_link"
                                                                             : "symbolic_links");
                         });

// --- Read-only files under root -------------------------------------------------

// A file without any write permission is refused as DOS refuses a file with
// the read-only attribute, whoever runs the program: root's runs here.
struct ReadOnlyRow {
  const char* name;
  Installation (*make)();
  bool setupReadOnly;
  bool targetReadOnly;
  Outcome want;
};

void PrintTo(const ReadOnlyRow& row, std::ostream* os) { *os << row.name; }

Installation MakeRelocating() { return Relocating(); }

const ReadOnlyRow kReadOnlyRows[] = {
    {"setup_file", MakeRelocating, true, false, LeftAlone()},
    {"target", MakeRelocating, false, true, NotFound()},
    {"both", MakeRelocating, true, true, LeftAlone()},
    // Never erased either.
    {"setup_file_naming_no_offset", NoStampPos, true, false, LeftAlone()},
    {"setup_file_of_an_upgraded_target", StampInPlace, true, false, LeftAlone()},
    {"upgraded_target", StampInPlace, false, true, NotFound()},
};

class ReadOnlyForRoot : public testing::TestWithParam<ReadOnlyRow> {};

TEST_P(ReadOnlyForRoot, IsRefusedWith5) {
  const ReadOnlyRow& row = GetParam();
  TempDir dir;
  const Installation before = row.make();
  WriteInstallation(before, dir.path());
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  ASSERT_EQ(chmod(setupPath.c_str(), row.setupReadOnly ? 0444 : 0644), 0);
  ASSERT_EQ(chmod(targetPath.c_str(), row.targetReadOnly ? 0444 : 0644), 0);
  ExpectOutcome(RunProgram(dir.path()), row.want, before, setupPath, targetPath);
}

std::string ReadOnlyName(const testing::TestParamInfo<ReadOnlyRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Mode444, ReadOnlyForRoot, testing::ValuesIn(kReadOnlyRows), ReadOnlyName);

// --- A file server's lease ------------------------------------------------------

// A read lease that its holder gives up 0.1 s after the kernel asks: the
// run's open breaks it and waits, as an ordinary open does.
class Lease : public testing::TestWithParam<const char*> {};

TEST_P(Lease, IsBrokenAndWaitedOut) {
  const std::string name = GetParam();
  TempDir dir;
  const Installation before = Relocating();
  WriteInstallation(before, dir.path());

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ProcessOptions holder;
  holder.argv = {QV_LEASE_HOLDER, dir.path() + "/" + name, "100"};
  holder.directory = dir.path();
  const pid_t pid = StartProcess(holder, kNullStream, out[1], kNullStream);
  close(out[1]);
  struct Reaper {
    pid_t pid;
    int fd;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(fd);
    }
  } reaper{pid, out[0]};
  std::string said;
  char buffer[64];
  while (said.find('\n') == std::string::npos) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  if (said != "held\n") GTEST_SKIP() << "this file system gives no lease (F_SETLEASE failed)";

  const auto start = std::chrono::steady_clock::now();
  const ProcessResult got = RunProgram(dir.path());
  const auto took = std::chrono::steady_clock::now() - start;
  ExpectOutcome(got, Upgraded(), before, dir.path() + "/setup.qv", dir.path() + "/qv.exe");
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(said, "held\nasked\ngiven up\n") << "the holder was never asked for its lease";
  EXPECT_GE(took, std::chrono::milliseconds(100)) << "the run did not wait for the lease";
}

INSTANTIATE_TEST_SUITE_P(ReadLease, Lease, testing::Values("setup.qv", "qv.exe"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] == 's' ? "setup_qv" : "qv_exe");
                         });

// --- Runs started together -----------------------------------------------------

// 2 to 8 runs started at once on one installation, from each starting
// state, and an installer that copies a new qv.exe in over the old one or
// renames one over it meanwhile. Whatever order they meet in, no stamp goes
// anywhere but behind the first tag of the file it is in, every run ends
// with an outcome a run can have (a run that finds the setup file erased by
// another keeps its 2), and one more run leaves a finished installation.
enum class Installer { None, CopiesIn, RenamesIn };
enum class Begin { Stale, StampInPlace, NoTag, NoStampPos };

struct TogetherRow {
  const char* name;
  Begin begin;
  Installer installer;
};

void PrintTo(const TogetherRow& row, std::ostream* os) { *os << row.name; }

const TogetherRow kTogetherRows[] = {
    {"stale", Begin::Stale, Installer::None},
    {"stale_copied_in", Begin::Stale, Installer::CopiesIn},
    {"stale_renamed_in", Begin::Stale, Installer::RenamesIn},
    {"stamp_in_place", Begin::StampInPlace, Installer::None},
    {"stamp_in_place_copied_in", Begin::StampInPlace, Installer::CopiesIn},
    {"stamp_in_place_renamed_in", Begin::StampInPlace, Installer::RenamesIn},
    {"no_tag", Begin::NoTag, Installer::None},
    {"no_tag_copied_in", Begin::NoTag, Installer::CopiesIn},
    {"no_tag_renamed_in", Begin::NoTag, Installer::RenamesIn},
    {"no_stamp_pos", Begin::NoStampPos, Installer::None},
    {"no_stamp_pos_copied_in", Begin::NoStampPos, Installer::CopiesIn},
    {"no_stamp_pos_renamed_in", Begin::NoStampPos, Installer::RenamesIn},
};

constexpr size_t kTogetherSize = 64 * 1024;  // a scan long enough to overlap

// The old program: its tag at 60000 (none for NoTag), the reference stamp
// at 100 where the stamp is in place. The new one: its tag at 30000.
Bytes OldProgram(Begin begin) {
  Bytes target = Letters(kTogetherSize);
  if (begin != Begin::NoTag) Poke(target, 60000, Bytes{'*', '*', '*'});
  if (begin == Begin::StampInPlace) target = WithStampAt(target, 100);
  return target;
}

Bytes NewProgram() {
  Bytes target = Letters(kTogetherSize);
  Poke(target, 30000, Bytes{'*', '*', '*'});
  return target;
}

// Whether `now` is `base`, or `base` with the stamp behind its first tag.
bool IsBaseOrStamped(const Bytes& now, const Bytes& base) {
  const uint32_t tagEnd = FirstTagEnd(base);
  return now == base || (tagEnd != 0 && now == WithStampAt(base, tagEnd));
}

// The locations a run may end at with `code` when others run beside it.
bool PossibleReport(int code, const std::string& report, Installer installer) {
  auto at = [&](At where) { return report == OnPipe(RunErrorReport(code, where)); };
  switch (code) {
    case 0:
      return report.empty();
    case 2:  // the setup file erased by another run
      return at(At::EraseSetupNoStamp) || at(At::EraseSetupUpgraded) || at(At::ReopenSetupFile) ||
             at(At::ReopenSetupNoStamp) || at(At::ReopenSetupUpgraded);
    case 100:  // a qv.exe being rewritten in place is short for a moment,
               // also while the search reads it
      return installer == Installer::CopiesIn && (at(At::ReadOldStamp) || at(At::ReadTarget) ||
                                                  at(At::ReadTagAgain) || at(At::SeekTagFound));
    case 165:
      return report.find("Runtime error 165 at ") == 0;
    default:
      return false;
  }
}

class RunsTogether : public testing::TestWithParam<TogetherRow> {};

TEST_P(RunsTogether, LeaveAFinishedInstallation) {
  const TogetherRow& row = GetParam();
  const Bytes old = OldProgram(row.begin);
  const Bytes fresh = NewProgram();
  const Bytes setup = MakeSetupRecord(row.begin == Begin::NoStampPos ? 0 : 100, kStampText);
  std::map<std::string, int> seen;
  for (int round = 0; round < 21; ++round) {
    const int runs = 2 + round % 7;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(runs) + " runs");
    TempDir dir;
    const std::string targetPath = dir.path() + "/qv.exe";
    const std::string setupPath = dir.path() + "/setup.qv";
    WriteFileBytes(setupPath, setup);
    WriteFileBytes(targetPath, old);
    const std::string staged = dir.path() + "/qv.new";

    std::vector<pid_t> pids;
    std::vector<int> reports;
    ProcessOptions options;
    options.argv = {QV_PROGRAM};
    options.directory = dir.path();
    for (int i = 0; i < runs; ++i) {
      int out[2];
      ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
      pids.push_back(StartProcess(options, kNullStream, out[1], kNullStream));
      close(out[1]);
      reports.push_back(out[0]);
    }
    switch (row.installer) {
      case Installer::None:
        break;
      case Installer::CopiesIn:
        WriteFileBytes(targetPath, fresh);  // truncated, then written: as cp does
        break;
      case Installer::RenamesIn:
        WriteFileBytes(staged, fresh);
        ASSERT_EQ(rename(staged.c_str(), targetPath.c_str()), 0);
        break;
    }
    for (size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
      std::string report;
      char buffer[256];
      for (ssize_t n; (n = read(reports[i], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<size_t>(n));
      }
      close(reports[i]);
      ASSERT_TRUE(WIFEXITED(status)) << "a run was ended by a signal";
      const int code = WEXITSTATUS(status);
      EXPECT_TRUE(PossibleReport(code, report, row.installer))
          << "exit " << code << ", " << Printable(report);
      // "Runtime error 165 at 0002:0046.": the code and the location.
      ++seen[report.empty() ? std::to_string(code) : report.substr(14, 16)];
    }
    const Bytes now = ReadFileBytes(targetPath);
    // The one way a stamp can land off a tag: a run that has just read the
    // old tag again and looked at the name is held (preempted, on a busy
    // machine) until the installer's copy has written the new program over
    // the old one in place, then writes its stamp where the old tag ended,
    // whatever the other runs did. No look before a write can see a change
    // made after it; the run's checks narrow that window to the instant
    // between the last look and the write, and this is what lands in it. It
    // is counted and shown, and nothing else is let through.
    if (row.installer == Installer::CopiesIn && FirstTagEnd(old) != 0) {
      const uint32_t oldEnd = FirstTagEnd(old);
      const Bytes stray = WithStampAt(fresh, oldEnd);
      bool strayThere = now.size() == stray.size();
      for (size_t i = oldEnd; strayThere && i < oldEnd + 7; ++i) {
        strayThere = now[i] == stray[i] && fresh[i] != stray[i];
      }
      if (strayThere) {
        Bytes rest = now;
        std::copy(fresh.begin() + oldEnd, fresh.begin() + oldEnd + 7, rest.begin() + oldEnd);
        EXPECT_TRUE(IsBaseOrStamped(rest, fresh))
            << "qv.exe holds a stamp elsewhere than behind a tag that stood there";
        ++seen["the copy landed between the last look and the stamp's write"];
        continue;
      }
    }
    EXPECT_TRUE(IsBaseOrStamped(now, old) || IsBaseOrStamped(now, fresh))
        << "qv.exe holds a stamp elsewhere than behind its first tag: vs new "
        << FirstDifference(fresh, now) << "; vs old " << FirstDifference(old, now);

    // One more run, alone: an upgrade finished, or a target without a tag
    // left as it was.
    const ProcessResult last = RunProgram(dir.path());
    EXPECT_EQ(last.exitCode, 0) << Printable(last.standardOutput);
    const Bytes target = ReadFileBytes(targetPath);
    const std::optional<Bytes> record = ReadIfThere(setupPath);
    const Bytes& base = IsBaseOrStamped(target, old) ? old : fresh;
    EXPECT_TRUE(IsBaseOrStamped(target, base));
    if (record && FirstTagEnd(base) != 0) {
      const uint32_t tagEnd = FirstTagEnd(base);
      EXPECT_EQ(FirstDifference(WithStampAt(base, tagEnd), target), "") << "qv.exe not upgraded";
      Bytes upgraded = setup;
      PutStampPos(upgraded, tagEnd);
      EXPECT_EQ(FirstDifference(upgraded, *record), "") << "setup.qv does not record the stamp";
    } else if (record) {
      EXPECT_EQ(FirstDifference(setup, *record), "") << "setup.qv changed without a tag";
      EXPECT_EQ(FirstDifference(base, target), "");
    }
  }
  std::string figures;
  for (const auto& [outcome, count] : seen) {
    figures += " [" + outcome + "] x" + std::to_string(count);
  }
  std::printf("%s:%s\n", row.name, figures.c_str());
}

std::string TogetherName(const testing::TestParamInfo<TogetherRow>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Concurrent, RunsTogether, testing::ValuesIn(kTogetherRows), TogetherName);

}  // namespace
}  // namespace qvtest

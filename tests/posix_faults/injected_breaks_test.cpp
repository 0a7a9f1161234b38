// Breaks and requests to end that arrive at a chosen moment of a run:
// fault_shim raises the signal just before the Nth call that a libfiu point
// sees on the program's files, and lets the call go on. The flag is looked
// at only in a screen write (after the text is written) and in the exit
// sequence, so a break pending when a message is written ends the run right
// behind the whole message, and one that arrives after the last screen write
// is still acted on by the exit sequence. Either ends the process by its
// own signal, once "^C" is shown for a break.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "../harness/program_texts.h"
#include "call_order.h"
#include "fault_fixture.h"

#ifndef QV_FAULT_SHIM
#error "QV_FAULT_SHIM must name the fault_shim library"
#endif

namespace qvtest {
namespace {

const char kFiuPreload[] = "/usr/lib/fiu/fiu_posix_preload.so";
const char kClose[] = "posix/io/oc/close";
const char kUnlink[] = "qv/unlinkat";  // fault_shim's own

using reference::Step;

struct BreakRow {
  const char* name;
  bool withTarget;   // qv.exe is there (else the run says "QV.EXE not found!")
  int32_t stampPos;  // recorded in setup.qv
  Step step;         // the signal comes just before this step's call of `point`
  const char* point;
  int signal;
  std::string screen;  // what standard error receives
  bool setupErased;    // else setup.qv is unchanged; qv.exe is never changed
};

void PrintTo(const BreakRow& row, std::ostream* os) { *os << row.name; }

const std::string kBreak = BreakStream();

// The close of the setup file before the target is opened is the last call
// on the program's files before "QV.EXE not found!" when there is no
// qv.exe. With StampPos 0 the erasure is the run's last call, after which
// nothing is written to the screen.
const BreakRow kBreakRows[] = {
    {"break_pending_at_a_message_follows_it", false, 100, Step::CloseSetupFile, kClose, SIGINT,
     kNotFound + kBreak, false},
    {"request_pending_at_a_message_follows_it", false, 100, Step::CloseSetupFile, kClose, SIGTERM,
     kNotFound, false},
    {"break_after_the_last_screen_write_ends_the_run", true, 0, Step::EraseSetupNoStamp, kUnlink,
     SIGINT, kBreak, true},
    {"request_after_the_last_screen_write_ends_the_run", true, 0, Step::EraseSetupNoStamp, kUnlink,
     SIGHUP, "", true},
};

// The number of the step's call among the run's calls of its kind.
int NthCall(const Bytes& setup, const Bytes* target, Step step, Call call, int folderDepth) {
  memory::Directory files;
  memory::Put(files, memory::File{reference::kSetupName, setup, false, false});
  if (target != nullptr)
    memory::Put(files, memory::File{reference::kTargetName, *target, false, false});
  const CallPlace place = PlaceOf(files, reference::Run(files), step, call, false, folderDepth);
  return place.made ? place.nth : 0;
}

class InjectedBreak : public testing::TestWithParam<BreakRow> {};

std::optional<Bytes> ReadIfThere(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ReadFileBytes(path);
}

TEST_P(InjectedBreak, IsActedOnWhereTheFlagIsLookedAt) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "libfiu's POSIX preload wraps malloc, which the sanitizer runtime owns: "
                  "injected breaks run against the optimised build";
#endif
  if (std::string(QV_FAULT_SHIM).empty()) {
    GTEST_SKIP() << "built without libfiu-dev: fault_shim could not be built";
  }
  if (access(kFiuPreload, R_OK) != 0) {
    GTEST_SKIP() << kFiuPreload << " is missing: install libfiu0 (fiu-utils)";
  }
  const BreakRow& row = GetParam();
  TempDir dir;
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  const Installation before = Relocating();
  const Bytes setup = MakeSetupRecord(row.stampPos, kStampText);
  WriteFileBytes(setupPath, setup);
  if (row.withTarget) WriteFileBytes(targetPath, before.target);
  const int nth = NthCall(setup, row.withTarget ? &before.target : nullptr, row.step,
                          row.point == std::string(kClose) ? Call::Close : Call::Unlink,
                          FolderDepth(dir.path()));
  ASSERT_NE(nth, 0) << reference::StepName(row.step) << " makes no call of " << row.point;

  TempDir logDir;
  const std::string log = logDir.path() + "/faults";
  const ProcessResult got =
      RunProgram(dir.path(), {},
                 {"LD_PRELOAD=" + std::string(QV_FAULT_SHIM) + " " + kFiuPreload,
                  std::string("QV_FAULT_POINT=") + row.point, "QV_FAULT_NTH=" + std::to_string(nth),
                  "QV_FAULT_SIGNAL=" + std::to_string(row.signal), "QV_FAULT_LOG=" + log});
  ASSERT_NE(ReadFileBytes(log), Bytes())
      << "the run never reached call " << nth << " of " << row.point;
  ASSERT_FALSE(got.timedOut) << "the run did not end";
  EXPECT_EQ(got.signal, row.signal) << "the run must end by the signal that asked";
  EXPECT_EQ(got.exitCode, -1);
  EXPECT_EQ(Printable(got.standardOutput), "");
  EXPECT_EQ(Printable(got.standardError), Printable(row.screen));

  const std::optional<Bytes> setupAfter = ReadIfThere(setupPath);
  if (row.setupErased) {
    EXPECT_FALSE(setupAfter.has_value()) << "setup.qv should have been erased";
  } else {
    ASSERT_TRUE(setupAfter.has_value()) << "setup.qv should still be there";
    EXPECT_EQ(FirstDifference(setup, *setupAfter), "") << "setup.qv should be unchanged";
  }
  const std::optional<Bytes> targetAfter = ReadIfThere(targetPath);
  if (row.withTarget) {
    ASSERT_TRUE(targetAfter.has_value()) << "qv.exe should still be there";
    EXPECT_EQ(FirstDifference(before.target, *targetAfter), "") << "qv.exe should be unchanged";
  } else {
    EXPECT_FALSE(targetAfter.has_value()) << "no qv.exe may be made";
  }
}

std::string BreakRowName(const testing::TestParamInfo<BreakRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Libfiu, InjectedBreak, testing::ValuesIn(kBreakRows), BreakRowName);

// Signals raised by fault_shim at moments that no file call marks: right
// after a screen write has put its text out, where the flag is looked at;
// and as the process ends, where no handler may have been put back.
struct MomentRow {
  const char* name;
  const char* variable;  // QV_FAULT_SCREEN_SIGNAL or QV_FAULT_EXIT_SIGNAL
  int signal;
  int endSignal;       // the signal that ends the run, 0 for an exit
  std::string screen;  // what standard error receives
  bool upgraded;       // else both files are unchanged
};

void PrintTo(const MomentRow& row, std::ostream* os) { *os << row.name; }

const MomentRow kMomentRows[] = {
    // A relocation without dots: the next screen write after the banner is
    // "Done.", behind the stamp and the record.
    {"break_during_the_banners_write_ends_the_run_behind_it", "QV_FAULT_SCREEN_SIGNAL", SIGINT,
     SIGINT, kBanner + kBreak, false},
    {"request_during_the_banners_write_ends_the_run_behind_it", "QV_FAULT_SCREEN_SIGNAL", SIGTERM,
     SIGTERM, kBanner, false},
    {"hangup_as_the_process_ends_keeps_the_exit_code", "QV_FAULT_EXIT_SIGNAL", SIGHUP, 0,
     kBanner + kDone, true},
    {"break_as_the_process_ends_keeps_the_exit_code", "QV_FAULT_EXIT_SIGNAL", SIGINT, 0,
     kBanner + kDone, true},
};

class SignalAtAMoment : public testing::TestWithParam<MomentRow> {};

TEST_P(SignalAtAMoment, IsTakenAsTheMappingSays) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "fault_shim wraps write and _exit, which the sanitizer runtime intercepts too: "
                  "these run against the optimised build";
#endif
  if (std::string(QV_FAULT_SHIM).empty()) {
    GTEST_SKIP() << "built without libfiu-dev: fault_shim could not be built";
  }
  const MomentRow& row = GetParam();
  TempDir dir;
  const Installation before = Relocating(300, 40);
  WriteInstallation(before, dir.path());
  const ProcessResult got =
      RunProgram(dir.path(), {},
                 {"LD_PRELOAD=" + std::string(QV_FAULT_SHIM),
                  std::string(row.variable) + "=" + std::to_string(row.signal),
                  std::string("QV_FAULT_SCREEN_TEXT=") + kBannerText});
  Outcome want = row.upgraded ? Upgraded() : LeftAlone();
  want.screen = row.screen;
  want.endSignal = row.endSignal;
  ExpectOutcome(got, want, before, dir.path() + "/setup.qv", dir.path() + "/qv.exe");
}

INSTANTIATE_TEST_SUITE_P(Shim, SignalAtAMoment, testing::ValuesIn(kMomentRows),
                         [](const testing::TestParamInfo<MomentRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qvtest

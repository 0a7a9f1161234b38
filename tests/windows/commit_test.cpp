// Making the files durable, on the Windows program under Wine: the order of
// FlushFileBuffers against the erasure of setup.qv and the record's write,
// and what a failing flush leaves. The program runs as traced_program.exe,
// the same core and backend with their KERNEL32 calls recorded and a flush
// made to fail on request (traced_program.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "wine.h"

namespace qvtest {
namespace {

// Where the calls of `wanted` stand in `calls`, in that order, or "" when
// they all do; otherwise the first that does not.
std::string MissingInOrder(const std::vector<std::string>& calls,
                           const std::vector<std::string>& wanted) {
  auto at = calls.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, calls.end(), w);
    if (at == calls.end()) return w;
    ++at;
  }
  return "";
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

class Traced : public testing::Test {
 protected:
  void SetUp() override {
    const std::string skip = HelperSkipReason(QV_TRACED_PROGRAM);
    if (!skip.empty()) GTEST_SKIP() << skip;
    UseWineEnvironment();
  }
};

// The calls that must come in this order, and how many flushes there are.
struct OrderCase {
  const char* caseName;
  std::vector<std::string> inOrder;
  size_t flushes;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.caseName; }

class CommitOrder : public Traced, public testing::WithParamInterface<OrderCase> {};

TEST_P(CommitOrder, FlushesComeBeforeWhatRestsOnThem) {
  const OrderCase& param = GetParam();
  const Case& c = FindCase(param.caseName);
  TempDir dir;
  WriteFixture(c, dir.path());
  const TracedRun run = RunTraced(dir.path(), {});
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, c.runs.front().exitCode);
  for (const std::string& difference : CompareFiles(c, 0, dir.path())) ADD_FAILURE() << difference;
  EXPECT_EQ(MissingInOrder(run.calls, param.inOrder), "") << "calls:\n" << Joined(run.calls);
  const size_t flushes =
      std::count_if(run.calls.begin(), run.calls.end(),
                    [](const std::string& l) { return l.rfind("flush ", 0) == 0; });
  EXPECT_EQ(flushes, param.flushes) << "calls:\n" << Joined(run.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CommitOrder,
    testing::Values(
        // The stamp in place: qv.exe durable before setup.qv goes, the name
        // qv.exe looked at in between, and nothing written to it.
        OrderCase{"reference_stamp_in_place",
                  {"open qv.exe", "flush qv.exe", "look qv.exe", "delete setup.qv", "exit 0"},
                  1},
        // A relocation: the name looked at right before each write, the
        // stamp durable before the record is written, the record durable
        // before "Done.". Both files stay open (and other writers kept out)
        // until the run ends: the setup file's second open takes the handle
        // of its first.
        OrderCase{"tag_ending_at_byte_402",
                  {"look qv.exe", "write qv.exe 7", "flush qv.exe", "look setup.qv",
                   "write setup.qv 4", "flush setup.qv", "screen \"Done.\\r\\n\"", "exit 0"},
                  2},
        // No position recorded: the erasure needs nothing made durable.
        OrderCase{"no_stamp_pos_leaves_the_target_alone", {"delete setup.qv", "exit 0"}, 0}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.caseName; });

struct FailureCase {
  const char* caseName;
  const char* failFlush;  // N:ERROR, the N-th flush failing with Win32 error ERROR
  int exitCode;
  std::string report;  // standard output, "" for none
  Left left;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.caseName << " with flush " << c.failFlush << " failing";
}

class CommitFailure : public Traced, public testing::WithParamInterface<FailureCase> {};

TEST_P(CommitFailure, ReportsAndLeavesARedoableInstallation) {
  const FailureCase& param = GetParam();
  const Case& c = FindCase(param.caseName);
  ASSERT_EQ(c.runs.size(), 1u);
  TempDir dir;
  WriteFixture(c, dir.path());
  const TracedRun run = RunTraced(dir.path(), {std::string("QV_FAIL_FLUSH=") + param.failFlush});
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, param.exitCode);
  EXPECT_EQ(Printable(run.result.standardOutput), Printable(param.report));
  if (param.exitCode != 0) {
    EXPECT_EQ(run.result.standardError.find(kDoneText), std::string::npos)
        << Printable(run.result.standardError);
  }
  for (const std::string& difference : CompareFiles(AsLeft(c, param.left), 0, dir.path())) {
    ADD_FAILURE() << "after the failing run: " << difference;
  }

  // A later run of the program completes the upgrade: as the ordinary run
  // leaves it, or, where the record was written, with the stamp found in
  // place and setup.qv erased.
  ProcessOptions again;
  again.argv = WineArgv();
  again.directory = dir.path();
  again.environment = WineEnvironment(false);
  const ProcessResult next = RunProcess(again);
  EXPECT_EQ(next.exitCode, 0);
  Case upgraded = c;
  if (param.left == Left::Both &&
      upgraded.runs.front().setupAfter == RunExpectation::SetupAfter::StampPos) {
    upgraded.runs.front().setupAfter = RunExpectation::SetupAfter::Erased;
  }
  for (const std::string& difference : CompareFiles(upgraded, 0, dir.path())) {
    ADD_FAILURE() << "after the next run: " << difference;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, CommitFailure,
    testing::Values(
        // 29 ERROR_WRITE_FAULT, 21 ERROR_NOT_READY, 112 ERROR_DISK_FULL,
        // 19 ERROR_WRITE_PROTECT, 1 ERROR_INVALID_FUNCTION.
        FailureCase{"reference_stamp_in_place", "1:29", 160,
                    RunErrorReport(160, At::CommitTargetUpgraded), Left::Nothing},
        FailureCase{"reference_stamp_in_place", "1:21", 152,
                    RunErrorReport(152, At::CommitTargetUpgraded), Left::Nothing},
        FailureCase{"tag_ending_at_byte_402", "1:112", 101, RunErrorReport(101, At::CommitStamp),
                    Left::StampOnly},
        FailureCase{"tag_ending_at_byte_402", "1:29", 160, RunErrorReport(160, At::CommitStamp),
                    Left::StampOnly},
        FailureCase{"tag_ending_at_byte_402", "2:29", 160,
                    RunErrorReport(160, At::CommitSetupRecord), Left::Both},
        FailureCase{"tag_ending_at_byte_402", "2:19", 150,
                    RunErrorReport(150, At::CommitSetupRecord), Left::Both},
        // A file system that cannot flush has nothing to make durable: the
        // run goes on as an ordinary one.
        FailureCase{"reference_stamp_in_place", "1:1", 0, "", Left::Both},
        FailureCase{"tag_ending_at_byte_402", "1:1", 0, "", Left::Both},
        FailureCase{"tag_ending_at_byte_402", "2:1", 0, "", Left::Both}),
    [](const testing::TestParamInfo<FailureCase>& info) {
      std::string name = std::string(info.param.caseName) + "_flush_" + info.param.failFlush;
      std::replace(name.begin(), name.end(), ':', '_');
      return name;
    });

}  // namespace
}  // namespace qvtest

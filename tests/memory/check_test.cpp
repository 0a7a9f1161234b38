// --check and --quiet on the memory backend, which sees every call: for
// every installation of the case table, a check makes no write, no erasure,
// no commit and no screen write with text, whichever file operation fails
// and wherever a break comes; its word and status are those of what the run
// then does; a failure ends it with its report as the check's error line, a
// break as a break. A refused installation is refused by the check as by
// the run. A quiet run makes the plain run's file operations, one for one,
// and looks for a break wherever the plain run writes on the screen.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../harness/case_table.h"
#include "../harness/pipe_runner.h"
#include "../harness/program_texts.h"
#include "core_run.h"

namespace {

using memory::Directory;
using memory::Op;
using memory::Outcome;

// The fixture of a case as the memory backend's directory.
Directory FilesOf(const qvtest::Case& c) {
  Directory files;
  for (const qvtest::FileFixture* f : {&c.setup, &c.target}) {
    if (f->kind == qvtest::FileFixture::Kind::Absent) continue;
    memory::Put(files, memory::File{f->name, f->bytes, f->readOnly,
                                    f->kind == qvtest::FileFixture::Kind::Directory});
  }
  return files;
}

// What a check must never do, named; "" when it did none of it.
std::string ChangeMade(const Outcome& o) {
  for (const memory::Event& e : o.events) {
    switch (e.op) {
      case Op::WriteRecords:
      case Op::Erase:
      case Op::Commit:
        return std::string(memory::OpName(e.op)) + " on " + e.file;
      case Op::ScreenClear:
        return "a clearing of the screen";
      case Op::ScreenWrite:
        if (!e.text.empty() && e.text != "^C\r\n") return "screen text " + e.text;
        break;
      default:
        break;
    }
  }
  return "";
}

std::vector<qvtest::Case> Cases() { return qvtest::LoadDefaultCases(); }

// The file operations of a run, in order: which and on what.
std::vector<std::pair<Op, std::string>> FileCalls(const Outcome& o) {
  std::vector<std::pair<Op, std::string>> calls;
  for (const memory::Event& e : o.events) {
    if (e.op != Op::ScreenWrite && e.op != Op::ScreenClear) calls.emplace_back(e.op, e.file);
  }
  return calls;
}

// How many file operations two runs make alike from the start.
size_t CommonStart(const Outcome& a, const Outcome& b) {
  const auto x = FileCalls(a), y = FileCalls(b);
  size_t n = 0;
  while (n < x.size() && n < y.size() && x[n] == y[n]) ++n;
  return n;
}

class Check : public testing::TestWithParam<qvtest::Case> {};

TEST_P(Check, ChangesNothingWhateverFails) {
  const Directory files = FilesOf(GetParam());
  const Outcome clean = sweep::RunInProcess(files, memory::Config{}, {"--check"});
  ASSERT_EQ(clean.end, memory::End::Exit);
  EXPECT_EQ(ChangeMade(clean), "");
  EXPECT_EQ(clean.files, files);
  ASSERT_FALSE(clean.standardOutput.empty());
  // Its first word and status say what the run then does, as the table has
  // it: stuck and absent included.
  const qvtest::CheckVerdict verdict = qvtest::CheckVerdictFor(GetParam(), 0);
  EXPECT_EQ(clean.exitCode, verdict.status) << clean.standardOutput;
  EXPECT_EQ(clean.standardOutput.rfind(verdict.word + " ", 0), 0u) << clean.standardOutput;
  // Up to where the plain run goes on to write, a check makes its calls.
  const size_t alike = CommonStart(clean, sweep::RunInProcess(files, memory::Config{}));

  // Every file operation failed in turn, once and from then on, with a code
  // that no step takes for an answer.
  for (uint32_t n = 1; n <= clean.fileOps; ++n) {
    for (const bool fromThenOn : {false, true}) {
      SCOPED_TRACE("file operation " + std::to_string(n) + (fromThenOn ? " on" : " once"));
      memory::Config config;
      config.failAt = n;
      config.failCode = 161;
      config.failFromThenOn = fromThenOn;
      const Outcome o = sweep::RunInProcess(files, config, {"--check"});
      ASSERT_EQ(o.end, memory::End::Exit);
      EXPECT_EQ(ChangeMade(o), "");
      EXPECT_EQ(o.files, files);
      EXPECT_EQ(o.standardOutput.find('\n'), o.standardOutput.size() - 1) << o.standardOutput;
      if (n <= alike) {
        // The report of the plain run that meets the same fault, if any.
        const Outcome plain = sweep::RunInProcess(files, config);
        if (plain.standardOutput.empty()) {
          EXPECT_NE(o.standardOutput.rfind("error ", 0), 0u) << o.standardOutput;
        } else {
          EXPECT_EQ(o.exitCode, 2);
          const std::string report =
              plain.standardOutput.substr(0, plain.standardOutput.size() - 2);
          EXPECT_EQ(o.standardOutput, "error " + report + "\n");
        }
      } else if (o.standardOutput.rfind("error ", 0) == 0) {
        EXPECT_EQ(o.exitCode, 2);
      }
    }
  }

  // A break before each screen write, empty ones included, and in the exit
  // sequence: a break's end, with no line; one that comes in the exit
  // sequence finds the line written, the error line as every other.
  for (uint32_t k = 1; k <= clean.screenWrites + 1; ++k) {
    SCOPED_TRACE("break before screen write " + std::to_string(k));
    memory::Config config;
    config.interrupt = memory::Interrupt::Break;
    config.interruptAt = k;
    const Outcome o = sweep::RunInProcess(files, config, {"--check"});
    EXPECT_EQ(o.exitCode, 255);
    const bool lineFirst = k > clean.screenWrites;
    EXPECT_EQ(o.standardOutput, lineFirst ? clean.standardOutput : "");
    EXPECT_EQ(o.screenStream, qvtest::BreakStream());
    EXPECT_EQ(ChangeMade(o), "");
    EXPECT_EQ(o.files, files);
  }
}

// The same file operations as the plain run, the same files and exit code;
// the screen without the clearing, the banner and the dots.
TEST_P(Check, QuietRunMakesThePlainRunsCalls) {
  const Directory files = FilesOf(GetParam());
  const Outcome plain = sweep::RunInProcess(files, memory::Config{});
  const Outcome quiet = sweep::RunInProcess(files, memory::Config{}, {"-q"});
  EXPECT_EQ(quiet.exitCode, plain.exitCode);
  EXPECT_EQ(quiet.files, plain.files);
  EXPECT_EQ(quiet.standardOutput, plain.standardOutput);
  EXPECT_EQ(quiet.screenStream, qvtest::QuietScreen(plain.screenStream));
  for (const memory::Event& e : quiet.events) EXPECT_NE(e.op, Op::ScreenClear);
  EXPECT_EQ(FileCalls(quiet), FileCalls(plain));
}

// The file operations after which a run looks for a break: each screen
// write, an empty one included.
std::set<uint32_t> BreakLooks(const Outcome& o) {
  std::set<uint32_t> looks;
  for (const memory::Event& e : o.events) {
    if (e.op == Op::ScreenWrite) looks.insert(e.fileOps);
  }
  return looks;
}

// A quiet run shows no dots, but looks for a break wherever the plain run
// writes, the dots' places in the scan included: a break noted there ends
// it before anything more is read or written, as it ends the plain run.
TEST_P(Check, QuietRunLooksForABreakWhereThePlainRunWrites) {
  const Directory files = FilesOf(GetParam());
  const Outcome plain = sweep::RunInProcess(files, memory::Config{});
  const Outcome quiet = sweep::RunInProcess(files, memory::Config{}, {"-q"});
  EXPECT_EQ(BreakLooks(quiet), BreakLooks(plain));

  // A break before each screen write of the quiet run: the outcome of the
  // plain run with the break before its first write at the same point.
  std::vector<uint32_t> plainAt;
  for (const memory::Event& e : plain.events) {
    if (e.op == Op::ScreenWrite) plainAt.push_back(e.fileOps);
  }
  uint32_t k = 0;
  for (const memory::Event& e : quiet.events) {
    if (e.op != Op::ScreenWrite) continue;
    ++k;
    SCOPED_TRACE("break before quiet screen write " + std::to_string(k));
    memory::Config config;
    config.interrupt = memory::Interrupt::Break;
    config.interruptAt = k;
    const Outcome quietBroken = sweep::RunInProcess(files, config, {"-q"});
    size_t j = 0;
    while (j < plainAt.size() && plainAt[j] != e.fileOps) ++j;
    ASSERT_LT(j, plainAt.size()) << "the plain run makes no screen write there";
    config.interruptAt = static_cast<uint32_t>(j + 1);
    const Outcome plainBroken = sweep::RunInProcess(files, config);
    EXPECT_EQ(quietBroken.exitCode, 255);
    EXPECT_EQ(quietBroken.exitCode, plainBroken.exitCode);
    EXPECT_EQ(quietBroken.files, plainBroken.files);
    EXPECT_EQ(FileCalls(quietBroken), FileCalls(plainBroken));
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, Check, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<qvtest::Case>& info) {
                           return info.param.name;
                         });

}  // namespace

namespace {

// A qv.exe that is another user's link: a check refuses the installation as
// the run does, with its line "refused" on standard output and the run's
// line on standard error, and changes nothing, whichever file operation
// fails.
TEST(CheckRefusal, AgreesWithTheRunAndChangesNothingWhateverFails) {
  Directory files;
  memory::Bytes target = qvtest::Letters(300);
  target[40] = target[41] = target[42] = '*';
  memory::Put(files, memory::File{"setup.qv", qvtest::MakeSetupRecord(100, qvtest::kReferenceStamp),
                                  false, false, 0, 0, false});
  memory::Put(files, memory::File{"qv.exe", target, false, false, 0, memory::kOtherUser, true});
  const std::string reason = "qv.exe is a link of another user";

  const Outcome check = sweep::RunInProcess(files, memory::Config{}, {"--check"});
  ASSERT_EQ(check.end, memory::End::Exit);
  EXPECT_EQ(check.exitCode, 77);
  EXPECT_EQ(check.standardOutput.rfind("refused " + reason, 0), 0u) << check.standardOutput;
  EXPECT_EQ(check.standardOutput.find('\n'), check.standardOutput.size() - 1);
  EXPECT_EQ(check.standardError.rfind("qvupgrade: not run: " + reason, 0), 0u)
      << check.standardError;
  const std::string folder = " (in /install)\n";
  EXPECT_EQ(check.standardError.substr(check.standardError.size() - folder.size()), folder);
  EXPECT_EQ(ChangeMade(check), "");
  EXPECT_EQ(check.files, files);

  const Outcome run = sweep::RunInProcess(files, memory::Config{});
  EXPECT_EQ(run.exitCode, 77);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, check.standardError);
  EXPECT_EQ(run.files, files);

  for (uint32_t n = 1; n <= check.fileOps; ++n) {
    SCOPED_TRACE("file operation " + std::to_string(n));
    memory::Config config;
    config.failAt = n;
    config.failCode = 161;
    const Outcome o = sweep::RunInProcess(files, config, {"--check"});
    ASSERT_EQ(o.end, memory::End::Exit);
    EXPECT_EQ(ChangeMade(o), "");
    EXPECT_EQ(o.files, files);
    EXPECT_EQ(o.standardOutput.find('\n'), o.standardOutput.size() - 1) << o.standardOutput;
  }
}

}  // namespace

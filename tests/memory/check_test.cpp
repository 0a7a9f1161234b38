// --check and --quiet on the memory backend, which sees every call: for
// every installation of the case table, a check makes no write, no erasure,
// no commit and no screen write with text, whichever file operation fails
// and wherever a break comes; a failure ends it with its report as the
// check's error line, a break as a break. A quiet run makes the plain run's
// file operations, one for one.
#include <gtest/gtest.h>

#include <string>

#include "../harness/case_table.h"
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

INSTANTIATE_TEST_SUITE_P(Memory, Check, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<qvtest::Case>& info) {
                           return info.param.name;
                         });

}  // namespace

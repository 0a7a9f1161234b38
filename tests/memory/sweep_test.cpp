// Every checked step failed in turn, every crash point survived, every
// screen write interrupted: the core on the memory backend.
//
// For each starting installation (each way out of the decision path, the
// relocation, a target without a tag) and each chunk size of the scan:
//   - the fault sweep fails file operation N with code C, once or from then
//     on, for N = 1, 2, ... until a run meets no fault, and checks the exit
//     code, the report (code and the location of that very step), the screen
//     and both files' bytes against what the failing step may leave;
//   - the crash sweep stops the run dead right after file operation N, then
//     runs it again with no fault: the installation must end up upgraded;
//   - the interrupt sweep raises Ctrl-Break or SIGTERM before screen write K;
//   - the power-cut sweep takes the installation through the runs that
//     settle it, cuts the power after every file operation, after each
//     run's end and after the end of a run whose sync failed, keeps every
//     subset of the writes not yet made durable, and runs the program again
//     on what the disk holds;
//   - the sweep of outside changes lets another process or user change
//     one of the files right before each file operation, in each of the
//     ways ChangeRows() lists, and holds the run's writes to what it
//     examined and the runs after it to a state a single run gives.
// The figures are printed at the end.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "../harness/case_table.h"
#include "core_run.h"
#include "reference_run.h"

namespace {

using memory::Bytes;
using memory::Directory;
using memory::Event;
using memory::Op;
using memory::Outcome;
using reference::Step;

// --- Starting installations -------------------------------------------------

// A record of filler bytes with StampPos and a StampText (plain, stored
// scrambled), cut or extended to `size` bytes.
Bytes Record(uint32_t stampPos, const std::string& plainText, size_t size = qvtest::record::kSize) {
  Bytes b = qvtest::MakeSetupRecord(static_cast<int32_t>(stampPos), plainText);
  b.resize(size, 0x5A);
  return b;
}

// `size` letters (no '*' among them) with `text` put at `offset`.
Bytes Target(size_t size, std::vector<std::pair<size_t, std::string>> puts = {}) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
  for (const auto& [offset, text] : puts) {
    if (b.size() < offset + text.size()) b.resize(offset + text.size());
    std::copy(text.begin(), text.end(), b.begin() + static_cast<ptrdiff_t>(offset));
  }
  return b;
}

struct Installation {
  std::string name;
  Directory files;
  std::vector<uint32_t> chunkSizes;  // the scan's chunk sizes worth trying
};

Directory Files(std::optional<memory::File> setup, std::optional<memory::File> target) {
  Directory dir;
  // A bystander that no run may touch.
  memory::Put(dir, memory::File{"readme.txt", Bytes{'k', 'e', 'e', 'p'}, false, false});
  if (setup) memory::Put(dir, *setup);
  if (target) memory::Put(dir, *target);
  return dir;
}

memory::File Setup(Bytes bytes, bool readOnly = false, bool directory = false) {
  return memory::File{"SETUP.QV", std::move(bytes), readOnly, directory};
}

memory::File Qv(Bytes bytes, bool readOnly = false) {
  return memory::File{"QV.EXE", std::move(bytes), readOnly, false};
}

// The entry in the spelling the program asks for.
memory::File Exact(memory::File file) {
  file.name = memory::Key(file.name);
  return file;
}

// `dir` with another user's entries beside the ones there, as the runs
// report a directory.
Directory AlsoForeign(Directory dir, std::vector<memory::File> foreign) {
  for (memory::File& file : foreign) {
    file.owner = memory::kOtherUser;
    memory::PutBeside(dir, file);
  }
  return memory::Normalized(dir);
}

// `dir` with `file` under two names: its own, and `alias`, a second name
// of it (a hard link) or, where `link`, a link of the user's that leads to
// it. As the runs report a directory.
Directory AlsoAs(Directory dir, memory::File file, const std::string& alias, bool link) {
  file.identity = 1000;  // no identity the normalized `dir` has
  memory::File other = file;
  other.name = alias;
  other.owner = 0;
  other.link = link;
  memory::PutBeside(dir, file);
  memory::PutBeside(dir, other);
  return memory::Normalized(dir);
}

memory::File OfAnotherUser(memory::File file, bool link) {
  file.owner = memory::kOtherUser;
  file.link = link;
  return file;
}

const std::vector<uint32_t> kWhole = {4096};
// 1: byte by byte; 7 and 200/201/202: chunk ends around the tag and the
// 201-byte dot boundary.
const std::vector<uint32_t> kScanChunks = {4096, 1, 7, 200, 201, 202};

std::vector<Installation> Installations() {
  const std::string ref = qvtest::kReferenceStamp;
  return {
      {"no_setup_file", Files(std::nullopt, Qv(Target(300, {{40, "***"}}))), kWhole},
      {"setup_read_only", Files(Setup(Record(100, ref), true), Qv(Target(300))), kWhole},
      {"setup_is_a_directory", Files(Setup({}, false, true), Qv(Target(300))), kWhole},
      {"setup_of_200_bytes", Files(Setup(Record(100, ref, 200)), Qv(Target(300))), kWhole},
      {"no_stamp_pos", Files(Setup(Record(0, ref)), Qv(Target(300, {{40, "***"}}))), kWhole},
      {"target_missing", Files(Setup(Record(100, ref)), std::nullopt), kWhole},
      {"target_read_only", Files(Setup(Record(100, ref)), Qv(Target(300), true)), kWhole},
      {"stamp_pos_past_the_end", Files(Setup(Record(298, ref)), Qv(Target(300))), kWhole},
      // Negative: taken as an unsigned offset, far past the end.
      {"stamp_pos_negative", Files(Setup(Record(0xFFFFFFFBu, ref)), Qv(Target(300))), kWhole},
      {"already_upgraded", Files(Setup(Record(50, ref)), Qv(Target(300, {{50, ref}}))), kWhole},
      // Tag at 450: two dots, the stamp over letters.
      {"relocate", Files(Setup(Record(20, ref)), Qv(Target(700, {{450, "***"}}))), kScanChunks},
      // "**" then a later "***"; the tag ends the file: the stamp is appended; a
      // setup file longer than one record.
      {"relocate_tag_at_the_end",
       Files(Setup(Record(20, ref, 500)), Qv(Target(410, {{100, "**"}, {407, "***"}}))),
       {4096, 1, 7, 201}},
      // A two-character stamp text: the rest of the stamp is what stood at
      // the old position. The tag starts the file and its end is the 201st
      // byte of nothing: no dot.
      {"relocate_short_stamp_text",
       Files(Setup(Record(30, "AB")), Qv(Target(60, {{0, "***"}}))),
       {4096, 1, 2}},
      // The tag is completed by the 201st byte: its dot comes before "Done.".
      {"relocate_dot_on_the_tag",
       Files(Setup(Record(20, ref)), Qv(Target(260, {{198, "***"}}))),
       {4096, 1, 200, 201}},
      // An empty stamp text: the stamp is the 7 bytes at the old position,
      // which is the tag itself, so that the stamp written behind the tag
      // covers bytes the next run would read there.
      {"relocate_empty_text_over_the_old_position",
       Files(Setup(Record(20, "")), Qv(Target(52, {{20, "***"}}))),
       {4096, 1}},
      // The stamp at 508 to 514 crosses a sector boundary: a power cut may
      // keep either half of it.
      {"relocate_stamp_across_a_sector",
       Files(Setup(Record(20, ref)), Qv(Target(700, {{505, "***"}}))),
       {4096, 201}},
      {"corrupt_target",
       Files(Setup(Record(10, ref)), Qv(Target(450, {{100, "**"}}))),
       {4096, 1, 7, 201}},
      // The exact spellings, the user's, with another user's entries of
      // other spellings beside them: those do not count, and stay as they
      // are.
      {"relocate_beside_another_users_spellings",
       AlsoForeign(Files(Exact(Setup(Record(20, ref))), Exact(Qv(Target(700, {{450, "***"}})))),
                   {Setup(Record(100, "root::0")), Qv(Target(120, {{10, "***"}}))}),
       {4096, 201}},
      {"already_upgraded_beside_another_users_spelling",
       AlsoForeign(Files(Exact(Setup(Record(50, ref))), Qv(Target(300, {{50, ref}}))),
                   {Setup(Record(100, "root::0"))}),
       kWhole},
      // A file of two names is refused whoever owns it, the user's too:
      // nothing is touched.
      {"setup_of_two_names",
       AlsoAs(Files(std::nullopt, Qv(Target(700, {{450, "***"}}))), Setup(Record(20, ref)),
              "SETUP.BAK", false),
       kWhole},
      {"target_of_two_names",
       AlsoAs(Files(Setup(Record(20, ref)), std::nullopt), Qv(Target(700, {{450, "***"}})),
              "QV.BAK", false),
       kWhole},
      // A link of the user's that leads to another user's file, or through
      // another user's link: refused, nothing touched.
      {"setup_a_link_to_another_users_file",
       AlsoAs(Files(std::nullopt, Qv(Target(700, {{450, "***"}}))),
              OfAnotherUser(memory::File{"SHARED.QV", Record(60, "root::0", 500)}, false),
              "SETUP.QV", true),
       kWhole},
      {"target_a_link_through_another_users_link",
       AlsoAs(Files(Setup(Record(20, ref)), std::nullopt),
              OfAnotherUser(memory::File{"VIA.EXE", Target(120, {{10, "***"}})}, true), "QV.EXE",
              true),
       kWhole},
      // Both names links of the user's to files of the user's: the run
      // follows them, and writes into the files they lead to.
      {"relocate_through_the_users_own_links",
       AlsoAs(AlsoAs(Files(std::nullopt, std::nullopt), memory::File{"DIST.QV", Record(20, ref)},
                     "SETUP.QV", true),
              memory::File{"DIST.EXE", Target(700, {{450, "***"}})}, "QV.EXE", true),
       {4096, 201}},
  };
}

// The screen before the run: a full screen of earlier output, the cursor on
// the last row, so that every line end the run writes scrolls.
std::string ScreenBefore() {
  std::string s;
  for (int i = 1; i <= 24; ++i) s += "earlier line " + std::to_string(i) + "\r\n";
  return s + "C:\\QV>";
}

memory::Config BaseConfig(uint32_t chunkSize) {
  memory::Config c;
  c.chunkSize = chunkSize;
  c.screenBefore = ScreenBefore();
  return c;
}

// --- Figures ------------------------------------------------------------------

struct Figures {
  unsigned long powerCuts = 0;
  unsigned long powerCutsAfterDone = 0;
  unsigned long powerCutsAfterAFailedSync = 0;
  unsigned long subsetsTried = 0;
  size_t mostVolatileWrites = 0;
  std::set<std::pair<Step, IoResult>> faultPairs;
  std::set<std::pair<Step, IoResult>> faultPairsTried;
  unsigned long faultRuns = 0;
  unsigned long crashPoints = 0;
  std::set<Step> crashSteps;
  unsigned long interruptPoints = 0;
  unsigned long crashStampsOfTheirOwn = 0;
  // The sweep of outside changes.
  unsigned long changeBoundaries = 0;  // step boundaries of the starting runs, all of them
  size_t changeKinds = 0;
  unsigned long changeRuns = 0;  // boundaries x change kinds
  // Landing in a window, moved before its look: by window.
  std::map<std::string, unsigned long> changesBeforeLook;
  std::map<std::string, unsigned long> changeEnds;  // how the changed runs ended
};
Figures Totals;

class PrintFigures : public ::testing::Environment {
 public:
  void TearDown() override {
    printf("\nmemory backend sweeps:\n");
    printf("  runs made:                    %lu\n", sweep::RunsMade());
    printf("  fault runs:                   %lu\n", Totals.faultRuns);
    printf("  (step, fault) pairs covered:  %zu of the %zu the steps can meet\n",
           Totals.faultPairs.size(), Totals.faultPairsTried.size());
    printf("  crash points covered:         %lu (after %zu different steps)\n", Totals.crashPoints,
           Totals.crashSteps.size());
    printf(
        "    upgraded with a stamp of their own: %lu (a short stamp text over the old position)\n",
        Totals.crashStampsOfTheirOwn);
    printf("  interrupt points covered:     %lu\n", Totals.interruptPoints);
    printf(
        "  power cuts made:              %lu (%lu of them after \"Done.\", %lu after a failed "
        "sync)\n",
        Totals.powerCuts, Totals.powerCutsAfterDone, Totals.powerCutsAfterAFailedSync);
    printf("    subsets of volatile writes tried: %lu (at most %zu volatile writes at a cut)\n",
           Totals.subsetsTried, Totals.mostVolatileWrites);
    printf("  outside changes: %lu runs (%lu step boundaries x %zu change kinds)\n",
           Totals.changeRuns, Totals.changeBoundaries, Totals.changeKinds);
    printf("    landing between a look and the act it guards, moved before the look:\n");
    for (const auto& [window, count] : Totals.changesBeforeLook) {
      printf("      %-58s %lu\n", window.c_str(), count);
    }
    printf("    how the runs ended:\n");
    for (const auto& [end, count] : Totals.changeEnds) {
      printf("      %-58s %lu\n", end.c_str(), count);
    }
    printf("  faults met, by step:\n");
    std::map<Step, std::string> byStep;
    for (const auto& [step, code] : Totals.faultPairs) byStep[step] += " " + std::to_string(code);
    for (const auto& [step, codes] : byStep) {
      printf("    %-20s%s\n", reference::StepName(step), codes.c_str());
    }
  }
};
const auto* const kFigures = ::testing::AddGlobalTestEnvironment(new PrintFigures);

// --- Running ------------------------------------------------------------------

// QV_SWEEP_FORK=1 in the environment runs every sweep run in a forked
// child: the same runs, slower by a millisecond each (many more under the
// address sanitizer).
memory::Outcome RunCore(const Directory& files, const memory::Config& config,
                        std::string* failure) {
  static const bool fork = getenv("QV_SWEEP_FORK") != nullptr && *getenv("QV_SWEEP_FORK") == '1';
  memory::Outcome run =
      fork ? sweep::RunInChild(files, config, failure) : sweep::RunInProcess(files, config);
  if (run.end == memory::End::Hung) *failure = " the run went on past its operation limit;";
  return run;
}

// --- Reading a run ------------------------------------------------------------

bool IsFileOp(const Event& e) { return e.op != Op::ScreenClear && e.op != Op::ScreenWrite; }

bool SameName(const std::string& a, const char* b) { return memory::Key(a) == memory::Key(b); }

uint32_t StampPosOf(const Directory& files) {
  const memory::File* setup = memory::Lookup(files, reference::kSetupName);
  return setup == nullptr ? 0 : qvtest::StampPosOf(setup->bytes);
}

// Names the step of each file operation of a run by walking it in step with
// the reference run: each operation must be the reference run's next step
// (the platform operation, the file, an open's record size, a seek's
// target, the handle of the file's last open), except that the scan may
// take its reads and end-of-file tests a chunk at a time, which then stand
// for the steps of the bytes they cover. An operation that fits no step
// there, or a step of the reference run that the run leaves out, is an
// error.
std::vector<std::optional<Step>> InStep(const Outcome& run, const reference::Expected& want,
                                        std::string* error) {
  std::vector<std::optional<Step>> steps(run.events.size());
  std::ostringstream m;
  size_t next = 0;                // the reference run's next step
  bool inScan = false;            // the last step named was one of the scan's
  int32_t handles[2] = {-1, -1};  // of the last open of setup.qv, qv.exe
  for (size_t i = 0; i < run.events.size(); ++i) {
    const Event& e = run.events[i];
    if (!IsFileOp(e)) continue;
    // The step this operation is: the next one, or past steps of the scan
    // that earlier chunks covered.
    size_t k = next;
    for (; k < want.steps.size(); ++k) {
      const Step s = want.steps[k];
      const reference::StepInfo& info = reference::InfoOf(s);
      const bool fits =
          info.op == e.op && (!reference::IsScanStep(s) || want.scannedBefore[k] == e.position);
      if (fits) break;
      if (!inScan || !reference::IsScanStep(s)) {
        k = want.steps.size();
        break;
      }
    }
    if (k == want.steps.size()) {
      m << "file operation " << e.fileOps << " (" << memory::OpName(e.op) << " on " << e.file
        << " at byte " << e.position << ") is not the reference run's next step";
      if (next < want.steps.size()) m << ", " << reference::StepName(want.steps[next]);
      *error = m.str();
      return steps;
    }
    const Step s = want.steps[k];
    const reference::StepInfo& info = reference::InfoOf(s);
    const char* name = info.onTarget ? reference::kTargetName : reference::kSetupName;
    std::string mismatch;
    if (!SameName(e.file, name)) mismatch = std::string("on ") + e.file;
    if (e.op == Op::Open && e.recordSize != info.recordSize) {
      mismatch = "with records of " + std::to_string(e.recordSize);
    }
    if (e.op == Op::Erase) {
      // By name: no handle.
    } else if (e.op == Op::Open) {
      if (e.result == 0) handles[info.onTarget] = e.handle;
    } else if (e.handle < 0 || e.handle != handles[info.onTarget]) {
      mismatch = "on handle " + std::to_string(e.handle);
    }
    if (e.op == Op::Seek) {
      const uint32_t to = s == Step::SeekOldStamp   ? want.stampPos
                          : s == Step::SeekTagFound ? want.tagEnd - 3
                          : s == Step::SeekStampPos ? 124
                                                    : 0;
      if (e.count != to) mismatch = "to " + std::to_string(e.count);
    }
    if (!mismatch.empty()) {
      m << "file operation " << e.fileOps << " (" << memory::OpName(e.op) << ") stands for "
        << reference::StepName(s) << " but is made " << mismatch;
      *error = m.str();
      return steps;
    }
    steps[i] = s;
    inScan = reference::IsScanStep(s);
    next = k + 1;
  }
  if (next != want.steps.size()) {
    m << "the run leaves out the reference run's step " << reference::StepName(want.steps[next]);
    *error = m.str();
  }
  return steps;
}

std::string Describe(const Directory& dir) {
  std::ostringstream m;
  for (const auto& [key, f] : dir) m << " " << f.name << "(" << f.bytes.size() << " bytes)";
  return m.str();
}

std::vector<std::string> Trimmed(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const std::string& r : rows) out.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// What a run must give: the files may be any one of `files` (a write that
// stops partway may leave any prefix of its bytes).
struct Want {
  int exitCode = 0;
  std::string standardOutput;
  std::string screen;
  std::vector<Directory> files;
};

// Compares a run with what it must give; "" when it matches.
std::string Compare(const Outcome& got, const Want& want, const std::string& failure) {
  std::ostringstream m;
  if (!failure.empty()) return failure;
  if (got.end != memory::End::Exit) m << " the run did not end through the exit sequence;";
  if (got.exitCode != want.exitCode)
    m << " exit code " << got.exitCode << ", want " << want.exitCode << ";";
  if (got.standardOutput != want.standardOutput) {
    m << " standard output \"" << qvtest::Printable(got.standardOutput) << "\", want \""
      << qvtest::Printable(want.standardOutput) << "\";";
  }
  if (got.screenStream != want.screen) {
    m << " screen \"" << qvtest::Printable(got.screenStream) << "\", want \""
      << qvtest::Printable(want.screen) << "\";";
  }
  // The grid, against an independent rendering of what must have been sent.
  qvtest::ScreenGrid grid;
  grid.Put(ScreenBefore() + want.screen);
  if (Trimmed(got.screenRows) != grid.Lines()) m << " the screen grid differs;";
  bool filesMatch = false;
  for (const Directory& d : want.files) filesMatch |= d == got.files;
  if (!filesMatch) {
    m << " files:" << Describe(got.files) << ", want";
    if (!want.files.empty()) m << Describe(want.files.front());
    for (const Directory& d : want.files) {
      for (const auto& [key, f] : d) {
        const auto g = got.files.find(key);
        if (g != got.files.end() && g->second.bytes != f.bytes) {
          m << " [" << f.name << ": " << qvtest::FirstDifference(f.bytes, g->second.bytes) << "]";
        }
      }
      break;
    }
    m << ";";
  }
  return m.str();
}

// A sweep reports its first few mismatches in full and counts the rest.
struct Mismatches {
  int count = 0;
  void Add(const std::string& label, const std::string& what) {
    if (what.empty()) return;
    if (++count <= 15) ADD_FAILURE() << label << ":" << what;
  }
  ~Mismatches() { EXPECT_EQ(count, 0) << "runs that differ from what they must give"; }
};

// A baseline run, checked against the reference run, with its steps named.
struct Baseline {
  Outcome run;
  reference::Expected expected;
  std::vector<std::optional<Step>> steps;
};

std::optional<Baseline> RunBaseline(const Installation& inst, uint32_t chunkSize,
                                    const std::string& label) {
  Baseline b;
  std::string failure;
  b.run = RunCore(inst.files, BaseConfig(chunkSize), &failure);
  b.expected = reference::Run(inst.files);
  const std::string diff = Compare(
      b.run,
      Want{b.expected.exitCode, b.expected.standardOutput, b.expected.screen, {b.expected.files}},
      failure);
  if (!diff.empty()) {
    ADD_FAILURE() << label << " without faults:" << diff;
    return std::nullopt;
  }
  std::string error;
  b.steps = InStep(b.run, b.expected, &error);
  if (!error.empty()) {
    ADD_FAILURE() << label << ": " << error;
    return std::nullopt;
  }
  // Each file operation finds the screen as the reference run has it at
  // that step: the dots stand where the bytes read put them, and nothing
  // is written between the first change to a file and the closing of both.
  std::string screen;
  for (size_t i = 0; i < b.run.events.size(); ++i) {
    const Event& e = b.run.events[i];
    if (e.op == Op::ScreenClear) screen += '\f';
    if (e.op == Op::ScreenWrite) screen += e.text;
    if (!IsFileOp(e)) continue;
    const int index = reference::IndexOf(b.expected, *b.steps[i], e.position);
    std::ostringstream m;
    m << label << ": operation " << e.fileOps << " (" << reference::StepName(*b.steps[i])
      << " at byte " << e.position << ")";
    if (index < 0) {
      ADD_FAILURE() << m.str() << " is no step of the reference run";
      return std::nullopt;
    }
    const std::string want = b.expected.screen.substr(0, b.expected.screenBefore[index]);
    if (screen != want) {
      ADD_FAILURE() << m.str() << " finds the screen \"" << qvtest::Printable(screen)
                    << "\", want \"" << qvtest::Printable(want) << "\"";
      return std::nullopt;
    }
  }
  return b;
}

// The steps of the baseline done before event `end`, and the screen sent
// before it.
std::vector<Step> StepsBefore(const Baseline& b, size_t end) {
  std::vector<Step> done;
  for (size_t i = 0; i < end; ++i) {
    if (b.steps[i] && b.run.events[i].result == 0) done.push_back(*b.steps[i]);
  }
  return done;
}

std::string ScreenBeforeEvent(const Baseline& b, size_t end) {
  std::string s;
  for (size_t i = 0; i < end; ++i) {
    const Event& e = b.run.events[i];
    if (e.op == Op::ScreenClear) s += '\f';
    if (e.op == Op::ScreenWrite) s += e.text;
  }
  return s;
}

size_t EventOfFileOp(const Baseline& b, uint32_t n) {
  for (size_t i = 0; i < b.run.events.size(); ++i) {
    if (IsFileOp(b.run.events[i]) && b.run.events[i].fileOps == n) return i;
  }
  return b.run.events.size();
}

std::string Label(const Installation& inst, uint32_t chunk) {
  return inst.name + " (chunks of " + std::to_string(chunk) + ")";
}

// --- The steps ------------------------------------------------------------------

TEST(MemorySteps, EveryStepHasOneRowAndTheCheckedOnesALocationOfTheirOwn) {
  std::set<uint32_t> locations;
  std::set<std::string> names;
  const auto last = static_cast<uint8_t>(Step::CloseTargetCorrupt);
  EXPECT_EQ(reference::Steps().size(), size_t{last} + 1);
  for (uint8_t value = 0; value <= last; ++value) {
    const Step step = static_cast<Step>(value);
    const reference::StepInfo& info = reference::InfoOf(step);
    EXPECT_EQ(info.step, step) << "no row for step " << int(value);
    EXPECT_TRUE(names.insert(info.name).second) << info.name << " twice";
    const auto location = static_cast<uint32_t>(info.location);
    if (info.probed) {
      EXPECT_EQ(location, 0u) << info.name;
      EXPECT_EQ(info.op, Op::Open) << info.name;
    } else {
      EXPECT_TRUE(locations.insert(location).second) << info.name << ": a location twice";
    }
  }
}

// --- The grid itself ------------------------------------------------------------

TEST(MemoryScreen, WrapsAtTheRightEdgeAtOnceAndScrollsAtTheBottom) {
  memory::Screen s;
  s.Clear();
  s.Put(std::string(80, 'a'));  // fills row 0; the cursor is on row 1 at once
  EXPECT_EQ(s.row, 1);
  EXPECT_EQ(s.column, 0);
  s.Put("\r\n");  // a line end right after a wrap leaves row 1 empty
  s.Put("xy\rZ");
  EXPECT_EQ(s.Rows()[0], std::string(80, 'a'));
  EXPECT_EQ(s.Rows()[1], std::string(80, ' '));
  EXPECT_EQ(s.Rows()[2].substr(0, 3), "Zy ");
  s.Put('\r');
  for (int i = 0; i < 22; ++i) s.Put('\n');  // row 24, the last
  s.Put("last");
  EXPECT_EQ(s.row, 24);
  s.Put("\n");  // scrolls: row 0 is gone, "last" moves up to row 23
  EXPECT_EQ(s.Rows()[0], std::string(80, ' '));
  EXPECT_EQ(s.Rows()[1].substr(0, 3), "Zy ");
  EXPECT_EQ(s.Rows()[23].substr(0, 5), "last ");
  EXPECT_EQ(s.row, 24);
  EXPECT_EQ(s.column, 4);       // a line feed alone keeps the column
  s.Put(std::string(76, 'b'));  // to the right edge of the last row: scrolls at once
  EXPECT_EQ(s.row, 24);
  EXPECT_EQ(s.column, 0);
  EXPECT_EQ(s.Rows()[23], std::string(4, ' ') + std::string(76, 'b'));
  s.Clear();
  EXPECT_EQ(s.Rows()[23], std::string(80, ' '));
  EXPECT_EQ(s.row + s.column, 0);
}

// --- The sweeps -------------------------------------------------------------------

// Which fault classes an operation can meet: the system's own codes at the
// opens and the erasure; a short read, a file not open, a drive not ready,
// a read fault and a general failure where a file is read or its position
// taken; a short write, a file not open, a write-protected disk, a drive
// not ready, a write fault and a general failure where one is written,
// made durable or closed; a full disk too where data reaches the disk only
// when the file is made durable.
std::vector<IoResult> CodesFor(Op op) {
  switch (op) {
    case Op::Open:
    case Op::Erase:
      return {2, 3, 4, 5, 150, 152, 162};
    case Op::ReadRecords:
    case Op::ReadChunk:
      return {100, 103, 152, 161, 162};
    case Op::WriteRecords:
      return {101, 103, 150, 152, 160, 162};
    case Op::Seek:
    case Op::AtEnd:
      return {103, 152, 161, 162};
    case Op::Close:
      return {103, 152, 160, 162};
    case Op::Commit:
      return {101, 103, 150, 152, 160, 162};
    case Op::CheckSame:
      return {3, 4, 5, 152, 162, kIoFileChanged};
    default:
      return {};
  }
}

// Which step of the reference run file operation `event` of the baseline
// is; -1 when none.
int ReferenceIndex(const Baseline& b, size_t event) {
  const Event& e = b.run.events[event];
  return reference::IndexOf(b.expected, *b.steps[event], e.position);
}

// The reference run's steps before step `index`.
std::vector<Step> ReferenceStepsBefore(const Baseline& b, int index) {
  return std::vector<Step>(b.expected.steps.begin(), b.expected.steps.begin() + index);
}

// Every directory the failing step may leave: the steps before it in full,
// then the failing step's own part: none, or any prefix of a write.
std::vector<Directory> LeftByFailure(const Installation& inst, const Baseline& b, Step step,
                                     int index) {
  const Directory base = reference::After(inst.files, b.expected, ReferenceStepsBefore(b, index));
  std::vector<Directory> out{base};
  if (step == Step::WriteStamp) {
    for (size_t k = 1; k <= b.expected.stamp.size(); ++k) {
      reference::Expected part = b.expected;
      part.stamp.resize(k);
      out.push_back(reference::After(base, part, {Step::WriteStamp}));
    }
  }
  if (step == Step::WriteStampPos) {
    for (size_t k = qvtest::record::kStampPosOffset + 1; k <= qvtest::record::kStampPosOffset + 4;
         ++k) {
      reference::Expected part = b.expected;
      part.newRecord.resize(k);
      out.push_back(reference::After(base, part, {Step::WriteStampPos}));
    }
  }
  return out;
}

// What a run must give when file operation `n` of the baseline fails with
// `code`: a probed open takes its quiet way out; a checked step ends the run
// with the report of that step, the screen as the reference run had it
// when it came to that step, and the files as the failure table of the step
// says. Returns false when the operation is no step of the reference run.
bool WantAfterFault(const Installation& inst, const Baseline& b, uint32_t n, IoResult code,
                    bool fromThenOn, Step* step, Want* want) {
  const size_t event = EventOfFileOp(b, n);
  *step = *b.steps[event];
  const int index = ReferenceIndex(b, event);
  if (index < 0) return false;
  const Directory before = reference::After(inst.files, b.expected, ReferenceStepsBefore(b, index));
  const std::string screen = b.expected.screen.substr(0, b.expected.screenBefore[index]);
  switch (*step) {
    case Step::ProbeOpen:
      // Only "file not found" counts as absent. Any other code counts as
      // present: the run goes on to its own open, which then fails too
      // when the fault persists.
      if (code == kIoFileNotFound || fromThenOn) {
        *want = Want{0, "", "", {inst.files}};
      } else {
        *want = Want{
            b.expected.exitCode, b.expected.standardOutput, b.expected.screen, {b.expected.files}};
      }
      return true;
    case Step::OpenSetup:
      *want = Want{0, "", "", {before}};
      return true;
    case Step::OpenTarget:
      *want = Want{0, "", screen + qvtest::NotFoundStream(), {before}};
      return true;
    default:
      *want = Want{code, qvtest::RunErrorReport(code, reference::LocationOf(*step)), screen,
                   LeftByFailure(inst, b, *step, index)};
      return true;
  }
}

TEST(MemorySweep, EveryFileOperationFailsInTurn) {
  Mismatches mismatches;
  for (const Installation& inst : Installations()) {
    for (uint32_t chunk : inst.chunkSizes) {
      const std::string label = Label(inst, chunk);
      const auto b = RunBaseline(inst, chunk, label);
      if (!b) continue;
      for (bool fromThenOn : {false, true}) {
        for (IoResult code : {2, 3, 4, 5, 100, 101, 103, 150, 152, 160, 161, 162}) {
          for (uint32_t n = 1;; ++n) {
            const size_t event = EventOfFileOp(*b, n);
            if (event == b->run.events.size()) {
              // One run past the last operation: it must meet no fault.
              memory::Config config = BaseConfig(chunk);
              config.failAt = n;
              config.failCode = code;
              config.failFromThenOn = fromThenOn;
              std::string failure;
              const Outcome run = RunCore(inst.files, config, &failure);
              EXPECT_FALSE(run.faultMet) << label << ": a fault met past the last operation";
              break;
            }
            const std::vector<IoResult> codes = CodesFor(b->run.events[event].op);
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) continue;
            memory::Config config = BaseConfig(chunk);
            config.failAt = n;
            config.failCode = code;
            config.failFromThenOn = fromThenOn;
            std::string failure;
            const Outcome run = RunCore(inst.files, config, &failure);
            Step step{};
            Want want;
            if (!WantAfterFault(inst, *b, n, code, fromThenOn, &step, &want)) {
              mismatches.Add(label + ": operation " + std::to_string(n),
                             " no step of the reference run reads there");
              continue;
            }
            ++Totals.faultRuns;
            Totals.faultPairsTried.insert({step, code});
            if (run.faultMet) Totals.faultPairs.insert({step, code});
            std::ostringstream where;
            where << label << ": operation " << n << " (" << reference::StepName(step)
                  << ") fails with " << code << (fromThenOn ? " from then on" : " once");
            if (!run.faultMet && failure.empty()) failure = " the fault was not met;";
            mismatches.Add(where.str(), Compare(run, want, failure));
          }
        }
      }
    }
  }
}

// Whether `after` differs from `before` only in the 7 stamp bytes at
// `stampAt` (the target growing by at most 7) and in bytes 124 to 127 of
// the setup file, or in the setup file having been erased.
std::string OnlyStampAndStampPos(const Directory& before, const Directory& after,
                                 uint32_t stampAt) {
  std::ostringstream m;
  // The entries the names lead to, which may sit beside other spellings,
  // and the other entries of their files where they are links.
  const memory::File* setup = memory::Lookup(before, reference::kSetupName);
  const memory::File* target = memory::Lookup(before, reference::kTargetName);
  auto of = [](const memory::File& f, const memory::File* named) {
    return &f == named ||
           (named != nullptr && named->identity != 0 && f.identity == named->identity);
  };
  for (const auto& [key, f] : before) {
    const auto it = after.find(key);
    const bool isTarget = of(f, target);
    const bool isSetup = of(f, setup);
    if (it == after.end()) {
      if (!isSetup) m << " " << f.name << " is gone;";
      continue;
    }
    const Bytes& a = f.bytes;
    const Bytes& b = it->second.bytes;
    if (b.size() != a.size() && !(isTarget && b.size() <= a.size() + 7 && b.size() >= a.size())) {
      m << " " << f.name << " changed its size;";
    }
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const bool stampByte = isTarget && i >= stampAt && i < uint64_t(stampAt) + 7;
      const bool stampPosByte = isSetup && i >= qvtest::record::kStampPosOffset &&
                                i < qvtest::record::kStampPosOffset + 4;
      if (a[i] != b[i] && !stampByte && !stampPosByte) {
        m << " " << f.name << " byte " << i << " changed;";
        break;
      }
    }
  }
  if (after.size() > before.size()) m << " a file appeared;";
  return m.str();
}

TEST(MemorySweep, EveryCrashPointIsCompletedByTheNextRun) {
  Mismatches mismatches;
  for (const Installation& inst : Installations()) {
    for (uint32_t chunk : inst.chunkSizes) {
      const std::string label = Label(inst, chunk);
      const auto b = RunBaseline(inst, chunk, label);
      if (!b) continue;
      // Where the installation may end: upgraded by one run, or by a second
      // one after it (which erases a setup file whose stamp is in place).
      for (uint32_t n = 1;; ++n) {
        memory::Config config = BaseConfig(chunk);
        config.crashAfter = n;
        std::string failure;
        const Outcome crashed = RunCore(inst.files, config, &failure);
        if (!failure.empty()) {
          mismatches.Add(label + ": crash after " + std::to_string(n), failure);
          break;
        }
        if (crashed.end != memory::End::Crash) {
          EXPECT_EQ(n, b->run.fileOps + 1) << label;
          break;
        }
        const size_t event = EventOfFileOp(*b, n);
        ++Totals.crashPoints;
        Totals.crashSteps.insert(*b->steps[event]);
        const std::string where = label + ": crash after operation " + std::to_string(n) + " (" +
                                  reference::StepName(*b->steps[event]) + ")";
        // Nothing after the operation happened; everything before it did.
        const Directory left =
            reference::After(inst.files, b->expected, StepsBefore(*b, event + 1));
        if (crashed.files != left) {
          mismatches.Add(where, " the crash left other files than the steps before it:" +
                                    Describe(crashed.files));
        }
        // The next run, without faults, goes as a run on those files must.
        memory::Config again = BaseConfig(chunk);
        const Outcome rerun = RunCore(crashed.files, again, &failure);
        const reference::Expected e = reference::Run(crashed.files);
        mismatches.Add(
            where + ", run again",
            Compare(rerun, Want{e.exitCode, e.standardOutput, e.screen, {e.files}}, failure));
        // And the installation stands as one or two undisturbed runs leave it.
        bool stampOfItsOwn = false;
        const std::string upgraded =
            reference::UpgradedAfterCrash(inst.files, rerun.files, &stampOfItsOwn);
        mismatches.Add(where + ", run again",
                       upgraded.empty() ? "" : " " + upgraded + ":" + Describe(rerun.files));
        if (stampOfItsOwn) ++Totals.crashStampsOfTheirOwn;
        if (b->expected.relocates) {
          mismatches.Add(where + ", run again",
                         OnlyStampAndStampPos(inst.files, rerun.files, b->expected.tagEnd));
        }
      }
    }
  }
}

TEST(MemorySweep, BreakAndTerminateAtEveryScreenWrite) {
  Mismatches mismatches;
  for (const Installation& inst : Installations()) {
    for (uint32_t chunk : inst.chunkSizes) {
      const std::string label = Label(inst, chunk);
      const auto b = RunBaseline(inst, chunk, label);
      if (!b) continue;
      for (memory::Interrupt kind : {memory::Interrupt::Break, memory::Interrupt::Terminate}) {
        for (uint32_t k = 1; k <= b->run.screenWrites + 1; ++k) {
          memory::Config config = BaseConfig(chunk);
          config.interrupt = kind;
          config.interruptAt = k;
          std::string failure;
          const Outcome run = RunCore(inst.files, config, &failure);
          // The events up to and including write k (all of them for k past
          // the last write, where the exit sequence finds the flag).
          size_t end = b->run.events.size();
          uint32_t writes = 0;
          for (size_t i = 0; i < b->run.events.size(); ++i) {
            if (b->run.events[i].op == Op::ScreenWrite && ++writes == k) {
              end = i + 1;
              break;
            }
          }
          Want want;
          want.exitCode = 255;
          want.screen = ScreenBeforeEvent(*b, end);
          if (kind == memory::Interrupt::Break) want.screen += qvtest::BreakStream();
          want.files = {reference::After(inst.files, b->expected, StepsBefore(*b, end))};
          ++Totals.interruptPoints;
          const std::string where = label + ": " +
                                    (kind == memory::Interrupt::Break ? "Ctrl-Break" : "SIGTERM") +
                                    " before screen write " + std::to_string(k);
          mismatches.Add(where, Compare(run, want, failure));
        }
      }
    }
  }
}

// --- Power cuts -------------------------------------------------------------------

// What the system shows and what the disk holds, before a run.
struct Machine {
  Directory files;
  memory::Disk disk;
};

memory::Config ConfigOn(const Machine& m, uint32_t chunk) {
  memory::Config c = BaseConfig(chunk);
  c.diskGiven = true;
  c.disk = m.disk;
  return c;
}

bool HasSetup(const Directory& dir) {
  return memory::Lookup(dir, reference::kSetupName) != nullptr;
}

// A run is the last one of an installation when it changes no file or
// leaves no setup file; a short stamp text may make every run relocate
// again, to the same bytes, so there are at most three.
constexpr int kMostRuns = 3;
bool Settled(const Directory& before, const Directory& after) {
  return after == before || !HasSetup(after);
}

// Clean runs on the files a power cut left, until the installation settles.
Directory RunUntilSettled(Directory files, uint32_t chunk, std::string* failure) {
  for (int r = 0; r < kMostRuns && failure->empty(); ++r) {
    const Outcome run = RunCore(files, BaseConfig(chunk), failure);
    if (run.end != memory::End::Exit) *failure += " a run after the power cut did not end;";
    const bool last = Settled(files, run.files);
    files = run.files;
    if (last) break;
  }
  return files;
}

bool StampAt(const Directory& dir, uint32_t at, const Bytes& stamp) {
  const memory::File* target = memory::Lookup(dir, reference::kTargetName);
  if (target == nullptr || uint64_t(at) + stamp.size() > target->bytes.size()) return false;
  return std::equal(stamp.begin(), stamp.end(), target->bytes.begin() + at);
}

// Installations whose qv.exe an installer has just copied in without a
// sync: the disk still holds the qv.exe before it, with no tag.
struct CopiedIn {
  std::string name;
  Directory shown;
  Directory onDisk;
  std::vector<uint32_t> chunkSizes;
};

std::vector<CopiedIn> CopiedInstallations() {
  const std::string ref = qvtest::kReferenceStamp;
  const Bytes old(300, 'o');
  const Bytes oldLong(700, 'o');
  return {
      {"already_upgraded_qv_exe_just_copied_in",
       Files(Setup(Record(50, ref)), Qv(Target(300, {{50, ref}}))),
       Files(Setup(Record(50, ref)), Qv(old)), kWhole},
      {"relocate_qv_exe_just_copied_in",
       Files(Setup(Record(20, ref)), Qv(Target(700, {{505, "***"}}))),
       Files(Setup(Record(20, ref)), Qv(oldLong)), kWhole},
  };
}

// The power-cut sweep on one installation: the runs that settle it, each
// cut after every file operation and after its end, every subset of the
// volatile writes kept, then clean runs until the installation settles.
void PowerCutSweep(const std::string& name, const Machine& start, uint32_t chunk,
                   Mismatches& mismatches) {
  const std::string label = name + " (chunks of " + std::to_string(chunk) + ")";
  // What undisturbed runs leave, from what the system shows and, for a
  // qv.exe not yet on the disk, from anything a power cut may leave of the
  // copy (the installer's own loss, which no run can undo).
  std::vector<Directory> starts{start.files};
  for (uint64_t kept = 0; kept < (uint64_t(1) << start.disk.pending.size()); ++kept) {
    starts.push_back(memory::AfterPowerCut(start.disk, kept));
  }
  // Where the copy is lost in part, a stamp written into the qv.exe the
  // system showed may reach the disk over the old one; the installation is
  // still redoable when setup.qv stands as before: copied in again, qv.exe
  // is upgraded by the next run.
  const bool copiedIn = !start.disk.pending.empty();
  const memory::File* setupBefore = memory::Lookup(start.files, reference::kSetupName);

  Machine m = start;
  for (int r = 0; r < kMostRuns; ++r) {
    std::string failure;
    const Outcome whole = RunCore(m.files, ConfigOn(m, chunk), &failure);
    if (!failure.empty() || whole.end != memory::End::Exit) {
      mismatches.Add(label + ": run " + std::to_string(r + 1), failure + " did not end");
      return;
    }
    const reference::Expected e = reference::Run(m.files);
    // The StampPos of a setup file this run may erase.
    const uint32_t recorded = StampPosOf(m.files);
    const bool hadSetup = HasSetup(m.files);
    // The cuts: right after each file operation, after the end of the run,
    // and after the end of a run whose sync failed (the run ends there, the
    // writes before it volatile).
    std::vector<std::pair<std::string, memory::Config>> cuts;
    for (uint32_t n = 1; n <= whole.fileOps; ++n) {
      cuts.emplace_back("after operation " + std::to_string(n), ConfigOn(m, chunk));
      cuts.back().second.crashAfter = n;
    }
    cuts.emplace_back("after the end", ConfigOn(m, chunk));
    for (const Event& event : whole.events) {
      if (event.op != Op::Commit) continue;
      cuts.emplace_back(
          "after the end, its sync (operation " + std::to_string(event.fileOps) + ") failed",
          ConfigOn(m, chunk));
      cuts.back().second.failAt = event.fileOps;
      cuts.back().second.failCode = 160;
    }
    for (const auto& [when, config] : cuts) {
      std::string cutFailure;
      const Outcome cut = RunCore(m.files, config, &cutFailure);
      const memory::End end = config.crashAfter != 0 ? memory::End::Crash : memory::End::Exit;
      const int exitCode = config.failAt != 0 ? 160 : whole.exitCode;
      if (!cutFailure.empty() || cut.end != end ||
          (end == memory::End::Exit && cut.exitCode != exitCode)) {
        mismatches.Add(label, cutFailure + " no run that ends as it must for a cut " + when);
        continue;
      }
      const memory::Disk& disk = cut.disk;
      const Directory& shown = cut.files;
      const bool afterDone =
          cut.end == memory::End::Exit && cut.screenStream.find("Done.") != std::string::npos;
      ++Totals.powerCuts;
      if (afterDone) ++Totals.powerCutsAfterDone;
      if (config.failAt != 0) ++Totals.powerCutsAfterAFailedSync;
      const size_t volatileWrites = disk.pending.size();
      Totals.mostVolatileWrites = std::max(Totals.mostVolatileWrites, volatileWrites);
      const std::string where = label + ": run " + std::to_string(r + 1) + ", power cut " + when;
      if (volatileWrites > 16) {
        mismatches.Add(where, " too many volatile writes to try every subset");
        continue;
      }
      for (uint64_t kept = 0; kept < (uint64_t(1) << volatileWrites); ++kept) {
        ++Totals.subsetsTried;
        const Directory onDisk = memory::AfterPowerCut(disk, kept);
        const std::string subset = where + ", kept " + std::to_string(kept);
        if (afterDone) {
          // "Done." said the upgrade is on the disk: nothing may be lost.
          if (!StampAt(onDisk, e.tagEnd, e.stamp) || StampPosOf(onDisk) != e.tagEnd) {
            mismatches.Add(subset,
                           " \"Done.\" was shown, but the disk lacks the stamp behind the "
                           "tag or the StampPos pointing at it:" +
                               Describe(onDisk));
          }
          if (onDisk != shown) mismatches.Add(subset, " the disk differs from the files shown");
        }
        // Never the setup file erased with the stamp it recorded missing.
        if (hadSetup && !HasSetup(onDisk) && recorded != 0 &&
            !StampAt(
                onDisk, recorded,
                Bytes(qvtest::kReferenceStamp, qvtest::kReferenceStamp + qvtest::kStampLength))) {
          mismatches.Add(subset, " setup.qv is erased, and qv.exe on the disk lacks the stamp at " +
                                     std::to_string(recorded) + ":" + Describe(onDisk));
        }
        // The next clean runs leave the installation upgraded.
        std::string again;
        const Directory settled = RunUntilSettled(onDisk, chunk, &again);
        std::string why = again;
        if (why.empty()) {
          why = " not upgraded:" + Describe(settled);
          for (const Directory& from : starts) {
            bool stampOfItsOwn = false;
            if (reference::UpgradedAfterCrash(from, settled, &stampOfItsOwn).empty()) why.clear();
          }
          const memory::File* setupAfter = memory::Lookup(settled, reference::kSetupName);
          if (copiedIn && setupBefore != nullptr && setupAfter != nullptr &&
              *setupAfter == *setupBefore) {
            why.clear();
          }
        }
        mismatches.Add(subset + ", run again", why);
      }
    }
    const bool last = Settled(m.files, whole.files);
    m = Machine{whole.files, whole.disk};
    if (last) break;
  }
}

TEST(MemorySweep, EveryPowerCutLeavesAnUpgradedOrRedoableInstallation) {
  Mismatches mismatches;
  for (const Installation& inst : Installations()) {
    for (uint32_t chunk : inst.chunkSizes) {
      PowerCutSweep(inst.name, Machine{inst.files, memory::Disk{inst.files, {}}}, chunk,
                    mismatches);
    }
  }
  for (const CopiedIn& inst : CopiedInstallations()) {
    for (uint32_t chunk : inst.chunkSizes) {
      PowerCutSweep(inst.name, Machine{inst.shown, memory::WrittenOver(inst.onDisk, inst.shown)},
                    chunk, mismatches);
    }
  }
}

// --- Files changed by another process -------------------------------------------

// What another process does to one of the two files: an installer copying a
// new qv.exe or setup.qv in place or renaming one over it, removing it,
// linking the two names to one file; another user planting a link in a
// name's place or an entry of another case beside it.
struct ChangeRow {
  std::string name;
  memory::Change kind;
  bool onTarget;  // the change is to qv.exe; otherwise to setup.qv
  Bytes bytes;    // the new file, or the file a planted entry leads to
};

std::vector<ChangeRow> ChangeRows() {
  using memory::Change;
  // New programs: the tag before the old one's place, behind it, and a
  // program shorter than the old tag's place and the old StampPos's.
  const Bytes earlierTag = Target(700, {{100, "***"}});
  const Bytes laterTag = Target(800, {{600, "***"}});
  const Bytes shortProgram = Target(40, {{10, "***"}});
  // A new setup record: another stamp text, a stale position.
  const Bytes newRecord = Record(30, "NEW 2.0");
  // What another user's entry leads to: a file with a tag near its start,
  // or with a record whose StampPos is of the user's choosing.
  const Bytes victimWithTag = Target(120, {{10, "***"}});
  const Bytes victimRecord = Record(60, "root::0", 500);
  // A new build copied in place: its first tag at 100, and "***NEWCODE"
  // where the relocation's tag stood (450), so that the tag read again is
  // still there; and the same build while the copy has only got to 300 of
  // it, which a scan meets as the end.
  const Bytes tagWhereItStood = Target(700, {{100, "***"}, {447, "***NEWCODE"}});
  const Bytes copyUnderWay(tagWhereItStood.begin(), tagWhereItStood.begin() + 300);
  const Bytes copyUnderWayNoTag = Target(300);
  // Records of the size of the one read, rewritten within the clock's
  // resolution: only reading the record again tells.
  const Bytes sameSizeRecord = Record(30, "NEW 2.0");
  const Bytes sameSizeNoPosition = Record(0, "NEW 2.0");
  const Bytes laterTag700 = Target(700, {{600, "***"}});
  return {
      {"qv.exe rewritten, a tag where the old one stood", Change::Rewrite, true, tagWhereItStood},
      {"qv.exe being copied in, got to 300", Change::Rewrite, true, copyUnderWay},
      {"qv.exe being copied in, got to 300 without a tag", Change::Rewrite, true,
       copyUnderWayNoTag},
      // The relocation's size (700), the tag behind the old one's place:
      // only the tag read again tells (other sizes show in the size).
      {"qv.exe rewritten, its times unmoved, the tag later", Change::RewriteSameTimes, true,
       laterTag700},
      {"setup.qv rewritten, its times unmoved", Change::RewriteSameTimes, false, sameSizeRecord},
      {"setup.qv rewritten without a position, its times unmoved", Change::RewriteSameTimes, false,
       sameSizeNoPosition},
      {"qv.exe rewritten, the tag earlier", Change::Rewrite, true, earlierTag},
      {"qv.exe rewritten, the tag later", Change::Rewrite, true, laterTag},
      {"qv.exe rewritten, shorter", Change::Rewrite, true, shortProgram},
      {"qv.exe renamed over, the tag later", Change::RenameOver, true, laterTag},
      {"qv.exe renamed over, shorter", Change::RenameOver, true, shortProgram},
      {"qv.exe removed", Change::Remove, true, {}},
      {"qv.exe linked to setup.qv", Change::LinkOther, true, {}},
      {"qv.exe another user's link", Change::PlantLink, true, victimWithTag},
      {"qv.exe another user's entry in lower case", Change::PlantCase, true, victimWithTag},
      {"setup.qv rewritten, a new record", Change::Rewrite, false, newRecord},
      {"setup.qv rewritten, no position", Change::Rewrite, false, Record(0, "NEW 2.0")},
      {"setup.qv rewritten, too short", Change::Rewrite, false, Record(30, "NEW 2.0", 200)},
      {"setup.qv renamed over, a new record", Change::RenameOver, false, newRecord},
      {"setup.qv removed", Change::Remove, false, {}},
      {"setup.qv linked to qv.exe", Change::LinkOther, false, {}},
      {"setup.qv another user's link", Change::PlantLink, false, victimRecord},
      {"setup.qv another user's entry in lower case", Change::PlantCase, false, victimRecord},
  };
}

// The starting states that a change can meet differently: a stale stamp (a
// relocation, the scan in chunks too), the stamp in place, no tag, StampPos
// 0, a setup file too short, a qv.exe too short for its StampPos.
std::vector<Installation> ChangeStarts() {
  const std::vector<uint32_t> scanChunks = {4096, 64};
  std::vector<Installation> starts;
  for (Installation inst : Installations()) {
    if (inst.name == "relocate" || inst.name == "corrupt_target") {
      inst.chunkSizes = scanChunks;
    } else if (inst.name != "already_upgraded" && inst.name != "no_stamp_pos" &&
               inst.name != "setup_of_200_bytes" && inst.name != "stamp_pos_past_the_end") {
      continue;
    }
    starts.push_back(inst);
  }
  return starts;
}

const memory::File* Named(const Directory& dir, const char* name) {
  return memory::Lookup(dir, name);
}

// The end of the first tag of `bytes`, or 0.
size_t FirstTagEnd(const Bytes& bytes) {
  static const uint8_t kTag[] = {'*', '*', '*'};
  const auto at = std::search(bytes.begin(), bytes.end(), kTag, kTag + 3);
  return at == bytes.end() ? 0 : static_cast<size_t>(at - bytes.begin()) + 3;
}

// What a run may have written: only into the file that the name leads to
// at that moment; a stamp only behind the first "***" of the bytes the file
// then held, and record bytes only into a setup.qv whose record then was the
// one the run read. An erasure only of the setup file read, holding the
// record read. "QV.EXE is corrupt!" only where qv.exe did not change from
// its open to the end of the search (`targetChangedInScan`). "" when so.
std::string WritesOnlyIntoWhatWasExamined(const Outcome& run, bool targetChangedInScan = false) {
  std::ostringstream m;
  const Bytes* recordRead = nullptr;
  uint32_t setupRead = 0;
  if (targetChangedInScan && run.screenStream.find("corrupt") != std::string::npos) {
    m << " \"QV.EXE is corrupt!\" for a qv.exe that changed during the search;";
  }
  for (const Event& e : run.events) {
    if (e.op == Op::ReadRecords && SameName(e.file, reference::kSetupName) && e.count == 1 &&
        recordRead == nullptr) {
      recordRead = &e.data;
      setupRead = e.identity;
    }
    if (e.op == Op::Erase && e.result == kIoOk) {
      const size_t size = qvtest::record::kSize;
      const bool asRead = recordRead != nullptr && recordRead->size() == size &&
                          e.data.size() >= size &&
                          std::equal(recordRead->begin(), recordRead->end(), e.data.begin());
      if (!asRead || e.identity != setupRead) {
        m << " a setup.qv erased that is not the one read, or holds another record;";
      }
    }
    if (e.op != Op::WriteRecords) continue;
    if (e.identity != e.named) m << " a write into a file that " << e.file << " no longer names;";
    const Bytes& before = e.data;
    if (SameName(e.file, reference::kTargetName)) {
      const bool behindTag = e.position >= 3 && e.position <= before.size() &&
                             std::all_of(before.begin() + static_cast<ptrdiff_t>(e.position - 3),
                                         before.begin() + static_cast<ptrdiff_t>(e.position),
                                         [](uint8_t ch) { return ch == '*'; });
      if (!behindTag) m << " a stamp written at " << e.position << " where no tag stands;";
      if (behindTag && FirstTagEnd(before) != e.position) {
        m << " a stamp written at " << e.position << " behind another tag than the first;";
      }
    } else {
      const size_t size = qvtest::record::kSize;
      const bool asRead = recordRead != nullptr && recordRead->size() == size &&
                          before.size() >= size &&
                          std::equal(recordRead->begin(), recordRead->end(), before.begin());
      if (!asRead) m << " record bytes written into a setup.qv that holds another record;";
    }
  }
  return m.str();
}

// How a changed run ended, for the figures: as the undisturbed run, as a
// run on the changed installation, or by a report.
std::string EndOf(const Outcome& run, const reference::Expected& undisturbed,
                  const reference::Expected& onChanged) {
  if (run.exitCode == 77) return "refused (77)";
  const bool likeUndisturbed =
      run.exitCode == undisturbed.exitCode && run.standardOutput == undisturbed.standardOutput;
  const bool likeChanged =
      run.exitCode == onChanged.exitCode && run.standardOutput == onChanged.standardOutput;
  if (run.standardOutput.empty() || likeUndisturbed || likeChanged) {
    const bool done = run.screenStream.find("Done.") != std::string::npos;
    return done ? "a way out without a report: Done." : "a way out without a report";
  }
  return "report: " + run.standardOutput.substr(0, run.standardOutput.size() - 2);
}

// A state a single run gives: the undisturbed runs, settled, on the
// installation with the change made before the run, after it, or after
// the runs that settle it. The run with the change under it, followed by
// undisturbed runs until the installation settles, must end in one of them.
TEST(MemorySweep, AFileChangedByAnotherProcessAtEveryStepBoundary) {
  Mismatches mismatches;
  for (const Installation& inst : ChangeStarts()) {
    for (uint32_t chunk : inst.chunkSizes) {
      const std::string label = Label(inst, chunk);
      const auto b = RunBaseline(inst, chunk, label);
      if (!b) continue;
      Totals.changeBoundaries += b->run.fileOps;
      Totals.changeKinds = ChangeRows().size();
      for (const ChangeRow& row : ChangeRows()) {
        memory::OutsideChange change;
        change.kind = row.kind;
        change.name = row.onTarget ? reference::kTargetName : reference::kSetupName;
        change.other = row.onTarget ? reference::kSetupName : reference::kTargetName;
        change.bytes = row.bytes;
        const Directory changedFirst = memory::Changed(inst.files, change);
        const reference::Expected onChanged = reference::Run(changedFirst);
        const std::vector<Directory> serial = {
            reference::Settled(changedFirst),
            reference::Settled(memory::Changed(b->expected.files, change)),
            reference::Settled(memory::Changed(reference::Settled(inst.files), change)),
        };
        const reference::Seen seen = row.kind == memory::Change::RewriteSameTimes
                                         ? reference::Seen::Bytes
                                     : row.kind == memory::Change::Rewrite ? reference::Seen::State
                                                                           : reference::Seen::Name;
        for (uint32_t n = 1; n <= b->run.fileOps; ++n) {
          // Right before operation n, unless that falls between a look and
          // the act it guards: then right before the look.
          const size_t event = EventOfFileOp(*b, n);
          const size_t index = static_cast<size_t>(ReferenceIndex(*b, event));
          const reference::Window* window = nullptr;
          const size_t landing =
              reference::LandingBeforeLook(b->expected, index, row.onTarget, seen, &window);
          change.before = n;
          if (window != nullptr) {
            ++Totals.changesBeforeLook[std::string(window->onTarget ? "qv.exe" : "setup.qv") +
                                       (window->seen == reference::Seen::Bytes   ? " bytes, "
                                        : window->seen == reference::Seen::State ? " state, "
                                                                                 : " name, ") +
                                       reference::StepName(window->look) + " to " +
                                       reference::StepName(window->act)];
            for (size_t i = 0; i < b->run.events.size(); ++i) {
              if (IsFileOp(b->run.events[i]) && size_t(ReferenceIndex(*b, i)) == landing) {
                change.before = b->run.events[i].fileOps;
                break;
              }
            }
          }
          // A name that the change gives a file after the run's first open
          // of it goes unseen, as on the hosted system: then also the run
          // on the changed installation with that file's names as it
          // counted them.
          std::vector<Directory> serialHere = serial;
          const int openSetup = reference::IndexOf(b->expected, Step::OpenSetup, 0);
          const int openTarget = reference::IndexOf(b->expected, Step::OpenTarget, 0);
          reference::Counted counted;
          counted.setup = openSetup >= 0 && landing > size_t(openSetup);
          counted.target = openTarget >= 0 && landing > size_t(openTarget);
          if (counted.setup || counted.target) {
            serialHere.push_back(reference::Settled(reference::Run(changedFirst, counted).files));
          }
          memory::Config config = BaseConfig(chunk);
          config.changes = {change};
          std::string failure;
          const Outcome run = RunCore(inst.files, config, &failure);
          ++Totals.changeRuns;
          std::ostringstream where;
          where << label << ": " << row.name << " before operation " << change.before << " ("
                << reference::StepName(*b->steps[EventOfFileOp(*b, change.before)]) << ")";
          if (window != nullptr) {
            where << " for operation " << n << ", between the look and "
                  << reference::StepName(window->act);
          }
          std::string why = failure;
          if (run.end != memory::End::Exit)
            why += " the run did not end through the exit sequence;";
          if (run.changesMade != 1) why += " the change did not land;";
          // A change of qv.exe that lands after its open and at or before
          // the look that ends a search without a tag.
          bool changedInScan = false;
          if (row.onTarget && (row.kind == memory::Change::Rewrite ||
                               row.kind == memory::Change::RewriteSameTimes)) {
            uint32_t opened = 0;
            uint32_t looked = 0;
            for (const Event& e : run.events) {
              if (e.op == Op::Open && SameName(e.file, reference::kTargetName) && opened == 0) {
                opened = e.fileOps;
              }
              if (e.op == Op::CheckSame && SameName(e.file, reference::kTargetName)) {
                looked = e.fileOps;
              }
            }
            changedInScan = opened != 0 && change.before > opened && change.before <= looked;
          }
          why += WritesOnlyIntoWhatWasExamined(run, changedInScan);
          // setup.qv is erased for a stamp in place only while qv.exe is the
          // file whose stamp was read, unchanged: no change of what its name
          // leads to may land between the read of the stamp and the look at
          // qv.exe before the erasure.
          if (row.onTarget && row.kind != memory::Change::PlantCase) {
            uint32_t stampRead = 0;
            uint32_t looked = 0;
            bool erased = false;
            for (const Event& e : run.events) {
              const bool onTarget = SameName(e.file, reference::kTargetName);
              if (e.op == Op::ReadRecords && onTarget && stampRead == 0) stampRead = e.fileOps;
              if (e.op == Op::CheckSame && onTarget) looked = e.fileOps;
              erased |= e.op == Op::Erase && e.result == kIoOk && stampRead != 0;
            }
            if (erased && change.before > stampRead && change.before <= looked) {
              why += " setup.qv erased for a qv.exe that changed after its stamp was read;";
            }
          }
          // A refusal says why on standard error and nothing else; any other
          // end says nothing there.
          const long errorLines =
              std::count(run.standardError.begin(), run.standardError.end(), '\n');
          if (run.exitCode == 77 ? errorLines != 1 || !run.standardOutput.empty()
                                 : errorLines != 0) {
            why += " standard error \"" + qvtest::Printable(run.standardError) + "\";";
          }
          ++Totals.changeEnds[EndOf(run, b->expected, onChanged)];
          // The next runs on what the change and the run left.
          Directory files = run.files;
          for (int r = 0; r < 3 && why.empty(); ++r) {
            const Outcome next = RunCore(files, BaseConfig(chunk), &failure);
            const reference::Expected e = reference::Run(files);
            const std::string diff =
                Compare(next, Want{e.exitCode, e.standardOutput, e.screen, {e.files}}, failure);
            if (!diff.empty()) why += " run " + std::to_string(r + 2) + ":" + diff;
            const bool last =
                next.files == files || Named(next.files, reference::kSetupName) == nullptr;
            files = next.files;
            if (last) break;
          }
          if (why.empty() &&
              std::find(serialHere.begin(), serialHere.end(), files) == serialHere.end()) {
            why = " the runs after it leave a state no single run gives:" + Describe(files) +
                  ", want" + Describe(serial.front());
            for (const Directory& s : serialHere) {
              const memory::File* want = Named(s, reference::kTargetName);
              const memory::File* got = Named(files, reference::kTargetName);
              if (want != nullptr && got != nullptr && want->bytes != got->bytes) {
                why += " [qv.exe: " + qvtest::FirstDifference(want->bytes, got->bytes) + "]";
                break;
              }
            }
          }
          mismatches.Add(where.str(), why);
        }
      }
    }
  }
}

TEST(MemorySweep, InProcessRunsAreThoseOfAFreshProcess) {
  // The sweeps run the core in this process with its run state zeroed in
  // between; a forked child starts from a process that never ran it. Both
  // must record the same run, event for event, faults and crashes included.
  for (const Installation& inst : Installations()) {
    for (uint32_t chunk : inst.chunkSizes) {
      for (uint32_t n : {0u, 5u}) {
        memory::Config config = BaseConfig(chunk);
        config.failAt = n;
        config.failCode = 162;
        memory::Config crash = BaseConfig(chunk);
        crash.crashAfter = n + 1;
        for (const memory::Config& c : {config, crash}) {
          std::string failure;
          const Outcome forked = sweep::RunInChild(inst.files, c, &failure);
          ASSERT_EQ(failure, "") << Label(inst, chunk);
          const Outcome here = sweep::RunInProcess(inst.files, c);
          EXPECT_EQ(sweep::Encode(forked), sweep::Encode(here))
              << Label(inst, chunk) << " fault/crash at " << n;
        }
      }
    }
  }
}

TEST(MemorySweep, BaselinesMatchTheReferenceRun) {
  // Every installation and chunk size without faults: the same outcome and
  // the same steps as the reference run (RunBaseline checks both).
  int checked = 0;
  for (const Installation& inst : Installations()) {
    for (uint32_t chunk : inst.chunkSizes) {
      if (RunBaseline(inst, chunk, Label(inst, chunk))) ++checked;
    }
  }
  int total = 0;
  for (const Installation& inst : Installations())
    total += static_cast<int>(inst.chunkSizes.size());
  EXPECT_EQ(checked, total);
}

}  // namespace

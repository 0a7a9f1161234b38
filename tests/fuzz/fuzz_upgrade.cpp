// libFuzzer harness: the core on the memory backend, fed arbitrary setup
// files (any length, any StampPos, any length byte) and targets (any bytes,
// with and without tags). Every input must run to one of the documented
// ends, exactly as the reference run says, and must write nothing but the
// stamp and bytes 124 to 127 of the record. An input may also fail its Nth
// file operation, or stop dead after it and be run again.
//
// Input layout:
//   byte 0    bit 0 setup.qv present, bit 1 qv.exe present, bit 2 setup.qv
//             read-only, bit 3 qv.exe read-only, bit 4 setup.qv a directory,
//             bits 5-7 the scan's chunk size (kChunkSizes)
//   bytes 1-2 the length of setup.qv, least significant byte first (cut to
//             what the input holds)
//   byte 3    bits 0-1: 0 a plain run, 1 fail operation N once, 2 fail it
//             and every later one, 3 crash right after operation N;
//             bits 2-7: N
//   byte 4    the fault's code (kCodes); for a crash, 0 stops the process
//             dead and anything else cuts the power instead (after the
//             run's end where N is 0 or past it), keeping the volatile
//             writes whose bits are set in this byte. With mode 1, C0h and
//             above stand for no fault but a change by another process
//             right before operation N: bit 0 the file (1 qv.exe), bits
//             1-3 the kind (kChanges); the new bytes are the file's own,
//             reversed, so that a tag moves elsewhere
//   then      the bytes of setup.qv, then the bytes of qv.exe
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "../memory/core_run.h"
#include "../memory/reference_run.h"

namespace {

using memory::Bytes;
using memory::Directory;

const uint32_t kChunkSizes[8] = {4096, 1, 2, 3, 7, 200, 201, 202};
const IoResult kCodes[] = {2, 3, 4, 5, 100, 101, 103, 150, 152, 154, 160, 161, 162};
const memory::Change kChanges[] = {memory::Change::Rewrite,   memory::Change::RenameOver,
                                   memory::Change::Remove,    memory::Change::LinkOther,
                                   memory::Change::PlantLink, memory::Change::PlantCase};
constexpr uint8_t kFirstChange = 0xC0;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "fuzz_upgrade: %s\n", what);
  abort();
}

const memory::File* Find(const Directory& dir, const char* name) {
  const auto it = dir.find(memory::Key(name));
  return it == dir.end() ? nullptr : &it->second;
}

// The run may have changed nothing but the 7 stamp bytes behind the first
// tag (growing the target by at most 7) and bytes 124 to 127 of the setup
// file, or erased the setup file.
void CheckOnlyStampAndStampPos(const Directory& before, const Directory& after) {
  if (after.size() > before.size()) Fail("a file appeared");
  for (const auto& [key, file] : before) {
    const memory::File* now = Find(after, file.name.c_str());
    const bool isSetup = key == memory::Key(reference::kSetupName);
    const bool isTarget = key == memory::Key(reference::kTargetName);
    if (now == nullptr) {
      if (!isSetup) Fail("a file other than setup.qv is gone");
      continue;
    }
    if (now->readOnly != file.readOnly || now->directory != file.directory) Fail("flags changed");
    const Bytes& a = file.bytes;
    const Bytes& b = now->bytes;
    if (isSetup && b.size() != a.size()) Fail("setup.qv changed its length");
    if (isTarget && (b.size() < a.size() || b.size() > a.size() + 7)) Fail("qv.exe grew too much");
    if (!isSetup && !isTarget && a != b) Fail("a bystander changed");
    size_t first = b.size(), last = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i < a.size() && a[i] == b[i]) continue;
      if (isSetup &&
          (i < qvtest::record::kStampPosOffset || i >= qvtest::record::kStampPosOffset + 4))
        Fail("setup.qv changed outside StampPos");
      if (first == b.size()) first = i;
      last = i;
    }
    if (isTarget && first != b.size()) {
      if (last - first >= 7) Fail("qv.exe changed in more than 7 bytes in a row");
      // The changed bytes lie behind a tag: the three bytes before the
      // stamp's first byte are "***" for some start at most 7 before it.
      bool behindTag = false;
      for (size_t start = last >= 6 ? last - 6 : 0; start <= first; ++start) {
        behindTag |=
            start >= 3 && a[start - 1] == '*' && a[start - 2] == '*' && a[start - 3] == '*';
      }
      if (!behindTag) Fail("qv.exe changed where no tag precedes");
    }
  }
}

uint32_t StampPosOf(const Directory& dir) {
  const memory::File* setup = Find(dir, reference::kSetupName);
  if (setup == nullptr || setup->bytes.size() < qvtest::record::kSize) return 0;
  return qvtest::StampPosOf(setup->bytes);
}

// A power cut after the run (stopped after an operation, or ended) that
// keeps the volatile writes in `kept`: after "Done." the disk holds what the
// run wrote; the setup file is never erased from the disk while the stamp
// it recorded is not on it; clean runs then leave the installation as
// undisturbed runs do.
void CheckPowerCut(const Directory& files, const memory::Outcome& run, uint8_t kept) {
  if (run.end != memory::End::Crash && run.end != memory::End::Exit) Fail("the run did not end");
  const Directory onDisk = memory::AfterPowerCut(run.disk, kept);
  CheckOnlyStampAndStampPos(files, onDisk);
  const bool done = run.screenStream.find("Done.") != std::string::npos;
  if (run.end == memory::End::Exit && done && onDisk != run.files) {
    Fail("after \"Done.\" a power cut loses what the run wrote");
  }
  const uint32_t recorded = StampPosOf(files);
  const memory::File* target = Find(onDisk, reference::kTargetName);
  if (Find(files, reference::kSetupName) != nullptr &&
      Find(onDisk, reference::kSetupName) == nullptr && recorded != 0 &&
      (target == nullptr || uint64_t(recorded) + qvtest::kStampLength > target->bytes.size() ||
       !std::equal(target->bytes.begin() + recorded,
                   target->bytes.begin() + recorded + qvtest::kStampLength,
                   qvtest::kReferenceStamp))) {
    Fail("setup.qv is erased on the disk, and qv.exe there lacks the stamp it recorded");
  }
  Directory settled = onDisk;
  for (int r = 0; r < 3; ++r) {
    const memory::Outcome again = sweep::RunInProcess(settled, memory::Config{});
    if (again.end != memory::End::Exit) Fail("a run after the power cut did not end");
    const bool last = again.files == settled || Find(again.files, reference::kSetupName) == nullptr;
    settled = again.files;
    if (last) break;
  }
  bool stampOfItsOwn = false;
  if (!reference::UpgradedAfterCrash(files, settled, &stampOfItsOwn).empty()) {
    Fail("the runs after a power cut leave the installation not upgraded");
  }
}

// A run that met a fault: it ends with exit code 0 and no report, or with
// the report of a checked step, for the fault's code or for a short file
// met on the way.
void CheckFaultedRun(const memory::Outcome& run, IoResult code) {
  if (run.exitCode == 0) {
    if (!run.standardOutput.empty()) Fail("a report with exit code 0");
    return;
  }
  if (run.exitCode != code && run.exitCode != kIoReadShort) Fail("an exit code of no fault met");
  bool known = false;
  for (const reference::StepInfo& step : reference::Steps()) {
    if (step.probed) continue;
    known |= run.standardOutput == qvtest::RunErrorReport(code, step.location);
    known |= run.standardOutput == qvtest::RunErrorReport(kIoReadShort, step.location);
  }
  if (!known) Fail("a report that names no step, or another code");
}

// A run with a change by another process under it: it ends through the exit
// sequence, and a write goes only into the file its name then leads to, a
// stamp only behind "***" of what that file then holds, the new StampPos
// only into a setup.qv whose record then is the one read, wherever a look
// at the file that can see the change came between the change and the
// write (between the last look and the write no check can see it).
void CheckChangedRun(const memory::Outcome& run, const memory::OutsideChange& change) {
  if (run.end != memory::End::Exit) Fail("a run with a change under it did not end");
  const bool bytesChanged = change.kind == memory::Change::Rewrite;
  bool lookedSince = false;
  const memory::Bytes* recordRead = nullptr;
  for (const memory::Event& e : run.events) {
    const bool after = e.fileOps >= change.before;
    const bool onChanged = memory::Key(e.file) == memory::Key(change.name);
    if (after && onChanged &&
        (bytesChanged ? e.op == memory::Op::ReadRecords
                      : e.op == memory::Op::CheckSame || e.op == memory::Op::Open)) {
      lookedSince = true;
    }
    if (e.op == memory::Op::ReadRecords && e.count == 1 && recordRead == nullptr &&
        memory::Key(e.file) == memory::Key(reference::kSetupName)) {
      recordRead = &e.data;
    }
    if (e.op != memory::Op::WriteRecords || (after && onChanged && !lookedSince)) continue;
    if (e.identity != e.named) Fail("a write into a file that its name no longer leads to");
    const memory::Bytes& before = e.data;
    if (memory::Key(e.file) == memory::Key(reference::kTargetName)) {
      if (e.position < 3 || e.position > before.size() || before[e.position - 1] != '*' ||
          before[e.position - 2] != '*' || before[e.position - 3] != '*') {
        Fail("a stamp written where no tag stands");
      }
    } else if (recordRead == nullptr || before.size() < recordRead->size() ||
               !std::equal(recordRead->begin(), recordRead->end(), before.begin())) {
      Fail("the new StampPos written into a setup.qv that holds another record");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  size_t setupLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  const unsigned mode = data[3] & 3;
  const uint32_t n = data[3] >> 2;
  const IoResult code = kCodes[data[4] % (sizeof kCodes / sizeof kCodes[0])];
  const uint8_t* rest = data + 5;
  const size_t restLength = size - 5;
  if (setupLength > restLength) setupLength = restLength;

  Directory files;
  memory::Put(files, memory::File{"readme.txt", Bytes{'k', 'e', 'e', 'p'}, false, false});
  if (flags & 1) {
    memory::Put(files, memory::File{"setup.qv", Bytes(rest, rest + setupLength), (flags & 4) != 0,
                                    (flags & 16) != 0});
  }
  if (flags & 2) {
    memory::Put(files, memory::File{"qv.exe", Bytes(rest + setupLength, rest + restLength),
                                    (flags & 8) != 0, false});
  }
  memory::Config config;
  config.chunkSize = kChunkSizes[flags >> 5];
  config.opLimit = 1u << 20;
  const bool changed = mode == 1 && data[4] >= kFirstChange;
  if ((mode == 1 || mode == 2) && !changed) {
    config.failAt = n;
    config.failCode = code;
    config.failFromThenOn = mode == 2;
  }
  if (mode == 3) config.crashAfter = n;
  memory::OutsideChange change;
  if (changed) {
    const bool onTarget = (data[4] & 1) != 0;
    change.before = n == 0 ? 1 : n;
    change.kind = kChanges[(data[4] >> 1 & 7) % (sizeof kChanges / sizeof kChanges[0])];
    change.name = onTarget ? reference::kTargetName : reference::kSetupName;
    change.other = onTarget ? reference::kSetupName : reference::kTargetName;
    const memory::File* file = memory::Lookup(files, change.name);
    if (file != nullptr) change.bytes.assign(file->bytes.rbegin(), file->bytes.rend());
    config.changes = {change};
  }

  const memory::Outcome run = sweep::RunInProcess(files, config);
  const reference::Expected want = reference::Run(files);

  if (run.end == memory::End::Hung) Fail("the run did not end");
  if (changed) {
    CheckChangedRun(run, change);
    // The next run on what the change and the run left goes as the
    // reference run says.
    const memory::Outcome again = sweep::RunInProcess(run.files, memory::Config{});
    const reference::Expected wantAgain = reference::Run(run.files);
    if (again.end != memory::End::Exit || again.exitCode != wantAgain.exitCode ||
        again.files != wantAgain.files) {
      Fail("the run after a change differs from the reference run");
    }
    return 0;
  }
  if (mode == 3 && data[4] != 0) {
    CheckPowerCut(files, run, data[4]);
    return 0;
  }
  if (run.end == memory::End::Crash) {
    // Stopped dead: what it did is done; the next run must leave the
    // installation as one or two undisturbed runs do.
    CheckOnlyStampAndStampPos(files, run.files);
    const memory::Outcome again = sweep::RunInProcess(run.files, memory::Config{});
    const reference::Expected wantAgain = reference::Run(run.files);
    if (again.end != memory::End::Exit) Fail("the run after a crash did not end");
    if (again.exitCode != wantAgain.exitCode || again.standardOutput != wantAgain.standardOutput ||
        again.screenStream != wantAgain.screen || again.files != wantAgain.files) {
      Fail("the run after a crash differs from the reference run");
    }
    CheckOnlyStampAndStampPos(files, again.files);
    bool stampOfItsOwn = false;
    if (!reference::UpgradedAfterCrash(files, again.files, &stampOfItsOwn).empty()) {
      Fail("the run after a crash leaves the installation not upgraded");
    }
    return 0;
  }
  if (run.end != memory::End::Exit) Fail("the run did not end through the exit sequence");
  CheckOnlyStampAndStampPos(files, run.files);
  if (run.faultMet) {
    CheckFaultedRun(run, code);
    return 0;
  }
  if (run.exitCode != 0 && run.exitCode != 100) Fail("an exit code no such run can give");
  if (run.exitCode != want.exitCode) Fail("exit code differs from the reference run");
  if (run.standardOutput != want.standardOutput) Fail("report differs from the reference run");
  if (run.screenStream != want.screen) Fail("screen differs from the reference run");
  if (run.files != want.files) Fail("files differ from the reference run");
  return 0;
}

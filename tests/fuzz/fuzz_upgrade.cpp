// libFuzzer harness: the core on the memory backend, fed arbitrary setup
// files (any length, any StampPos, any length byte) and targets (any bytes,
// with and without tags). Every input must run to one of the documented
// ends, exactly as the reference run says, and must write nothing but the
// stamp and bytes 124 to 127 of the record.
//
// Input layout:
//   byte 0    bit 0 setup.qv present, bit 1 qv.exe present, bit 2 setup.qv
//             read-only, bit 3 qv.exe read-only, bit 4 setup.qv a directory,
//             bits 5-7 the scan's chunk size (kChunkSizes)
//   bytes 1-2 the length of setup.qv, least significant byte first (cut to
//             what the input holds)
//   then      the bytes of setup.qv, then the bytes of qv.exe
#include <stdio.h>
#include <stdlib.h>

#include "../memory/core_run.h"
#include "../memory/reference_run.h"

namespace {

using memory::Bytes;
using memory::Directory;

const uint32_t kChunkSizes[8] = {4096, 1, 2, 3, 7, 200, 201, 202};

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
      if (isSetup && (i < 124 || i > 127)) Fail("setup.qv changed outside StampPos");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  size_t setupLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  const uint8_t* rest = data + 3;
  const size_t restLength = size - 3;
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

  const memory::Outcome run = sweep::RunInProcess(files, config);
  const reference::Expected want = reference::Run(files);

  if (run.end == memory::End::Hung) Fail("the run did not end");
  if (run.end != memory::End::Exit) Fail("the run did not end through the exit sequence");
  if (run.exitCode != 0 && run.exitCode != 100) Fail("an exit code no such run can give");
  if (run.exitCode != want.exitCode) Fail("exit code differs from the reference run");
  if (run.standardOutput != want.standardOutput) Fail("report differs from the reference run");
  if (run.screenStream != want.screen) Fail("screen differs from the reference run");
  CheckOnlyStampAndStampPos(files, run.files);
  if (run.files != want.files) Fail("files differ from the reference run");
  return 0;
}

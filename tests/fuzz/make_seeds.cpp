// Writes the fuzz harness's seed corpus: one input for each way a run can
// go, in the harness's input layout (see fuzz_upgrade.cpp), the setup
// records built by the tests' one record builder.
//   make_seeds [FOLDER]   (default: "seeds")
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../harness/setup_record_bytes.h"

namespace {

using qvtest::Bytes;

// A record with StampPos and a StampText, cut or extended with 5Ah to
// `size` bytes; `length` >= 0 overrides the length byte.
Bytes Record(int32_t stampPos, const std::string& text = qvtest::kReferenceStamp,
             size_t size = qvtest::record::kSize, int length = -1) {
  Bytes b = qvtest::MakeSetupRecord(stampPos, text);
  if (length >= 0) b[qvtest::record::kStampTextOffset] = static_cast<uint8_t>(length);
  b.resize(size, 0x5A);
  return b;
}

// `size` letters with each text put at its offset (growing the target with
// zero bytes where a text runs past its end).
Bytes Target(size_t size, const std::vector<std::pair<size_t, std::string>>& puts = {}) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
  for (const auto& [offset, text] : puts) {
    if (b.size() < offset + text.size()) b.resize(offset + text.size(), 0);
    for (size_t i = 0; i < text.size(); ++i) b[offset + i] = static_cast<uint8_t>(text[i]);
  }
  return b;
}

enum Mode : uint8_t { kNone = 0, kFaultOnce = 1, kFaultFromThenOn = 2, kCrash = 3 };

struct Options {
  unsigned chunk = 0;
  bool setupReadOnly = false;
  bool targetReadOnly = false;
  bool setupIsDirectory = false;
  Mode mode = kNone;
  unsigned n = 0;
  uint8_t code = 0;
};

// The input layout: a flags byte, the setup file's length (16 bits, least
// significant byte first), the mode and N in one byte, the code byte, then
// the setup file's bytes and the target's.
Bytes Seed(const Bytes* setup, const Bytes* target, const Options& o = {}) {
  const unsigned flags = (setup != nullptr ? 1u : 0u) | (target != nullptr ? 2u : 0u) |
                         (o.setupReadOnly ? 4u : 0u) | (o.targetReadOnly ? 8u : 0u) |
                         (o.setupIsDirectory ? 16u : 0u) | o.chunk << 5;
  const size_t setupSize = setup != nullptr ? setup->size() : 0;
  Bytes out = {static_cast<uint8_t>(flags), static_cast<uint8_t>(setupSize),
               static_cast<uint8_t>(setupSize >> 8), static_cast<uint8_t>(o.mode | o.n << 2),
               o.code};
  if (setup != nullptr) out.insert(out.end(), setup->begin(), setup->end());
  if (target != nullptr) out.insert(out.end(), target->begin(), target->end());
  return out;
}

Bytes Seed(const Bytes& setup, const Bytes& target, const Options& o = {}) {
  return Seed(&setup, &target, o);
}

Options Chunk(unsigned chunk) {
  Options o;
  o.chunk = chunk;
  return o;
}

Options Run(Mode mode, unsigned n, uint8_t code = 0) {
  Options o;
  o.mode = mode;
  o.n = n;
  o.code = code;
  return o;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  const std::string ref = qvtest::kReferenceStamp;
  const Bytes tag30 = Target(60, {{30, "***"}});
  Options setupReadOnly;
  setupReadOnly.setupReadOnly = true;
  Options targetReadOnly;
  targetReadOnly.targetReadOnly = true;
  Options setupIsDirectory;
  setupIsDirectory.setupIsDirectory = true;
  const Bytes empty;
  const Bytes noSetupTarget = Target(50, {{10, "***"}});
  const Bytes noTargetSetup = Record(20);
  return {
      {"no_setup", Seed(nullptr, &noSetupTarget)},
      {"setup_read_only", Seed(Record(20), Target(50), setupReadOnly)},
      {"setup_directory", Seed(empty, Target(50), setupIsDirectory)},
      {"setup_short", Seed(Record(20, ref, 100), Target(50))},
      {"no_stamp_pos", Seed(Record(0), Target(50))},
      {"target_missing", Seed(&noTargetSetup, nullptr)},
      {"target_read_only", Seed(Record(20), Target(50), targetReadOnly)},
      {"stamp_past_end", Seed(Record(48), Target(50))},
      {"stamp_negative", Seed(Record(-5), Target(50))},
      {"already_upgraded", Seed(Record(20), Target(50, {{20, ref}}))},
      {"relocate", Seed(Record(20), Target(450, {{300, "***"}}), Chunk(4))},
      {"relocate_bytewise", Seed(Record(20), Target(230, {{198, "***"}}), Chunk(1))},
      {"relocate_tag_at_end", Seed(Record(5, ref, 400), Target(40, {{37, "***"}}), Chunk(6))},
      {"relocate_short_text", Seed(Record(9, "AB"), Target(30, {{0, "***"}}))},
      {"relocate_long_length_byte",
       Seed(Record(9, ref, qvtest::record::kSize, 255), Target(30, {{4, "****"}}))},
      {"relocate_two_stars_then_tag",
       Seed(Record(9), Target(40, {{5, "**"}, {20, "***"}}), Chunk(3))},
      {"corrupt", Seed(Record(9), Target(250, {{248, "**"}}), Chunk(2))},
      // Index 5 of the codes is 101, a short write: at operation 12 (the stamp).
      {"fault_stamp_write", Seed(Record(20), tag30, Run(kFaultOnce, 12, 5))},
      {"fault_from_then_on", Seed(Record(20), tag30, Run(kFaultFromThenOn, 1, 3))},
      {"crash_after_stamp", Seed(Record(20), tag30, Run(kCrash, 12))},
      // An empty stamp text copies the 7 bytes at the old position, here the
      // tag itself, and the stamp lands on bytes the next run reads there.
      {"crash_after_stamp_over_old_position",
       Seed(Record(20, ""), Target(52, {{20, "***"}}), Run(kCrash, 12))},
      {"crash_after_erase", Seed(Record(0), Target(60), Run(kCrash, 6))},
      // Power cuts (a crash with a nonzero code byte: the volatile writes its
      // bits keep). After "Done.", nothing kept but what was synced; after the
      // stamp write (operation 12), before its sync, the stamp kept; after an
      // erasure of an upgraded setup file, which follows the target's sync.
      {"power_cut_after_done", Seed(Record(20), tag30, Run(kCrash, 0, 0x80))},
      {"power_cut_after_stamp", Seed(Record(20), tag30, Run(kCrash, 12, 1))},
      {"power_cut_torn_stamp", Seed(Record(20), Target(600, {{506, "***"}}), Run(kCrash, 12, 2))},
      {"power_cut_after_erase", Seed(Record(20), Target(50, {{20, ref}}), Run(kCrash, 10, 0xFF))},
      // Changes by another process (mode 1, a code byte of C0h and above):
      // qv.exe renamed over during the scan, rewritten before its tag is read
      // again (operation 12), setup.qv rewritten before the stamp write,
      // another user's link planted for qv.exe at the start.
      {"change_target_renamed_over",
       Seed(Record(20), Target(450, {{300, "***"}}), Run(kFaultOnce, 10, 0xC0 | 1 << 1 | 1))},
      {"change_target_rewritten", Seed(Record(20), tag30, Run(kFaultOnce, 12, 0xC0 | 0 << 1 | 1))},
      {"change_setup_rewritten", Seed(Record(20), tag30, Run(kFaultOnce, 14, 0xC0 | 0 << 1))},
      {"change_target_planted_link",
       Seed(Record(20), tag30, Run(kFaultOnce, 1, 0xC0 | 4 << 1 | 1))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "seeds";
  for (const auto& [name, bytes] : Seeds()) {
    const std::string path = folder + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
      std::fprintf(stderr, "%s: could not write\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

// Writes the sample installation: SETUP.QV and QV.EXE as a DOS disk holds
// them, for the README's first command.
//
// The story of the sample: the setup file still records the stamp position
// of the old program file (1500), but the program file has been rebuilt and
// its stamp area now lies behind the tag "***" at offset 4093, followed by
// seven placeholder bytes. A first run moves the stamp there and records
// 4096; a second run finds the reference stamp in place and erases SETUP.QV.
//
// Usage: make_sample_install DIRECTORY
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/harness/setup_record_bytes.h"

namespace {

constexpr size_t kTargetSize = 6144;
constexpr size_t kOldStampPos = 1500;
constexpr size_t kTagOffset = 4093;

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

void Put(std::vector<uint8_t>& bytes, size_t offset, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) bytes[offset + i] = static_cast<uint8_t>(text[i]);
}

std::vector<uint8_t> SetupFile() {
  std::vector<uint8_t> filler(qvtest::record::kSize, 0);
  // Opaque fields of the installer: a title and a directory.
  Put(filler, 0, "QV demonstration installation");
  Put(filler, 64, "C:\\QV");
  return qvtest::MakeSetupRecord(kOldStampPos, qvtest::kReferenceStamp, filler);
}

std::vector<uint8_t> ProgramFile() {
  // Bytes that look like a program, with no '*' anywhere but the tag.
  std::vector<uint8_t> bytes(kTargetSize);
  uint32_t state = 0x51564558u;
  for (uint8_t& b : bytes) {
    do {
      state = state * 1664525u + 1013904223u;
    } while (static_cast<uint8_t>(state >> 24) == '*');
    b = static_cast<uint8_t>(state >> 24);
  }
  Put(bytes, 0, "MZ");
  Put(bytes, 512, "QV text viewer 1.11");
  Put(bytes, kOldStampPos, "old code here");
  Put(bytes, kTagOffset, "***-------");
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (!WriteFile(dir + "/SETUP.QV", SetupFile()) || !WriteFile(dir + "/QV.EXE", ProgramFile())) {
    std::perror(dir.c_str());
    return 1;
  }
  return 0;
}

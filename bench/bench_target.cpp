// The benchmark's installations: makes a directory with a "qv.exe" of a given
// size and kind and a matching "setup.qv", puts an installation back as it was
// made after a run, and checks what a run left behind.
//
//   bench_target make DIR KIND PLACE SIZE   KIND: nostar | random
//                                           PLACE: end | none
//   bench_target reset DIR SIZE
//   bench_target check DIR SIZE PLACE SCREEN
//   bench_target read FILE
//
// KIND nostar: random bytes with every 0x2A left out, so that the scan never
// stops at a "*". KIND random: random bytes as they come, a "*" every 256
// bytes on average, with only a third "*" in a row drawn again, so that no
// stamp tag stands anywhere but where PLACE puts it. PLACE end: the last
// three bytes are the tag, so that the scan reads the whole file and the
// stamp is appended behind it; PLACE none: no tag, the "corrupt" outcome,
// which changes neither file.
//
// read: the file read as qvupgrade reads it, through a page-aligned 1 MiB
// buffer with read(2), and searched for every "*" with the C library's
// memchr. On KIND nostar that is a look at every byte by the machine's
// fastest byte search: the floor of any scan through read(2).
//
// The record's StampPos names offset 16, whose 7 bytes are random and so not
// the reference stamp: every run scans. The stamp text is the reference
// stamp, scrambled as the setup program stores it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/harness/program_texts.h"
#include "../tests/harness/setup_record_bytes.h"

namespace {

using qvtest::kStampLength;
constexpr uint32_t kOldStampPos = 16;
constexpr const char* kStamp = qvtest::kReferenceStamp;
constexpr uint8_t kTag = '*';

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_target: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

// A record of zeros but the two fields.
std::vector<uint8_t> SetupRecord() {
  return qvtest::MakeSetupRecord(kOldStampPos, kStamp, qvtest::Bytes(qvtest::record::kSize, 0));
}

void WriteWhole(const std::string& path, const uint8_t* data, size_t length, bool truncate) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) FailErrno(path);
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) FailErrno(path);
    data += n;
    length -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) FailErrno(path);
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) FailErrno(path);
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  return data;
}

// xoshiro256**: fast, and the same bytes for the same seed on every machine.
struct Random {
  uint64_t s[4];
  explicit Random(uint64_t seed) {
    for (auto& word : s) {  // splitmix64 to spread the seed
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    const uint64_t result = Rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
};

uint64_t ParseSize(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') Fail(std::string("not a size: ") + text);
  return value;
}

// Fills the file `size` bytes at a time in blocks; `stars` carries the run of
// "*" at the end of one block into the next.
void MakeTarget(const std::string& path, bool noStar, bool tagAtEnd, uint64_t size) {
  if (size < kOldStampPos + kStampLength + 4) Fail("size too small");
  Random random(size * 2 + (noStar ? 1 : 0));
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) FailErrno(path);
  std::vector<uint8_t> block(1 << 20);
  const uint64_t body = tagAtEnd ? size - 3 : size;
  uint64_t done = 0;
  int stars = 0;
  uint64_t bits = 0;
  int left = 0;
  while (done < body) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), body - done));
    for (size_t i = 0; i < n; ++i) {
      for (;;) {
        if (left == 0) {
          bits = random.Next();
          left = 8;
        }
        const uint8_t byte = static_cast<uint8_t>(bits);
        bits >>= 8;
        --left;
        if (byte == kTag && (noStar || stars == 2)) continue;
        // The byte in front of a tag at the end must not be a "*" either, or
        // the tag would be found one byte earlier.
        if (byte == kTag && tagAtEnd && done + i + 1 == body) continue;
        block[i] = byte;
        stars = byte == kTag ? stars + 1 : 0;
        break;
      }
    }
    // The bytes at the old StampPos must not be the reference stamp.
    if (done == 0 && std::memcmp(&block[kOldStampPos], kStamp, kStampLength) == 0)
      block[kOldStampPos] ^= 1;
    for (size_t off = 0; off < n;) {
      const ssize_t w = write(fd, block.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) FailErrno(path);
      off += static_cast<size_t>(w);
    }
    done += n;
  }
  if (tagAtEnd) {
    const uint8_t tag[3] = {kTag, kTag, kTag};
    if (write(fd, tag, 3) != 3) FailErrno(path);
  }
  if (close(fd) != 0) FailErrno(path);
}

void WriteSetup(const std::string& dir) {
  const std::vector<uint8_t> record = SetupRecord();
  WriteWhole(dir + "/setup.qv", record.data(), record.size(), true);
}

// Puts the installation back as `make` left it: a run appends the stamp to
// the target (its first SIZE bytes stay as they were) and rewrites the record.
void Reset(const std::string& dir, uint64_t size) {
  const std::string target = dir + "/qv.exe";
  struct stat st;
  if (stat(target.c_str(), &st) != 0) FailErrno(target);
  if (static_cast<uint64_t>(st.st_size) != size &&
      truncate(target.c_str(), static_cast<off_t>(size)) != 0) {
    FailErrno(target);
  }
  WriteSetup(dir);
}

// Checks the outcome of one run against what the scan must give: the dots of
// every byte read, the message, the stamp behind the tag and the new
// StampPos, or both files unchanged.
int Check(const std::string& dir, uint64_t size, bool tagAtEnd, const std::string& screenPath) {
  const std::vector<uint8_t> screen = ReadWhole(screenPath);
  // Standard error is no terminal: the clearing writes nothing, and every
  // line ends in LF alone.
  std::string expected = std::string("\r\n") + qvtest::kBannerText + std::string(size / 201, '.');
  expected += tagAtEnd ? qvtest::DoneStream() : qvtest::CorruptStream();
  expected = qvtest::OnPipe(expected);
  std::vector<std::string> faults;
  if (std::string(screen.begin(), screen.end()) != expected) faults.push_back("screen differs");

  const std::string target = dir + "/qv.exe";
  struct stat st;
  if (stat(target.c_str(), &st) != 0) FailErrno(target);
  const uint64_t expectedSize = tagAtEnd ? size + kStampLength : size;
  if (static_cast<uint64_t>(st.st_size) != expectedSize) faults.push_back("target size differs");

  std::vector<uint8_t> record = SetupRecord();
  if (tagAtEnd) {
    const int fd = open(target.c_str(), O_RDONLY);
    if (fd < 0) FailErrno(target);
    uint8_t tail[3 + kStampLength] = {};
    if (pread(fd, tail, sizeof tail, static_cast<off_t>(size - 3)) !=
            static_cast<ssize_t>(sizeof tail) ||
        std::memcmp(tail, "***", 3) != 0 || std::memcmp(tail + 3, kStamp, kStampLength) != 0) {
      faults.push_back("stamp not behind the tag");
    }
    close(fd);
    qvtest::PutStampPos(record, static_cast<uint32_t>(size));
  }
  if (ReadWhole(dir + "/setup.qv") != record) faults.push_back("setup record differs");

  for (const auto& fault : faults)
    std::fprintf(stderr, "bench_target: %s: %s\n", dir.c_str(), fault.c_str());
  return faults.empty() ? 0 : 1;
}

int ReadFloor(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) FailErrno(path);
  constexpr size_t kBuffer = 1 << 20;
  alignas(4096) static uint8_t buffer[kBuffer];
  uint64_t stars = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, kBuffer);
    if (n < 0) FailErrno(path);
    if (n == 0) break;
    const uint8_t* at = buffer;
    const uint8_t* const end = buffer + n;
    while (const void* star = std::memchr(at, kTag, static_cast<size_t>(end - at))) {
      ++stars;
      at = static_cast<const uint8_t*>(star) + 1;
    }
  }
  close(fd);
  // The count is used, as far as the compiler knows, so that no search is
  // left out.
  asm volatile("" : : "r"(stars));
  return 0;
}

bool ParsePlace(const std::string& place) {
  if (place == "end") return true;
  if (place == "none") return false;
  Fail("PLACE is end or none, not " + place);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 6) {
    const std::string dir = argv[2], kind = argv[3];
    if (kind != "nostar" && kind != "random") Fail("KIND is nostar or random, not " + kind);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) FailErrno(dir);
    MakeTarget(dir + "/qv.exe", kind == "nostar", ParsePlace(argv[4]), ParseSize(argv[5]));
    WriteSetup(dir);
    return 0;
  }
  if (command == "reset" && argc == 4) {
    Reset(argv[2], ParseSize(argv[3]));
    return 0;
  }
  if (command == "check" && argc == 6)
    return Check(argv[2], ParseSize(argv[3]), ParsePlace(argv[4]), argv[5]);
  if (command == "read" && argc == 3) return ReadFloor(argv[2]);
  std::fprintf(stderr,
               "usage: bench_target make DIR nostar|random end|none SIZE\n"
               "       bench_target reset DIR SIZE\n"
               "       bench_target check DIR SIZE end|none SCREEN\n"
               "       bench_target read FILE\n");
  return 2;
}

// FindBytePair of the backends with a C library, every way of it held
// against a pair-at-a-time search: pairs in every lane of a vector and of a
// block of vectors, pairs at odd distances (no pairs), a lone last byte,
// buffers at every alignment, bytes whose doubled value is all ones, and
// buffers flush against pages that cannot be read.
#include "../../platform/common/find_byte_pair.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../../platform/platform.h"

namespace qvtest {
namespace {

typedef uint32_t (*FindWay)(const uint8_t*, uint32_t, uint8_t);

uint32_t Reference(const uint8_t* data, uint32_t length, uint8_t ch) {
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    if (data[i] == ch && data[i + 1] == ch) return i;
  }
  return length;
}

struct Way {
  std::string name;
  FindWay find;
};

std::vector<Way> Ways() {
  std::vector<Way> ways = {{"FindBytePair", FindBytePair},
                           {"ByMemchr", byte_pair::ByMemchr},
                           {"ByLanes16", byte_pair::ByLanes16}};
  if (byte_pair::HasLanes32()) ways.push_back({"ByLanes32", byte_pair::ByLanes32});
  return ways;
}

// The buffer at a chosen distance from a 64-byte boundary, so that every
// alignment of the vectors' loads is met.
class Placed {
 public:
  Placed(const std::string& bytes, size_t misalign) : storage_(bytes.size() + 128) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.data());
    start_ = storage_.data() + ((64 - at % 64) % 64) + misalign;
    std::copy(bytes.begin(), bytes.end(), start_);
  }
  const uint8_t* data() const { return start_; }

 private:
  std::vector<uint8_t> storage_;
  uint8_t* start_;
};

void ExpectAllWays(const std::string& bytes, uint8_t ch, size_t misalign, uint32_t expected) {
  const Placed placed(bytes, misalign);
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  ASSERT_EQ(Reference(placed.data(), length, ch), expected) << "the case itself is wrong";
  for (const Way& way : Ways()) {
    EXPECT_EQ(way.find(placed.data(), length, ch), expected)
        << way.name << ", length " << length << ", " << misalign << " bytes past a boundary";
  }
}

TEST(FindBytePair, SmallCases) {
  struct Case {
    std::string bytes;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0},          // nothing to look at
      {"*", 1},         // a lone byte is no pair
      {"**", 0},        //
      {"x**", 3},       // a pair at an odd distance does not count
      {"x**x", 4},      //
      {"x**x**", 4},    // the first pair at an even distance
      {"xx*", 3},       // a lone last '*'
      {"x*x*", 4},      //
      {"****", 0},      //
      {"x***", 2},      // the even pair of a tag at an odd distance
      {"abcd**", 4},    //
      {"abc**d**", 6},  //
  };
  for (const Case& c : cases) {
    for (size_t misalign = 0; misalign < 4; ++misalign)
      ExpectAllWays(c.bytes, '*', misalign, c.expected);
  }
}

// One pair at each place in 600 bytes (and the same pair one byte later, at
// an odd distance, where it is none), at every alignment: the lanes of one
// vector, of a block of eight, the block that ends the buffer early and the
// short end behind the last whole block.
TEST(FindBytePair, OnePairAtEveryPlaceAndAlignment) {
  constexpr size_t kLength = 600;
  for (size_t misalign = 0; misalign < 64; misalign += 3) {
    for (size_t at = 0; at + 1 < kLength; ++at) {
      std::string bytes(kLength, 'a');
      bytes[at] = bytes[at + 1] = '*';
      ExpectAllWays(bytes, '*', misalign, at % 2 == 0 ? static_cast<uint32_t>(at) : kLength);
      // Cut right after the pair's first byte: no pair at all.
      ExpectAllWays(bytes.substr(0, at + 1), '*', misalign, static_cast<uint32_t>(at + 1));
    }
  }
}

// Bytes whose pair is 0000h or FFFFh, the two values a lane compare could
// get wrong through sign or a cleared accumulator.
TEST(FindBytePair, ExtremeByteValues) {
  for (const uint8_t ch : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}}) {
    for (size_t at : {size_t{0}, size_t{126}, size_t{128}, size_t{254}, size_t{256}, size_t{510}}) {
      std::string bytes(520, static_cast<char>(ch ^ 0x01));
      bytes[at] = bytes[at + 1] = static_cast<char>(ch);
      bytes[at + 3] = static_cast<char>(ch);  // an odd-placed half pair behind it
      ExpectAllWays(bytes, ch, 0, static_cast<uint32_t>(at));
      ExpectAllWays(bytes, ch, 1, static_cast<uint32_t>(at));
    }
  }
}

// Random bytes with '*' often enough that lone ones, odd pairs and even
// pairs come at every distance, at lengths around the block sizes.
TEST(FindBytePair, RandomBuffersAgreeWithThePairSearch) {
  std::mt19937 random(20261222);
  for (int round = 0; round < 4000; ++round) {
    const size_t length = random() % 1100;
    const unsigned denseness = 2 + random() % 30;  // a '*' in every so many bytes
    std::string bytes(length, 'a');
    for (char& b : bytes) {
      if (random() % denseness == 0) b = '*';
    }
    const Placed placed(bytes, random() % 64);
    const uint32_t expected = Reference(placed.data(), static_cast<uint32_t>(length), '*');
    for (const Way& way : Ways()) {
      ASSERT_EQ(way.find(placed.data(), static_cast<uint32_t>(length), '*'), expected)
          << way.name << " in round " << round << ", length " << length;
    }
  }
}

// Pages mapped between two pages that cannot be read, so that a read before
// the first byte or past the last byte of a buffer placed flush against
// either end faults at once.
class Fenced {
 public:
  explicit Fenced(size_t size) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    inner_ = (size + page_ - 1) / page_ * page_;
    void* map = mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    map_ = static_cast<uint8_t*>(map);
    if (mprotect(map_, page_, PROT_NONE) != 0 ||
        mprotect(map_ + page_ + inner_, page_, PROT_NONE) != 0) {
      munmap(map_, inner_ + 2 * page_);
      map_ = nullptr;
    }
  }
  ~Fenced() {
    if (map_ != nullptr) munmap(map_, inner_ + 2 * page_);
  }
  Fenced(const Fenced&) = delete;
  Fenced& operator=(const Fenced&) = delete;

  bool ok() const { return map_ != nullptr; }
  // `bytes` copied so that they end at the unreadable page behind, or (atStart)
  // begin right behind the unreadable page in front.
  const uint8_t* Place(const std::string& bytes, bool atStart) {
    uint8_t* start = map_ + page_ + (atStart ? 0 : inner_ - bytes.size());
    std::copy(bytes.begin(), bytes.end(), start);
    return start;
  }

 private:
  size_t page_;
  size_t inner_ = 0;
  uint8_t* map_ = nullptr;
};

// Random buffers that end where an unreadable page begins, or begin where
// one ends: a way that reads one byte too many, or one before the start,
// faults. Their ends fall at every alignment, as their lengths vary.
TEST(FindBytePair, ReadsNothingOutsideTheBuffer) {
  constexpr size_t kMaxLength = 3000;
  Fenced fenced(kMaxLength);
  ASSERT_TRUE(fenced.ok()) << "mmap or mprotect failed";
  std::mt19937 random(20261223);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = round < 300 ? static_cast<size_t>(round) : random() % kMaxLength;
    const unsigned denseness = 2 + random() % 40;
    std::string bytes(length, 'a');
    for (char& b : bytes) {
      if (random() % denseness == 0) b = '*';
    }
    for (bool atStart : {false, true}) {
      const uint8_t* data = fenced.Place(bytes, atStart);
      const uint32_t expected = Reference(data, static_cast<uint32_t>(length), '*');
      for (const Way& way : Ways()) {
        ASSERT_EQ(way.find(data, static_cast<uint32_t>(length), '*'), expected)
            << way.name << " in round " << round << ", length " << length
            << (atStart ? ", at the start of its pages" : ", at the end of its pages");
      }
    }
  }
}

}  // namespace
}  // namespace qvtest

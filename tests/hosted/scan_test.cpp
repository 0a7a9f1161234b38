// The scan against a byte-by-byte reference, where a reading by blocks and
// chunks can go wrong: tags and runs of '*' across the 128- and 256-byte
// blocks of the search for "**" and the 1 MiB chunks of the hosted backend's
// read buffer, stars carried from one block or chunk into the next, and
// targets in which every block holds a "**" that is no tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../harness/case_table.h"
#include "../harness/process.h"
#include "../harness/program_texts.h"
#include "../harness/program_under_test.h"

namespace qvtest {
namespace {

constexpr size_t kBlock = 256;
constexpr size_t kChunk = 1 << 20;
constexpr int32_t kOldStampPos = 7;
// Standard error is no terminal here: the clearing writes nothing.
const std::string kBanner = OnPipe(StreamWithoutClearing(BannerStream()));
const std::string kStamp = kReferenceStamp;

// Random bytes as in a program: a '*' every 256 bytes on average, "**" now
// and then, never "***"; or, `withStars` false, no '*' at all, so that the
// first '*' the scan meets is the one that the case puts in.
Bytes Background(size_t size, uint32_t seed, bool withStars = true) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  int stars = 0;
  for (auto& b : bytes) {
    do b = static_cast<uint8_t>(random() & 0xFF);
    while (b == '*' && (stars == 2 || !withStars));
    stars = b == '*' ? stars + 1 : 0;
  }
  // The bytes at the old StampPos are not the reference stamp.
  bytes[kOldStampPos] = 'x';
  return bytes;
}

void Put(Bytes& bytes, size_t offset, const std::string& text) {
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Sets the bytes on either side of `text` to something else than '*', so
// that the background neither completes nor extends it.
void PutAlone(Bytes& bytes, size_t offset, const std::string& text) {
  if (offset > 0) bytes[offset - 1] = '-';
  if (offset + text.size() < bytes.size()) bytes[offset + text.size()] = '-';
  Put(bytes, offset, text);
}

struct ScanCase {
  std::string name;
  Bytes target;
};

// Runs the program on `target` and checks everything against the first
// "***" in it, found byte by byte.
void CheckScan(const ScanCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  WriteFileBytes(dir.path() + "/qv.exe", c.target);
  WriteFileBytes(dir.path() + "/setup.qv", MakeSetupRecord(kOldStampPos, kStamp));
  ProcessOptions options;
  options.argv = ProgramUnderTest();
  options.directory = dir.path();
  const ProcessResult run = RunProcess(options);
  ASSERT_EQ(run.exitCode, 0);

  const std::string tag = "***";
  const auto found = std::search(c.target.begin(), c.target.end(), tag.begin(), tag.end());
  if (found == c.target.end()) {
    EXPECT_EQ(run.standardError,
              kBanner + std::string(c.target.size() / 201, '.') + OnPipe(CorruptStream()));
    EXPECT_EQ(ReadFileBytes(dir.path() + "/qv.exe"), c.target);
    EXPECT_EQ(ReadFileBytes(dir.path() + "/setup.qv"), MakeSetupRecord(kOldStampPos, kStamp));
    return;
  }
  const size_t stampPos = static_cast<size_t>(found - c.target.begin()) + 3;
  EXPECT_EQ(run.standardError, kBanner + std::string(stampPos / 201, '.') + OnPipe(DoneStream()));
  EXPECT_EQ(ReadFileBytes(dir.path() + "/setup.qv"),
            MakeSetupRecord(static_cast<int32_t>(stampPos), kStamp));
  Bytes expected = c.target;
  expected.resize(std::max(expected.size(), stampPos + kStamp.size()));
  Put(expected, stampPos, kStamp);
  const Bytes actual = ReadFileBytes(dir.path() + "/qv.exe");
  EXPECT_EQ(FirstDifference(expected, actual), "");
}

// A tag alone at every offset from 4 before to 2 behind each edge that the
// reading by blocks and chunks has.
TEST(Scan, TagAtEveryOffsetAroundBlockAndChunkEdges) {
  const size_t edges[] = {kBlock, 2 * kBlock, 64 * 1024, kChunk, kChunk + kBlock};
  for (bool withStars : {true, false}) {
    for (size_t edge : edges) {
      for (size_t at = edge - 4; at <= edge + 2; ++at) {
        Bytes target = Background(kChunk + 4 * kBlock, static_cast<uint32_t>(at), withStars);
        PutAlone(target, at, "***");
        CheckScan({"tag at " + std::to_string(at) + (withStars ? "" : " alone"), target});
      }
    }
  }
}

// Runs of '*' split by an edge, with the tag that they make or do not make.
TEST(Scan, StarsCarriedAcrossEdges) {
  struct Layout {
    std::string name;
    size_t at;  // where `text` starts, relative to the edge
    std::string text;
  };
  const std::vector<Layout> layouts = {
      {"one star, then two", 1, "***"},       // the tag ends 2 into the next block
      {"two stars, then one", 2, "***"},      // the tag ends with the first byte
      {"two stars, then none", 2, "**-***"},  // no tag at the edge; a later one
      {"one star, then one and none", 1, "**-*-**-***"},
      {"four stars over the edge", 2, "****"},      // the first three are the tag
      {"pair in the last lane, no tag", 2, "**-"},  // no tag anywhere
  };
  for (bool withStars : {true, false}) {
    for (size_t edge : {kBlock, 7 * kBlock, kChunk}) {
      for (const auto& layout : layouts) {
        Bytes target =
            Background(kChunk + 2 * kBlock, static_cast<uint32_t>(edge + layout.at), withStars);
        PutAlone(target, edge - layout.at, layout.text);
        CheckScan(
            {layout.name + " at " + std::to_string(edge) + (withStars ? "" : " alone"), target});
      }
    }
  }
}

// Targets shorter than a block, and tails of a chunk shorter than one.
TEST(Scan, ShortTargetsAndTails) {
  for (size_t size : {size_t{14}, size_t{255}, size_t{256}, size_t{257}, kBlock + 100}) {
    Bytes target = Background(size, static_cast<uint32_t>(size));
    CheckScan({"no tag in " + std::to_string(size), target});
    PutAlone(target, size - 3, "***");
    CheckScan({"tag at the end of " + std::to_string(size), target});
  }
  Bytes target = Background(kChunk + 100, 5);
  PutAlone(target, kChunk + 97, "***");
  CheckScan({"tag at the end of a short last chunk", target});
}

// Targets of whole chunks: the end comes with the query behind a full chunk,
// which finds nothing left to read.
TEST(Scan, TargetsOfWholeChunks) {
  for (size_t size : {kChunk, 2 * kChunk}) {
    Bytes target = Background(size, static_cast<uint32_t>(size / kChunk));
    CheckScan({"no tag in " + std::to_string(size), target});
    PutAlone(target, size - 3, "***");
    CheckScan({"tag at the end of " + std::to_string(size), target});
  }
}

// A "**" in every block, none of them a tag, so that the scan goes byte by
// byte everywhere; and a target of "**-" throughout.
TEST(Scan, PairsThatAreNoTag) {
  Bytes target = Background(kChunk + 3 * kBlock, 11);
  std::mt19937 random(12);
  for (size_t block = 0; block + kBlock <= target.size(); block += kBlock) {
    PutAlone(target, block + 1 + random() % (kBlock - 4), "**");
  }
  CheckScan({"a pair in every block", target});
  PutAlone(target, kChunk + kBlock + 30, "***");
  CheckScan({"a pair in every block, then a tag", target});

  Bytes pairs(kChunk + kBlock);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = i % 3 == 2 ? '-' : '*';
  pairs[kOldStampPos] = 'x';
  CheckScan({"**- throughout", pairs});
  Put(pairs, kChunk + 4, "*");  // fills a gap: the tag is at kChunk + 2
  CheckScan({"**- throughout with one tag", pairs});
}

// Tags at random offsets in targets of random sizes, with runs of "**"
// strewn around them.
TEST(Scan, RandomPlacements) {
  std::mt19937 random(2026);
  for (int i = 0; i < 20; ++i) {
    const size_t size = 16 + random() % (2 * kChunk + kBlock);
    Bytes target = Background(size, random());
    for (int k = 0; k < 50; ++k) PutAlone(target, random() % (size - 2), "**");
    if (i % 4 != 0) PutAlone(target, 14 + random() % (size - 17), "***");
    CheckScan({"random placement " + std::to_string(i), target});
  }
}

}  // namespace
}  // namespace qvtest

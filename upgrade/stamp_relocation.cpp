// The stamp relocation: the scan for the stamp tag "***", the stamp written
// behind its first occurrence and the new position stored in the setup file.
#include "../setup_record/setup_record.h"
#include "../support/support.h"
#include "upgrade.h"

ShortString<3> TagWindow;
int16_t ProgressCount;

namespace {

constexpr uint8_t kTagChar = '*';
constexpr ShortString<3> kStampTag = {3, {kTagChar, kTagChar, kTagChar}};
constexpr ShortString<3> kWindowStart = {3, {'1', '2', '3'}};

// A dot follows every 201st byte read.
constexpr uint32_t kBytesPerDot = 201;

// The largest position that the 32-bit StampPos can record: a tag must end
// at or before it, so the scan reads no byte at this offset or beyond.
constexpr uint32_t kLastStampPos = 0xFFFFFFFFu;

// How many '*' the window ends with: the part of a tag that a chunk may
// complete.
uint32_t TrailingTagChars() {
  uint32_t n = 0;
  while (n < TagWindow.Length && TagWindow.Chars[TagWindow.Length - 1 - n] == kTagChar) ++n;
  return n;
}

// The number of bytes of `data` up to and including the one that completes
// the tag, given `stars` tag characters read just before it; `length` when
// the chunk completes none. Two ways to the same answer follow; see
// BytesThroughTag for which one a build uses.

// Hunts for one '*' after the other with memchr, which a machine without
// vector compares does with its own string instructions and restarts cheaply.
uint32_t BytesThroughTagByStars(const uint8_t* data, uint32_t length, uint32_t stars) {
  uint32_t i = 0;
  while (i < length) {
    if (stars == 0) {
      // Skip to the next '*': the one place a tag can start.
      const void* next = __builtin_memchr(data + i, kTagChar, length - i);
      if (next == nullptr) return length;
      i = static_cast<uint32_t>(static_cast<const uint8_t*>(next) - data);
    }
    stars = data[i] == kTagChar ? stars + 1 : 0;
    ++i;
    if (stars == kStampTag.Length) return i;
  }
  return length;
}

// A block of the block scan: 256 bytes, looked at as vectors of eight 16-bit
// lanes, each lane two neighbouring bytes at an even distance from the start
// of the block.
constexpr uint32_t kBlockSize = 256;
typedef uint16_t Lanes __attribute__((vector_size(16)));
typedef uint64_t LaneHalves __attribute__((vector_size(16)));
constexpr uint16_t kStarPair = kTagChar * 0x0101u;  // the same in either byte order

// Whether some lane of the block at `block` holds "**". Every tag that lies
// wholly inside a block covers such a lane: a tag at an even distance from
// the start covers the lane of its first two bytes, one at an odd distance
// the lane of its last two.
bool HoldsStarPair(const uint8_t* block) {
  const Lanes pair = {kStarPair, kStarPair, kStarPair, kStarPair,
                      kStarPair, kStarPair, kStarPair, kStarPair};
  // Four independent rows, so that each compare waits on no other.
  Lanes found[4] = {};
  for (uint32_t k = 0; k < kBlockSize; k += sizeof found) {
    for (uint32_t row = 0; row < 4; ++row) {
      Lanes lanes;
      __builtin_memcpy(&lanes, block + k + row * sizeof lanes, sizeof lanes);
      found[row] |= lanes == pair;
    }
  }
  const Lanes all = found[0] | found[1] | found[2] | found[3];
  LaneHalves halves;
  __builtin_memcpy(&halves, &all, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Skips whole blocks without "**" in a lane, and goes byte by byte only
// through a block that holds one, through a block that the stars carried
// into it may complete at its first byte, and through the short end of the
// chunk. In a typical program a '*' comes every 256 bytes, too often to hunt
// for one at a time, while two neighbouring ones come every 64 KiB.
uint32_t BytesThroughTagByBlocks(const uint8_t* data, uint32_t length, uint32_t stars) {
  uint32_t i = 0;
  if (stars == 0) {
    // Up to the first '*' memchr is faster than the blocks, which tells
    // where '*' is rare; the blocks start at the 16-byte boundary before it,
    // so that their loads stay as aligned as the buffer.
    const void* first = __builtin_memchr(data, kTagChar, length);
    if (first == nullptr) return length;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(first) - data) & ~uint32_t{15};
  }
  while (i < length) {
    // Two stars carried in and a '*' first complete a tag that no lane of
    // the block shows; after a skipped block at most one star is carried.
    if (stars < 2 || data[i] != kTagChar) {
      const uint32_t start = i;
      while (length - i >= kBlockSize && !HoldsStarPair(data + i)) i += kBlockSize;
      // A skipped block ends in at most one '*': two would fill its last lane.
      if (i != start) stars = data[i - 1] == kTagChar ? 1 : 0;
    }
    const uint32_t end = length - i >= kBlockSize ? i + kBlockSize : length;
    for (; i < end; ++i) {
      stars = data[i] == kTagChar ? stars + 1 : 0;
      if (stars == kStampTag.Length) return i + 1;
    }
  }
  return length;
}

// The block scan where the machine compares vectors natively, as every
// 64-bit one does (SSE2 on x86-64, Advanced SIMD on AArch64); on 16- and
// 32-bit machines the compiler would spell the vectors out lane by lane and
// memchr is the faster of the two.
constexpr bool kScanByBlocks = sizeof(void*) >= 8;

uint32_t BytesThroughTag(const uint8_t* data, uint32_t length, uint32_t stars) {
  return kScanByBlocks ? BytesThroughTagByBlocks(data, length, stars)
                       : BytesThroughTagByStars(data, length, stars);
}

// The last three of the bytes just read go into the window, as if each byte
// had been shifted in on its own.
void ShiftIntoWindow(const uint8_t* data, uint32_t count) {
  for (uint32_t i = count > 3 ? count - 3 : 0; i < count; ++i) {
    TagWindow.Chars[0] = TagWindow.Chars[1];
    TagWindow.Chars[1] = TagWindow.Chars[2];
    TagWindow.Chars[2] = data[i];
  }
}

// Counts `count` bytes read towards the progress dots and writes the dots
// they complete as one screen write.
void CountProgress(uint32_t count) {
  uint32_t dots = count / kBytesPerDot;
  uint32_t rest = count % kBytesPerDot + static_cast<uint32_t>(ProgressCount);
  if (rest >= kBytesPerDot) {
    ++dots;
    rest -= kBytesPerDot;
  }
  ProgressCount = static_cast<int16_t>(rest);
  if (dots != 0) ScreenWriteRepeat('.', dots);
}

// Scans TargetFile from offset 0 for the first tag. True with `tagEnd` the
// offset right behind it; false when the end of the file came first.
//
// The file is read a chunk at a time, but the outcome is that of reading it
// byte by byte: the byte that completes the tag ends the scan, the dots are
// those of every byte up to it, and the end of the file is asked for only
// where a byte-by-byte scan would find it.
bool FindStampTag(uint32_t* tagEnd) {
  TagWindow = kWindowStart;
  ProgressCount = 0;
  Check(SeekFile(TargetFile, 0), At::SeekTargetStart);

  uint32_t offset = 0;
  for (;;) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    Check(ReadChunk(TargetFile, &data, &length), At::ReadTarget);

    bool lastChunk = false;
    if (length >= kLastStampPos - offset) {
      length = kLastStampPos - offset;
      lastChunk = true;
    }
    const uint32_t used = BytesThroughTag(data, length, TrailingTagChars());
    CountProgress(used);
    ShiftIntoWindow(data, used);
    offset += used;

    if (TextEquals(TagWindow, kStampTag)) {
      *tagEnd = offset;
      return true;
    }
    if (lastChunk) return false;
    bool atEnd = false;
    Check(FileAtEnd(TargetFile, &atEnd), At::TargetAtEnd);
    if (atEnd) return false;
  }
}

}  // namespace

void RelocateStamp() {
  ScreenClear();
  WriteLineEnd();
  WriteText("Upgrading from version 1.1 to version 1.11...");

  ShortString<255> stampText{};
  StoreText(stampText, StampTextChars(), StampTextLength());
  const ShortString<255> plain = Unscramble(stampText);
  // Only the length and the characters taken are stored: a shorter text
  // leaves the rest of the 7 bytes read at the old position in place.
  StoreText(Stamp, plain.Chars, plain.Length);

  uint32_t tagEnd = 0;
  if (!FindStampTag(&tagEnd)) {
    WriteLine("QV.EXE is corrupt!");
    Check(CloseFile(TargetFile), At::CloseTargetCorrupt);
    EndRun(0);
  }

  // The stamp goes into the target before the record goes into the setup
  // file: a run cut short between the two is completed by the next one,
  // which finds the old position stale and the same first tag.
  SetStampPos(static_cast<int32_t>(tagEnd));
  Check(SeekFile(TargetFile, tagEnd), At::SeekNewStamp);
  Check(WriteRecords(TargetFile, Stamp.Chars, kStampLength), At::WriteStamp);
  Check(ReopenSetupFile(), At::ReopenSetupFile);
  Check(WriteSetupRecord(), At::WriteSetupRecord);
  Check(CloseSetupFile(), At::CloseSetupAfter);
  Check(CloseFile(TargetFile), At::CloseTarget);

  WriteLineEnd();
  WriteLine("Done.");
  EndRun(0);
}

// The bytes of a setup record as the installer writes them: the one builder
// of records for the tests, the benchmark's target maker and the sample
// generator. Standard library only, so that a tool built on its own can
// include it.
#ifndef QVUPGRADE_TESTS_HARNESS_SETUP_RECORD_BYTES_H
#define QVUPGRADE_TESTS_HARNESS_SETUP_RECORD_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// The layout of the record: StampPos, 32 bits least significant byte first,
// at 124; StampText, a length byte and the scrambled characters, at 194.
namespace record {
constexpr size_t kSize = 385;
constexpr size_t kStampPosOffset = 124;
constexpr size_t kStampTextOffset = 194;
constexpr size_t kStampTextRoom = kSize - kStampTextOffset - 1;
}  // namespace record

// The stamp the program compares with, as plain text, and its length.
constexpr char kReferenceStamp[] = "QV 1.11";
constexpr size_t kStampLength = 7;

// The installer stores each character c of the stamp text as A5h - c.
inline uint8_t Scrambled(char plain) {
  return static_cast<uint8_t>(0xA5 - static_cast<uint8_t>(plain));
}

// The case table's record filler: byte i is i * 37 + 11, recognisable in a
// failure message and different at every field; a setup file longer than
// one record continues the pattern.
inline Bytes TableFiller(size_t size = record::kSize) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

// Stores `stampPos` as StampPos; the record is at least record::kSize bytes.
inline void PutStampPos(Bytes& bytes, uint32_t stampPos) {
  for (size_t b = 0; b < 4; ++b) {
    bytes[record::kStampPosOffset + b] = static_cast<uint8_t>(stampPos >> (8 * b));
  }
}

// The StampPos that `bytes` records; 0 where they are shorter than the
// field's end.
inline uint32_t StampPosOf(const Bytes& bytes) {
  if (bytes.size() < record::kStampPosOffset + 4) return 0;
  uint32_t value = 0;
  for (size_t b = 0; b < 4; ++b) {
    value |= static_cast<uint32_t>(bytes[record::kStampPosOffset + b]) << (8 * b);
  }
  return value;
}

// Stores `plain` as StampText, scrambled, with its length byte; characters
// beyond the room the record has are left out. Bytes behind the text keep
// what they held.
inline void PutStampText(Bytes& bytes, const std::string& plain) {
  using record::kStampTextOffset;
  const size_t kept = plain.size() < record::kStampTextRoom ? plain.size() : record::kStampTextRoom;
  bytes[kStampTextOffset] = static_cast<uint8_t>(kept);
  for (size_t i = 0; i < kept; ++i) bytes[kStampTextOffset + 1 + i] = Scrambled(plain[i]);
}

// A record: `filler` (record::kSize bytes) with the two fields on it.
inline Bytes MakeSetupRecord(int32_t stampPos, const std::string& plainText,
                             Bytes filler = TableFiller()) {
  PutStampPos(filler, static_cast<uint32_t>(stampPos));
  PutStampText(filler, plainText);
  return filler;
}

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_SETUP_RECORD_BYTES_H

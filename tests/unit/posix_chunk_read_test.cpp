// The hosted backend's reading by chunks, where the end-of-file query behind
// a full chunk reads the next one ahead: the bytes handed out, the answer at
// the end, a file that grows or is cut short between chunks, and every other
// operation after a read ahead, which must find the position where the last
// chunk handed out left it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/platform.h"
#include "../harness/case_table.h"
#include "../harness/process.h"

namespace {

using qvtest::Bytes;

constexpr size_t kChunk = 1 << 20;  // the backend's read buffer

// A byte that tells its offset apart from its neighbours' and from offsets
// a chunk away.
uint8_t At(size_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 251); }

Bytes Pattern(size_t from, size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = At(from + i);
  return bytes;
}

class ChunkRead : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    for (FileVar* file : {&a_, &b_}) {
      if (file->IsOpen) CloseFile(*file);
    }
    ASSERT_EQ(chdir(saved_), 0);
  }

  static void Open(FileVar& file, const char* name, size_t size) {
    qvtest::WriteFileBytes(name, Pattern(0, size));
    AssignFile(file, name, strlen(name));
    ASSERT_EQ(OpenFile(file, 1), kIoOk);
  }

  // The next chunk, which must be there.
  static Bytes Chunk(FileVar& file) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ReadChunk(file, &data, &length), kIoOk);
    return data == nullptr ? Bytes{} : Bytes(data, data + length);
  }

  static bool AtEnd(FileVar& file) {
    bool atEnd = false;
    EXPECT_EQ(FileAtEnd(file, &atEnd), kIoOk);
    return atEnd;
  }

  static void Resize(const char* name, off_t size) { ASSERT_EQ(truncate(name, size), 0); }

  static void Append(const char* name, const Bytes& bytes) {
    const int fd = open(name, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  qvtest::TempDir dir_;
  char saved_[4096];
  FileVar a_{};
  FileVar b_{};
};

// Chunk after chunk up to the end, as the scan reads: every byte once, in
// order, and the end where the file ends, on either side of a chunk's edge.
TEST_F(ChunkRead, EveryByteOnceAndTheEndWhereTheFileEnds) {
  const size_t sizes[] = {1, 1000, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 2 * kChunk + 7};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Open(a_, "target.bin", size);
    Bytes read;
    size_t chunks = 0;
    do {
      const Bytes chunk = Chunk(a_);
      ASSERT_FALSE(chunk.empty());
      read.insert(read.end(), chunk.begin(), chunk.end());
      ++chunks;
    } while (!AtEnd(a_));
    EXPECT_EQ(qvtest::FirstDifference(Pattern(0, size), read), "");
    EXPECT_EQ(chunks, (size + kChunk - 1) / kChunk);
    EXPECT_TRUE(AtEnd(a_)) << "asked again";
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ReadChunk(a_, &data, &length), kIoReadShort) << "nothing is left to read";
    ASSERT_EQ(CloseFile(a_), kIoOk);
  }
}

// The answer is the file's size at the query, not at the last chunk.
TEST_F(ChunkRead, AFileThatGrowsOrIsCutShortBetweenChunks) {
  struct Row {
    const char* name;
    size_t size;     // the file as opened
    off_t cutTo;     // after the first chunk: the file is cut to this; -1: not cut
    size_t grownBy;  // after the first chunk: bytes appended
  } rows[] = {
      {"grows behind a file of one chunk", kChunk, -1, 5},
      {"grows behind a longer file", kChunk + 10, -1, 500},
      {"cut to the first chunk", 2 * kChunk, kChunk, 0},
      {"cut into the first chunk", 2 * kChunk, kChunk / 2, 0},
      {"cut into the second chunk", 2 * kChunk, kChunk + 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Open(a_, "target.bin", row.size);
    ASSERT_EQ(Chunk(a_).size(), kChunk);
    if (row.cutTo >= 0) Resize("target.bin", row.cutTo);
    if (row.grownBy != 0) Append("target.bin", Pattern(row.size, row.grownBy));
    const size_t left =
        row.cutTo >= 0
            ? (row.cutTo > static_cast<off_t>(kChunk) ? static_cast<size_t>(row.cutTo) - kChunk : 0)
            : row.size - kChunk + row.grownBy;
    if (left == 0) {
      EXPECT_TRUE(AtEnd(a_));
    } else {
      ASSERT_FALSE(AtEnd(a_));
      EXPECT_EQ(qvtest::FirstDifference(Pattern(kChunk, left), Chunk(a_)), "");
      EXPECT_TRUE(AtEnd(a_));
    }
    ASSERT_EQ(CloseFile(a_), kIoOk);
  }
}

// After a query that read ahead, the other operations work at the position
// behind the last chunk handed out; a second query and a close lose nothing.
TEST_F(ChunkRead, OperationsAfterAReadAheadStartBehindTheLastChunk) {
  const size_t size = 2 * kChunk + 100;
  Open(a_, "target.bin", size);
  ASSERT_EQ(Chunk(a_).size(), kChunk);
  ASSERT_FALSE(AtEnd(a_));
  ASSERT_FALSE(AtEnd(a_)) << "asked twice";
  uint8_t record[16];
  ASSERT_EQ(ReadRecords(a_, record, sizeof record), kIoOk);
  EXPECT_EQ(qvtest::FirstDifference(Pattern(kChunk, sizeof record), Bytes(record, record + 16)),
            "");
  EXPECT_EQ(qvtest::FirstDifference(Pattern(kChunk + 16, kChunk), Chunk(a_)), "");

  // A write after a read ahead: at the offset of the second chunk's end.
  ASSERT_FALSE(AtEnd(a_));
  const uint8_t stamp[7] = {'Q', 'V', ' ', '1', '.', '1', '1'};
  ASSERT_EQ(WriteRecords(a_, stamp, sizeof stamp), kIoOk);
  Bytes expected = Pattern(0, size);
  memcpy(expected.data() + 2 * kChunk + 16, stamp, sizeof stamp);
  EXPECT_EQ(qvtest::FirstDifference(expected, qvtest::ReadFileBytes("target.bin")), "");

  // A seek after a read ahead: the next chunk starts where it says.
  ASSERT_EQ(SeekFile(a_, 0), kIoOk);
  ASSERT_EQ(Chunk(a_).size(), kChunk);
  ASSERT_FALSE(AtEnd(a_));
  ASSERT_EQ(SeekFile(a_, 5), kIoOk);
  EXPECT_EQ(qvtest::FirstDifference(Bytes(expected.begin() + 5, expected.begin() + 5 + kChunk),
                                    Chunk(a_)),
            "");

  // A sync after a read ahead: the next chunk is still the one behind the
  // last chunk handed out.
  ASSERT_FALSE(AtEnd(a_));
  ASSERT_EQ(CommitFile(a_), kIoOk);
  EXPECT_EQ(qvtest::FirstDifference(
                Bytes(expected.begin() + 5 + kChunk, expected.begin() + 5 + 2 * kChunk), Chunk(a_)),
            "");

  // A close after a read ahead, and a fresh start on the same name.
  ASSERT_FALSE(AtEnd(a_));
  ASSERT_EQ(CloseFile(a_), kIoOk);
  ASSERT_EQ(OpenFile(a_, 1), kIoOk);
  EXPECT_EQ(qvtest::FirstDifference(Bytes(expected.begin(), expected.begin() + kChunk), Chunk(a_)),
            "");
}

// The buffer serves one file at a time: a chunk of another file in between
// leaves the first one's next chunk to be read again, at its place.
TEST_F(ChunkRead, AnotherFileInBetweenTakesNothingFromTheFirst) {
  Open(a_, "first.bin", 2 * kChunk);
  qvtest::WriteFileBytes("second.bin", Bytes(300, 0xA5));
  AssignFile(b_, "second.bin", 10);
  ASSERT_EQ(OpenFile(b_, 1), kIoOk);
  ASSERT_EQ(Chunk(a_).size(), kChunk);
  ASSERT_FALSE(AtEnd(a_));
  EXPECT_EQ(Chunk(b_), Bytes(300, 0xA5));
  EXPECT_EQ(qvtest::FirstDifference(Pattern(kChunk, kChunk), Chunk(a_)), "");
  EXPECT_TRUE(AtEnd(a_));
}

}  // namespace

// The memory backend's own rules, which the sweeps rely on: DOS file
// semantics, the countdown of faults, chunk sizes.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <string.h>

#include <algorithm>

#include "../../platform/memory/memory_platform.h"

namespace {

using memory::Bytes;

memory::Directory Dir() {
  memory::Directory d;
  memory::Put(d, memory::File{"Data.Bin", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, false});
  memory::Put(d, memory::File{"ro.bin", Bytes{1}, true, false});
  memory::Put(d, memory::File{"sub", Bytes{}, false, true});
  return d;
}

FileVar Named(const char* name) {
  FileVar f{};
  AssignFile(f, name, strlen(name));
  return f;
}

TEST(MemoryBackend, FilesBehaveAsDosFilesOpenedForReadingAndWriting) {
  memory::Reset(Dir(), memory::Config{});
  FileVar missing = Named("none.bin"), ro = Named("RO.BIN"), sub = Named("sub");
  EXPECT_EQ(OpenFile(missing, 1), kIoFileNotFound);
  EXPECT_FALSE(missing.IsOpen);
  EXPECT_EQ(OpenFile(ro, 1), kIoAccessDenied);
  EXPECT_EQ(OpenFile(sub, 1), kIoAccessDenied);
  EXPECT_EQ(EraseFile(ro), kIoAccessDenied);
  EXPECT_EQ(EraseFile(missing), kIoFileNotFound);
  uint8_t buffer[8] = {};
  EXPECT_EQ(ReadRecords(missing, buffer, 1), kIoFileNotOpen);
  EXPECT_EQ(CloseFile(missing), kIoFileNotOpen);

  FileVar f = Named("data.bin");  // matched without regard to case
  ASSERT_EQ(OpenFile(f, 4), kIoOk);
  EXPECT_EQ(ReadRecords(f, buffer, 2), kIoOk);  // bytes 0-7
  EXPECT_EQ(buffer[7], 8);
  EXPECT_EQ(ReadRecords(f, buffer, 1), kIoReadShort);  // 2 of 4 bytes left
  bool atEnd = false;
  EXPECT_EQ(FileAtEnd(f, &atEnd), kIoOk);
  EXPECT_TRUE(atEnd);
  EXPECT_EQ(SeekFile(f, 100), kIoOk);  // past the end: no error
  EXPECT_EQ(SeekFile(f, 2), kIoOk);    // record 2: byte 8
  const uint8_t put[4] = {0xA, 0xB, 0xC, 0xD};
  EXPECT_EQ(WriteRecords(f, put, 1), kIoOk);  // over bytes 8-9 and on past the end
  EXPECT_EQ(EraseFile(f), kIoAccessDenied);   // open: a sharing violation
  EXPECT_EQ(CloseFile(f), kIoOk);
  EXPECT_EQ(CloseFile(f), kIoFileNotOpen);
  const memory::Outcome& o = memory::Result();
  EXPECT_EQ(o.fileOps, 17u);
  EXPECT_EQ(memory::CurrentFiles().at("data.bin").bytes,
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xA, 0xB, 0xC, 0xD}));
  EXPECT_EQ(memory::CurrentFiles().at("data.bin").name, "Data.Bin");
  EXPECT_FALSE(o.faultMet);
}

TEST(MemoryBackend, ChunksAreAtMostTheSizeSetAndEndWithTheFile) {
  for (uint32_t size : {1u, 3u, 4u, 64u}) {
    memory::Config c;
    c.chunkSize = size;
    memory::Reset(Dir(), c);
    FileVar f = Named("data.bin");
    ASSERT_EQ(OpenFile(f, 1), kIoOk);
    Bytes all;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    while (ReadChunk(f, &data, &length) == kIoOk) {
      EXPECT_LE(length, size);
      EXPECT_GE(length, 1u);
      all.insert(all.end(), data, data + length);
    }
    EXPECT_EQ(all, Dir().at("data.bin").bytes) << "chunks of " << size;
  }
}

TEST(MemoryBackend, FaultsFailTheNthOperationOnceOrFromThenOn) {
  struct Row {
    uint32_t failAt;
    bool fromThenOn;
    IoResult code;
    std::vector<IoResult> results;  // open, read, seek, write, close
    size_t sizeAfter;
  } rows[] = {
      {0, false, 0, {0, 0, 0, 0, 0}, 12},
      {1, false, 3, {3, 103, 103, 103, 103}, 10},  // the open failed: not open after it
      {2, false, 161, {0, 161, 0, 0, 0}, 12},
      {4, false, 101, {0, 0, 0, 101, 0}, 10},  // half of 4 bytes at 8: no growth
      {2, true, 152, {0, 152, 152, 152, 152}, 10},
      {5, true, 160, {0, 0, 0, 0, 160}, 12},
  };
  for (const Row& r : rows) {
    memory::Config c;
    c.failAt = r.failAt;
    c.failCode = r.code;
    c.failFromThenOn = r.fromThenOn;
    memory::Reset(Dir(), c);
    FileVar f = Named("data.bin");
    uint8_t buffer[4];
    const uint8_t put[4] = {0xA, 0xB, 0xC, 0xD};
    std::vector<IoResult> got;
    got.push_back(OpenFile(f, 1));
    got.push_back(ReadRecords(f, buffer, 4));
    got.push_back(SeekFile(f, 8));
    got.push_back(WriteRecords(f, put, 4));
    got.push_back(CloseFile(f));
    EXPECT_EQ(got, r.results) << "fail at " << r.failAt;
    EXPECT_FALSE(f.IsOpen);
    EXPECT_EQ(memory::CurrentFiles().at("data.bin").bytes.size(), r.sizeAfter)
        << "fail at " << r.failAt;
    EXPECT_EQ(memory::Result().faultMet, r.failAt != 0);
  }
}

TEST(MemoryDisk, WritesAreVolatileUntilCommittedAndErasuresDurableAtOnce) {
  memory::Directory d = Dir();
  memory::Put(d, memory::File{"big.bin", Bytes(1000, 'x'), false, false});
  memory::Put(d, memory::File{"gone.bin", Bytes(10, 'g'), false, false});
  memory::Config c;
  c.failAt = 6;  // the first commit of big.bin fails
  c.failCode = 160;
  memory::Reset(d, c);
  FileVar big = Named("big.bin"), gone = Named("gone.bin");
  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(OpenFile(big, 1), kIoOk);
  ASSERT_EQ(SeekFile(big, 510), kIoOk);
  ASSERT_EQ(WriteRecords(big, four, 4), kIoOk);  // bytes 510-513: across a sector boundary
  ASSERT_EQ(SeekFile(big, 1022), kIoOk);
  ASSERT_EQ(WriteRecords(big, four, 2), kIoOk);  // past the end: the file grows to 1024
  EXPECT_EQ(CommitFile(big), 160);

  // Three volatile parts: two sectors of the first write, one of the second.
  const memory::Disk& disk = memory::CurrentDisk();
  ASSERT_EQ(disk.pending.size(), 3u);
  EXPECT_EQ(disk.pending[0], (memory::VolatileWrite{"big.bin", 510, Bytes{1, 2}, 1}));
  EXPECT_EQ(disk.pending[1], (memory::VolatileWrite{"big.bin", 512, Bytes{3, 4}, 1}));
  EXPECT_EQ(disk.pending[2], (memory::VolatileWrite{"big.bin", 1022, Bytes{1, 2}, 2}));
  EXPECT_EQ(disk.files.at("big.bin").bytes, Bytes(1000, 'x'));
  struct Row {
    uint64_t kept;
    Bytes around510;  // bytes 508 to 515 after the cut
    size_t size;
  } rows[] = {
      {0, {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, 1000},
      {1, {'x', 'x', 1, 2, 'x', 'x', 'x', 'x'}, 1000},  // torn: the first sector only
      {2, {'x', 'x', 'x', 'x', 3, 4, 'x', 'x'}, 1000},  // torn: the second sector only
      {3, {'x', 'x', 1, 2, 3, 4, 'x', 'x'}, 1000},
      {4, {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, 1024},  // the grown end alone
  };
  for (const Row& r : rows) {
    const Bytes after = memory::AfterPowerCut(disk, r.kept).at("big.bin").bytes;
    ASSERT_EQ(after.size(), r.size) << "kept " << r.kept;
    EXPECT_EQ(Bytes(after.begin() + 508, after.begin() + 516), r.around510) << "kept " << r.kept;
    if (r.size == 1024) {
      EXPECT_EQ(after[1000], 0);  // the gap the lost writes leave reads as zeros
      EXPECT_EQ(after[1023], 2);
    }
  }

  EXPECT_EQ(CommitFile(big), kIoOk);
  EXPECT_TRUE(memory::CurrentDisk().pending.empty());
  EXPECT_EQ(memory::CurrentDisk().files.at("big.bin"), memory::CurrentFiles().at("big.bin"));

  // A write to a file that is then erased: the erasure is on the disk at
  // once and takes the volatile write along.
  ASSERT_EQ(OpenFile(gone, 1), kIoOk);
  ASSERT_EQ(WriteRecords(gone, four, 4), kIoOk);
  ASSERT_EQ(memory::CurrentDisk().pending.size(), 1u);
  ASSERT_EQ(CloseFile(gone), kIoOk);
  ASSERT_EQ(EraseFile(gone), kIoOk);
  EXPECT_TRUE(memory::CurrentDisk().pending.empty());
  EXPECT_EQ(memory::AfterPowerCut(memory::CurrentDisk(), 0).count("gone.bin"), 0u);
  EXPECT_EQ(CommitFile(gone), kIoFileNotOpen);
}

TEST(MemoryDisk, AFileCopiedInWithoutASyncIsVolatileAsAWhole) {
  memory::Directory old = Dir(), copied = Dir();
  memory::Put(old, memory::File{"qv.exe", Bytes(600, 'o'), false, false});
  memory::Put(copied, memory::File{"qv.exe", Bytes(600, 'n'), false, false});
  memory::Put(copied, memory::File{"new.bin", Bytes{7}, false, false});
  const memory::Disk disk = memory::WrittenOver(old, copied);
  // new.bin in one sector, qv.exe in two (in the directory's order); the
  // unchanged files in none.
  ASSERT_EQ(disk.pending.size(), 3u);
  EXPECT_EQ(disk.pending[2].offset, 512u);
  EXPECT_EQ(memory::AfterPowerCut(disk, 7), copied);
  const memory::Directory none = memory::AfterPowerCut(disk, 0);
  EXPECT_EQ(none.at("qv.exe").bytes, Bytes(600, 'o'));
  EXPECT_TRUE(none.at("new.bin").bytes.empty());  // created on the disk, its data not
  Bytes torn(600, 'o');
  std::fill(torn.begin() + 512, torn.end(), 'n');
  EXPECT_EQ(memory::AfterPowerCut(disk, 4).at("qv.exe").bytes, torn);

  // A run on it: what it commits reaches the disk, whoever wrote it.
  memory::Config c;
  c.diskGiven = true;
  c.disk = disk;
  memory::Reset(copied, c);
  FileVar qv = Named("qv.exe");
  ASSERT_EQ(OpenFile(qv, 1), kIoOk);
  ASSERT_EQ(CommitFile(qv), kIoOk);
  ASSERT_EQ(memory::CurrentDisk().pending.size(), 1u);  // new.bin's write is still volatile
  EXPECT_EQ(memory::AfterPowerCut(memory::CurrentDisk(), 0).at("qv.exe").bytes, Bytes(600, 'n'));
}

// Another process between two operations: what the file variable's open
// file, its name and the erasure then find.
TEST(MemoryChanges, TheOpenFileStaysItsOwnAndTheLooksSeeTheName) {
  using memory::Change;
  struct Row {
    Change kind;
    IoResult check;  // CheckSameFile right after the change
    Bytes read;      // the first 4 bytes read from the open file then
    IoResult erase;  // the erasure after the close
    Bytes named;     // what the name leads to at the end (empty: nothing)
  } rows[] = {
      // The same file, its change time moved: no longer as the run saw it,
      // also after the run's own write into it.
      {Change::Rewrite, kIoFileChanged, {9, 9, 9, 9}, kIoFileChanged, {9, 9, 9, 9, 0x77}},
      // Within the clock's resolution: only the bytes tell.
      {Change::RewriteSameTimes, kIoOk, {9, 9, 9, 9}, kIoOk, {}},
      {Change::RenameOver, kIoFileChanged, {1, 2, 3, 4}, kIoFileChanged, {9, 9, 9, 9}},
      {Change::Remove, kIoFileChanged, {1, 2, 3, 4}, kIoFileNotFound, {}},
      {Change::LinkOther, kIoFileChanged, {1, 2, 3, 4}, kIoFileChanged, {1}},
      {Change::PlantLink, kIoFileChanged, {1, 2, 3, 4}, kIoFileChanged, {9, 9, 9, 9}},
      // The open took the spelling it found, "Data.Bin": another user's
      // "data.bin" beside it changes nothing for this file variable.
      {Change::PlantCase, kIoOk, {1, 2, 3, 4}, kIoOk, {9, 9, 9, 9}},
  };
  for (const Row& r : rows) {
    memory::Config c;
    // A rewrite within the clock's resolution keeps the size.
    const Bytes bytes = r.kind == Change::RewriteSameTimes ? Bytes(10, 9) : Bytes{9, 9, 9, 9};
    c.changes = {memory::OutsideChange{2, r.kind, "data.bin", "ro.bin", bytes}};
    memory::Reset(Dir(), c);
    FileVar f = Named("data.bin");
    ASSERT_EQ(OpenFile(f, 1), kIoOk);  // operation 1; the change lands before 2
    EXPECT_EQ(CheckSameFile(f), r.check) << memory::ChangeName(r.kind);
    uint8_t buffer[4] = {};
    ASSERT_EQ(SeekFile(f, 0), kIoOk);
    ASSERT_EQ(ReadRecords(f, buffer, 4), kIoOk);
    EXPECT_EQ(Bytes(buffer, buffer + 4), r.read) << memory::ChangeName(r.kind);
    // A write goes into the open file, never into what the name now names.
    const uint8_t put[1] = {0x77};
    ASSERT_EQ(WriteRecords(f, put, 1), kIoOk);
    ASSERT_EQ(CloseFile(f), kIoOk);
    EXPECT_EQ(EraseFile(f), r.erase) << memory::ChangeName(r.kind);
    const memory::File* named = memory::Lookup(memory::CurrentFiles(), "data.bin");
    Bytes now = named == nullptr ? Bytes{} : named->bytes;
    if (r.kind == Change::LinkOther) {
      EXPECT_EQ(now, r.named);
      EXPECT_EQ(memory::CurrentFiles().at("ro.bin").bytes, Bytes{1});
    } else if (r.kind == Change::PlantCase) {
      // The original is erased; the planted entry stays, untouched.
      ASSERT_NE(named, nullptr);
      EXPECT_EQ(named->name, "data.bin");
      EXPECT_EQ(now, r.named);
    } else {
      EXPECT_EQ(now, r.named) << memory::ChangeName(r.kind);
    }
    EXPECT_EQ(memory::Result().changesMade, 1u);
  }
}

TEST(MemoryChanges, OneFileUnderTwoNamesIsOneFile) {
  memory::Directory d = Dir();
  d.at("data.bin").identity = 1;
  // A link of the user's: a second name of a file that is not a link would
  // be refused at the first open.
  memory::File link = d.at("data.bin");
  link.name = "link.bin";
  link.link = true;
  memory::Put(d, link);
  memory::Reset(d, memory::Config{});
  FileVar a = Named("data.bin"), b = Named("LINK.BIN"), other = Named("ro.bin");
  ASSERT_EQ(OpenFile(a, 1), kIoOk);
  ASSERT_EQ(OpenFile(b, 1), kIoOk);
  EXPECT_EQ(OpenFile(other, 1), kIoAccessDenied);
  EXPECT_TRUE(SameFile(a, b));
  EXPECT_FALSE(SameFile(a, other));  // never opened: no identity found
  EXPECT_STREQ(b.Name, "link.bin");  // the spelling found
  const uint8_t put[2] = {0x55, 0x66};
  ASSERT_EQ(WriteRecords(a, put, 2), kIoOk);
  EXPECT_EQ(memory::CurrentFiles().at("link.bin").bytes[1], 0x66);
  ASSERT_EQ(CloseFile(a), kIoOk);
  EXPECT_EQ(EraseFile(a), kIoAccessDenied);  // b holds the file open
  ASSERT_EQ(CloseFile(b), kIoOk);
  EXPECT_EQ(EraseFile(a), kIoOk);
  // One name left: reported as a file of its own.
  EXPECT_EQ(memory::Normalized(memory::CurrentFiles()).at("link.bin").identity, 0u);
}

jmp_buf BackFromTheRun;
void JumpBack() { longjmp(BackFromTheRun, 1); }

TEST(MemoryChanges, AnotherUsersEntryIsNotTrustedAtTheFirstOpenAndChangedAtAReopen) {
  struct Row {
    const char* what;
    memory::Change kind;
    bool reopen;       // the entry appears between the first open and a second one
    IoResult first;    // the first open
    IoResult open;     // the second open, where the first one took the file
    Distrust problem;  // where the first open does not trust the entry: what it reports,
    const char* path;  // under the spelling it found
  } rows[] = {
      // The link takes the place of "Data.Bin", in its spelling.
      {"a link planted", memory::Change::PlantLink, false, kIoNotTrusted, 0, Distrust::ForeignLink,
       "Data.Bin"},
      // "data.bin" is now the exact spelling, and another user's.
      {"an entry of another case", memory::Change::PlantCase, false, kIoNotTrusted, 0,
       Distrust::ForeignOwner, "data.bin"},
      {"a link planted before the reopen",
       memory::Change::PlantLink,
       true,
       kIoOk,
       kIoFileChanged,
       {},
       ""},
      // The file variable holds the spelling found: the exact one wins.
      {"an entry of another case before the reopen",
       memory::Change::PlantCase,
       true,
       kIoOk,
       kIoOk,
       {},
       ""},
  };
  for (const Row& r : rows) {
    memory::Config c;
    c.changes = {memory::OutsideChange{r.reopen ? 3u : 1u, r.kind, "data.bin", "", Bytes{6}}};
    memory::Reset(Dir(), c);
    FileVar f = Named("data.bin");
    ASSERT_EQ(OpenFile(f, 1), r.first) << r.what;
    const memory::Outcome& o = memory::Result();
    // The backend only says what it found; the core refuses the run.
    EXPECT_EQ(o.end, memory::End::NotEnded) << r.what;
    EXPECT_TRUE(o.standardError.empty()) << r.what;
    if (r.first != kIoOk) {
      EXPECT_FALSE(f.IsOpen) << r.what;
      EXPECT_EQ(LastTrustProblem().Kind, r.problem) << r.what;
      EXPECT_STREQ(LastTrustProblem().Path, r.path) << r.what;
      continue;
    }
    ASSERT_EQ(CloseFile(f), kIoOk);
    EXPECT_EQ(OpenFile(f, 1), r.open) << r.what;
  }
}

TEST(MemoryChanges, AChangeComposesWithAFaultAndACrash) {
  // The change lands before operation 2, which then fails as injected; the
  // run stops dead after operation 3.
  memory::Config c;
  c.changes = {memory::OutsideChange{2, memory::Change::Rewrite, "data.bin", "", Bytes{9, 9}}};
  c.failAt = 2;
  c.failCode = 161;
  c.crashAfter = 3;
  memory::Reset(Dir(), c);
  memory::SetEndHook(JumpBack);
  // Kept outside the frame that the jump out of the run leaves.
  static std::vector<IoResult> got;
  static uint8_t buffer[2];
  got.clear();
  if (setjmp(BackFromTheRun) == 0) {
    FileVar f = Named("data.bin");
    got.push_back(OpenFile(f, 1));
    got.push_back(ReadRecords(f, buffer, 2));
    got.push_back(ReadRecords(f, buffer, 2));
    got.push_back(CloseFile(f));  // not reached
  }
  memory::SetEndHook(nullptr);
  const memory::Outcome& o = memory::Result();
  EXPECT_EQ(got, (std::vector<IoResult>{kIoOk, 161}));
  EXPECT_EQ(o.end, memory::End::Crash);
  EXPECT_EQ(o.changesMade, 1u);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{9, 9}));  // the third read saw the new bytes
  EXPECT_EQ(o.files.at("data.bin").bytes, (Bytes{9, 9}));
  EXPECT_EQ(o.disk.files.at("data.bin").bytes, (Bytes{9, 9}));  // the other process's sync
}

}  // namespace

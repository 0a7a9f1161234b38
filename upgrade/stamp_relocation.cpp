// The stamp relocation: the scan for the stamp tag "***", the stamp written
// behind its first occurrence and the new position stored in the setup file.
#include "../setup_record/setup_record.h"
#include "../support/support.h"
#include "../support/trust.h"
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
// the first tag, given `stars` tag characters read just before it; `length`
// when the chunk completes none.
//
// Every tag that starts inside the chunk covers a pair "**" at an even
// distance from its start: a tag at an even distance covers the pair of its
// first two bytes, one at an odd distance the pair of its last two. Such
// pairs are rare (one in 128 KiB of random bytes, where a lone '*' comes
// every 256 bytes), so the scan hunts for them with the platform's
// FindBytePair and looks at single bytes only around a pair found and at the
// first two bytes, which may complete a tag begun before the chunk.
uint32_t BytesThroughTag(const uint8_t* data, uint32_t length, uint32_t stars) {
  for (uint32_t i = 0; i < length && i < 2; ++i) {
    stars = data[i] == kTagChar ? stars + 1 : 0;
    if (stars == kStampTag.Length) return i + 1;
  }
  // The loop above settles the tags that start before the chunk; the pairs
  // passed settle those that start before `from` - 1 (`from` even). The
  // first pair at or behind `from` tells where the next tag may start.
  uint32_t from = 0;
  for (;;) {
    const uint32_t pair = from + FindBytePair(data + from, length - from, kTagChar);
    if (pair >= length) return length;
    // The tag that ends with the pair, then the one that starts with it.
    if (pair > 0 && data[pair - 1] == kTagChar) return pair + 2;
    if (length - pair > 2 && data[pair + 2] == kTagChar) return pair + 3;
    from = pair + 2;
  }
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
  // A run that shows no dots acts on a break where they would have gone.
  if (dots != 0) ScreenWriteRepeat('.', Options.Shows == RunShows::Everything ? dots : 0);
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
  if (Options.Shows != RunShows::Everything) {
    ActOnBreak();
  } else {
    ScreenClear();
    WriteLineEnd();
    WriteText("Upgrading from version 1.1 to version 1.11...");
  }

  // The 7 bytes at the old position, as read, for the check's look at a
  // relocation that would change nothing.
  uint8_t atOldPosition[kStampLength];
  for (size_t i = 0; i < kStampLength; ++i) atOldPosition[i] = Stamp.Chars[i];

  ShortString<255> stampText{};
  StoreText(stampText, StampTextChars(), StampTextLength());
  const ShortString<255> plain = Unscramble(stampText);
  // Only the length and the characters taken are stored: a shorter text
  // leaves the rest of the 7 bytes read at the old position in place.
  StoreText(Stamp, plain.Chars, plain.Length);

  uint32_t tagEnd = 0;
  if (!FindStampTag(&tagEnd)) {
    // A file still being copied in place ends where the copy has got to:
    // the scan meets that end and finds no tag. Only a file that did not
    // change while it was searched is corrupt.
    Check(CheckSameFile(TargetFile), At::TargetScannedUnchanged);
    WriteMessage("QV.EXE is corrupt!");
    Check(CloseFile(TargetFile), At::CloseTargetCorrupt);
    LeaveRun(WayOut::NoTag, 0);
  }
  if (Options.Check) {
    Check(CloseFile(TargetFile), At::CloseTarget);
    // The stamp that setup.qv's text makes is not the reference one (else
    // the run would have found it in place), and the tag ends where the
    // record already points: a run writes the bytes already there and
    // records the position already recorded, and so does every run after.
    bool changesNothing = tagEnd == static_cast<uint32_t>(StampPos());
    for (size_t i = 0; i < kStampLength; ++i) {
      if (Stamp.Chars[i] != atOldPosition[i]) changesNothing = false;
    }
    LeaveRun(changesNothing ? WayOut::StampStuck : WayOut::StampToMove, tagEnd);
  }

  // The stamp goes into the target before the record goes into the setup
  // file: a run cut short between the two is completed by the next one,
  // which finds the old position stale and the same first tag. The stamp is
  // made durable before the record is written, so that the order holds on
  // the disk across a power cut too, and the record before "Done." tells
  // the user that the upgrade is on the disk.
  //
  // Neither file is the run's own: an installer may have copied a new
  // qv.exe in or renamed one over it while the scan went on or the screen
  // stalled, or moved a new setup.qv in. So right before each write the run
  // makes sure that it writes into what it examined: the tag still stands
  // before the new position in the file still named qv.exe, that file is
  // as the scan found it (the same size and times: a new build copied in
  // place with a tag where the old one stood is not the file scanned), and
  // setup.qv is still the file read, unchanged, and still holds the record
  // as read. Otherwise nothing more is written, and the next run starts
  // from what is there.
  Check(SeekFile(TargetFile, tagEnd - kStampTag.Length), At::SeekTagFound);
  uint8_t tag[kStampTag.Length];
  Check(ReadRecords(TargetFile, tag, kStampTag.Length), At::ReadTagAgain);
  for (const uint8_t ch : tag) {
    if (ch != kTagChar) StepFailed(kIoFileChanged, At::TagStillThere);
  }
  Check(CheckSameFile(TargetFile), At::TargetStillScanned);
  Check(WriteRecords(TargetFile, Stamp.Chars, kStampLength), At::WriteStamp);
  Check(CommitFile(TargetFile), At::CommitStamp);

  Check(Trusted(ReopenSetupFile(Access::ReadWrite)), At::ReopenSetupFile);
  uint8_t record[kRecordSize];
  Check(ReadSetupRecordAgain(record), At::ReadSetupAgain);
  if (!IsRecordAsRead(record)) StepFailed(kIoFileChanged, At::SetupRecordAsRead);
  SetStampPos(static_cast<int32_t>(tagEnd));
  Check(SeekStampPos(), At::SeekStampPos);
  Check(CheckSameFile(SetupFile), At::SetupStillRead);
  Check(WriteStampPos(), At::WriteStampPos);
  Check(CommitSetupFile(), At::CommitSetupRecord);
  Check(CloseSetupFile(), At::CloseSetupAfter);
  Check(CloseFile(TargetFile), At::CloseTarget);

  // The line end ends the banner's line.
  if (Options.Shows == RunShows::Everything) WriteLineEnd();
  WriteLine("Done.");
  LeaveRun(WayOut::StampToMove, tagEnd);
}

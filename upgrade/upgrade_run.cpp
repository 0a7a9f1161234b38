// The upgrade run: the checks on both files and the decision whether the
// stamp needs relocating.
#include "../setup_record/setup_record.h"
#include "../support/support.h"
#include "../support/text.h"
#include "../support/trust.h"
#include "upgrade.h"

FileVar TargetFile;
ShortString<kStampLength> Stamp;

// "QV 1.11", scrambled with kScrambleKey.
const uint8_t kReferenceStamp[kStampLength] = {0x54, 0x4F, 0x85, 0x74, 0x77, 0x74, 0x74};

namespace {

const char kTargetFileName[] = "qv.exe";

// Whether qv.exe is there, for a check that finds no setup file: false only
// where opening it answers "file not found", as FileExists judges. It is
// not refused where it cannot be trusted: a run would not open it at all.
bool TargetFileThere() {
  FileVar probe{};
  AssignFile(probe, kTargetFileName, sizeof kTargetFileName - 1);
  const IoResult opened = OpenFile(probe, 1, Access::ReadOnly);
  if (opened == kIoFileNotFound) return false;
  if (opened == kIoOk) Check(CloseFile(probe), At::CloseProbedFile);
  return true;
}

// The steps of an erasure of setup.qv, each with its own location.
struct ErasureSteps {
  At Reopen;
  At Read;
  At AsRead;
  At Close;
  At Erase;
};

constexpr ErasureSteps kEraseNoStamp = {At::ReopenSetupNoStamp, At::ReadSetupNoStampAgain,
                                        At::SetupNoStampAsRead, At::CloseSetupNoStampAgain,
                                        At::EraseSetupNoStamp};

// The first steps of the erasure once the stamp is in place: between the
// look at the record and the erasure the run looks at qv.exe too.
void ReadSetupBeforeErasure(const ErasureSteps& at) {
  // For reading alone: nothing is written into the file, and a reader's
  // lease on it stays.
  Check(Trusted(ReopenSetupFile(Access::ReadOnly)), at.Reopen);
  uint8_t record[kRecordSize];
  Check(ReadSetupRecordAgain(record), at.Read);
  if (!IsRecordAsRead(record)) StepFailed(kIoFileChanged, at.AsRead);
}

// The decision to erase rests on the record read at the start; an installer
// may have copied a new setup.qv in place since (while a lease held the run
// at its open of qv.exe, or a sync took its time). The record is read again
// and must be the one read; the erasure itself removes the name only while
// it leads to the file read, unchanged since (EraseFile).
void EraseSetupAsRead(const ErasureSteps& at) {
  Check(CloseSetupFile(), at.Close);
  Check(EraseSetupFile(), at.Erase);
}

}  // namespace

ShortString<255> ReferenceStamp() {
  ShortString<255> scrambled{};
  StoreText(scrambled, kReferenceStamp, kStampLength);
  return Unscramble(scrambled);
}

void WriteText(const char* text) { ScreenWrite(text, TextLength(text)); }

void WriteLine(const char* text) {
  // One write for the text and its line end, so that a break is acted on
  // only once the whole line is on the screen.
  char line[80];
  size_t n = 0;
  for (; text[n] != '\0' && n < sizeof line - 2; ++n) line[n] = text[n];
  line[n++] = '\r';
  line[n++] = '\n';
  ScreenWrite(line, n);
}

void WriteLineEnd() { ScreenWrite("\r\n", 2); }

void WriteMessage(const char* text) {
  if (Options.Shows == RunShows::Nothing) {
    ActOnBreak();
  } else {
    WriteLine(text);
  }
}

void UpgradeRun() {
  ShortString<255> setupName{};
  StoreText(setupName, reinterpret_cast<const uint8_t*>(kSetupFileName), kSetupFileNameLength);
  // Every handle the run may need, before its first file operation: a run
  // that runs short of them fails here, before it has written anything,
  // and not between the stamp and the record.
  Check(ReserveFileHandles(), At::TakeFileHandles);
  if (!FileExists(setupName)) {
    // A plain run ends here without looking further; a check tells a folder
    // that holds no installation at all (a mistyped -C, an empty folder)
    // from one that is up to date.
    if (Options.Check && !TargetFileThere()) LeaveRun(WayOut::NoInstallation, 0);
    LeaveRun(WayOut::NoSetupFile, 0);
  }

  const IoResult setupOpened = Trusted(OpenSetupFile(RunAccess()));
  if (setupOpened != kIoOk) LeaveRun(WayOut::SetupUnusable, setupOpened);
  Check(ReadSetupRecord(), At::ReadSetupRecord);

  // A check makes every decision as a run does; what it leaves out are the
  // writes and the erasure, with the looks that guard them.
  if (StampPos() == 0) {
    Check(CloseSetupFile(), At::CloseSetupNoStamp);
    if (!Options.Check) {
      ReadSetupBeforeErasure(kEraseNoStamp);
      EraseSetupAsRead(kEraseNoStamp);
    }
    LeaveRun(WayOut::NoStampPos, 0);
  }
  Check(CloseSetupFile(), At::CloseSetupFile);

  AssignFile(TargetFile, kTargetFileName, sizeof kTargetFileName - 1);
  // A qv.exe that is the setup file under another name (a hard link, two
  // links to one file) is no program to upgrade: the record write would
  // put the old bytes back over the stamp.
  const IoResult targetOpened = Trusted(OpenFile(TargetFile, 1, RunAccess()));
  if (targetOpened != kIoOk) {
    WriteMessage("QV.EXE not found!");
    LeaveRun(WayOut::TargetUnusable, targetOpened);
  }
  if (SameFile(TargetFile, SetupFile)) {
    WriteMessage("QV.EXE not found!");
    LeaveRun(WayOut::TargetIsSetupFile, 0);
  }
  Check(SeekFile(TargetFile, static_cast<uint32_t>(StampPos())), At::SeekOldStamp);
  Check(ReadRecords(TargetFile, Stamp.Chars, kStampLength), At::ReadOldStamp);
  Stamp.Length = kStampLength;

  if (TextEquals(Stamp, ReferenceStamp())) {
    // The stamp is where the record says: the upgrade has been done. Once
    // the setup file is gone nothing would redo it, and an erasure may reach
    // the disk before data in the system's cache (the stamp written by the
    // last run, or a qv.exe just copied in): the stamp is made durable
    // first. Nor is the setup file erased for a qv.exe that an installer
    // has renamed over the one read or copied in place meanwhile: the new
    // one still needs the upgrade; nor a setup file that is no longer the
    // record read. The looks come after the sync, which may take a while.
    // The target stays open until the process ends.
    if (!Options.Check) {
      constexpr ErasureSteps kEraseUpgraded = {At::ReopenSetupUpgraded, At::ReadSetupUpgradedAgain,
                                               At::SetupUpgradedAsRead, At::CloseSetupUpgradedAgain,
                                               At::EraseSetupUpgraded};
      Check(CommitFile(TargetFile), At::CommitTargetUpgraded);
      ReadSetupBeforeErasure(kEraseUpgraded);
      Check(CheckSameFile(TargetFile), At::TargetStillStamped);
      EraseSetupAsRead(kEraseUpgraded);
    }
    LeaveRun(WayOut::StampInPlace, static_cast<uint32_t>(StampPos()));
  }
  RelocateStamp();
}

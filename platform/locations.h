// Where a checked step failed: the location the run-time error report shows.
//
// One location per checked step, the same on every platform, so that a
// report such as "Runtime error 101 at 0002:0030." names the step that
// failed. The high 16 bits are the group shown before the colon (0001 the
// upgrade run, 0002 the stamp relocation, 0003 the support routines, 0004
// the command line), the low 16 bits the step within it. The README and the
// man page list them.
#ifndef QVUPGRADE_PLATFORM_LOCATIONS_H
#define QVUPGRADE_PLATFORM_LOCATIONS_H

#include <stdint.h>

enum class At : uint32_t {
  // The upgrade run: from the setup file to the comparison of the stamp.
  TakeFileHandles = 0x00010008,          // take the handles the run's files need
  ReadSetupRecord = 0x00010010,          // read the first record of setup.qv
  CloseSetupNoStamp = 0x00010020,        // close setup.qv that records no position
  ReopenSetupNoStamp = 0x00010022,       // open setup.qv again before it is erased
  ReadSetupNoStampAgain = 0x00010024,    // read the record again before the erasure
  SetupNoStampAsRead = 0x00010026,       // the record is still the one read, no position
  CloseSetupNoStampAgain = 0x00010028,   // close setup.qv read again
  EraseSetupNoStamp = 0x00010030,        // erase setup.qv that records no position
  CloseSetupFile = 0x00010040,           // close setup.qv before qv.exe is opened
  SeekOldStamp = 0x00010050,             // set qv.exe's position to StampPos
  ReadOldStamp = 0x00010060,             // read the 7 bytes at StampPos
  CommitTargetUpgraded = 0x00010068,     // make qv.exe durable before setup.qv is erased
  ReopenSetupUpgraded = 0x00010069,      // open setup.qv again before it is erased
  ReadSetupUpgradedAgain = 0x0001006A,   // read the record again before the erasure
  SetupUpgradedAsRead = 0x0001006B,      // the record is still the one read
  TargetStillStamped = 0x0001006C,       // qv.exe is still the file whose stamp was read, unchanged
  CloseSetupUpgradedAgain = 0x0001006E,  // close setup.qv read again
  EraseSetupUpgraded = 0x00010070,       // erase setup.qv: the stamp is in place

  // The stamp relocation: the scan for "***" and the writing of the stamp.
  SeekTargetStart = 0x00020010,         // set qv.exe's position to 0
  ReadTarget = 0x00020018,              // read qv.exe during the scan
  TargetAtEnd = 0x00020020,             // ask whether the scan reached the end
  SeekTagFound = 0x00020028,            // set qv.exe's position to the tag found
  ReadTagAgain = 0x0002002A,            // read the tag found again before the stamp goes in
  TagStillThere = 0x0002002C,           // the tag found is still there
  TargetStillScanned = 0x0002002E,      // qv.exe still names the file scanned
  WriteStamp = 0x00020030,              // write the 7 stamp bytes behind the tag
  CommitStamp = 0x00020038,             // make qv.exe durable before the record is written
  ReopenSetupFile = 0x00020040,         // open setup.qv again
  ReadSetupAgain = 0x00020044,          // read the record again before it is rewritten
  SetupRecordAsRead = 0x00020046,       // the record is still the one read
  SeekStampPos = 0x00020048,            // set setup.qv's position to StampPos
  SetupStillRead = 0x0002004C,          // setup.qv still names the file read
  WriteStampPos = 0x00020050,           // write the new StampPos into the record
  CommitSetupRecord = 0x00020058,       // make setup.qv durable before "Done."
  CloseSetupAfter = 0x00020060,         // close setup.qv after the write
  CloseTarget = 0x00020070,             // close qv.exe after the stamp is written
  TargetScannedUnchanged = 0x00020078,  // qv.exe without a tag is the file searched, unchanged
  CloseTargetCorrupt = 0x00020080,      // close qv.exe that holds no tag

  // The support routines.
  CloseProbedFile = 0x00030010,  // FileExists: close the file it opened

  // The command line.
  WriteHelpOrVersion = 0x00040010,  // write the usage text or the version
};

#endif  // QVUPGRADE_PLATFORM_LOCATIONS_H

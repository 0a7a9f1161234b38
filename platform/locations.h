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
  ReadSetupRecord = 0x00010010,     // read the first record of setup.qv
  CloseSetupNoStamp = 0x00010020,   // close setup.qv that records no position
  EraseSetupNoStamp = 0x00010030,   // erase setup.qv that records no position
  CloseSetupFile = 0x00010040,      // close setup.qv before qv.exe is opened
  SeekOldStamp = 0x00010050,        // set qv.exe's position to StampPos
  ReadOldStamp = 0x00010060,        // read the 7 bytes at StampPos
  EraseSetupUpgraded = 0x00010070,  // erase setup.qv: the stamp is in place

  // The stamp relocation: the scan for "***" and the writing of the stamp.
  SeekTargetStart = 0x00020010,     // set qv.exe's position to 0
  ReadTarget = 0x00020018,          // read qv.exe during the scan
  TargetAtEnd = 0x00020020,         // ask whether the scan reached the end
  SeekNewStamp = 0x00020028,        // set qv.exe's position behind the tag
  WriteStamp = 0x00020030,          // write the 7 stamp bytes behind the tag
  ReopenSetupFile = 0x00020040,     // open setup.qv again
  WriteSetupRecord = 0x00020050,    // write the record with the new StampPos
  CloseSetupAfter = 0x00020060,     // close setup.qv after the write
  CloseTarget = 0x00020070,         // close qv.exe after the stamp is written
  CloseTargetCorrupt = 0x00020080,  // close qv.exe that holds no tag

  // The support routines.
  CloseProbedFile = 0x00030010,  // FileExists: close the file it opened

  // The command line.
  WriteHelpOrVersion = 0x00040010,  // write the usage text or the version
};

#endif  // QVUPGRADE_PLATFORM_LOCATIONS_H

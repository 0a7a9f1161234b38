// The setup file "setup.qv": fixed 385-byte records, of which the upgrade
// reads and rewrites the first alone, changing nothing in it but StampPos.
#ifndef QVUPGRADE_SETUP_RECORD_SETUP_RECORD_H
#define QVUPGRADE_SETUP_RECORD_SETUP_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "../platform/platform.h"

constexpr uint16_t kRecordSize = 385;
constexpr size_t kStampPosOffset = 124;  // 32-bit signed, least significant byte first
constexpr uint16_t kStampPosWidth = 4;
constexpr size_t kStampTextOffset = 194;  // length byte, then the scrambled characters
constexpr size_t kStampTextRoom = kRecordSize - kStampTextOffset - 1;  // 190

// The record as one block of bytes, transferred to and from the file byte for
// byte; the fields are read and written at their offsets, so that the block
// has no padding and no byte order of the host.
struct SetupRecordBlock {
  uint8_t Bytes[kRecordSize];
};

extern FileVar SetupFile;
extern SetupRecordBlock SetupRecord;

// The name of the setup file, as the upgrade looks it up in the current
// directory.
extern const char kSetupFileName[];
extern const size_t kSetupFileNameLength;

// Binds SetupFile to "setup.qv" and opens it with 385-byte records, as
// `access` says.
IoResult OpenSetupFile(Access access);

// Opens SetupFile again, still bound to "setup.qv", by bytes: for the
// rewrite of StampPos (so that it can put StampPos's four bytes alone), or
// with Access::ReadOnly for the look at the record before an erasure.
IoResult ReopenSetupFile(Access access);

// Reads the first record again, as the rewrite or the erasure finds it,
// into `bytes`, from the position (the start, right after the reopen).
IoResult ReadSetupRecordAgain(uint8_t (&bytes)[kRecordSize]);

// Whether `bytes` are the record as SetupRecord holds it.
bool IsRecordAsRead(const uint8_t (&bytes)[kRecordSize]);

// Sets the position of the reopened SetupFile to StampPos's first byte.
IoResult SeekStampPos();

// Reads the first record into SetupRecord: 100 for a file of fewer than 385
// bytes. Bytes from offset 385 on are never read.
IoResult ReadSetupRecord();

// Writes StampPos of SetupRecord, its four bytes alone, at the position of
// the reopened SetupFile: no other byte of the record is written back, so
// that nothing of the file but StampPos can be put back over someone
// else's change. The file is not shortened.
IoResult WriteStampPos();

// Makes the record written durable (CommitFile).
IoResult CommitSetupFile();

IoResult CloseSetupFile();

// Erases "setup.qv"; SetupFile must be closed.
IoResult EraseSetupFile();

// StampPos of SetupRecord. Zero only when all four bytes are zero.
int32_t StampPos();
void SetStampPos(int32_t position);

// StampText's length byte and characters. A length above the 190 characters
// the record holds is cut to them; the upgrade uses at most 7 anyway.
uint8_t StampTextLength();
const uint8_t* StampTextChars();

#endif  // QVUPGRADE_SETUP_RECORD_SETUP_RECORD_H

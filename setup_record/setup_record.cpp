// The setup file's operations: each one call of the platform layer on the
// file variable SetupFile, so that the run reads as its steps. Owns SetupFile
// and SetupRecord; calls platform.h alone.
#include "setup_record.h"

FileVar SetupFile;
SetupRecordBlock SetupRecord;

const char kSetupFileName[] = "setup.qv";
const size_t kSetupFileNameLength = sizeof kSetupFileName - 1;

IoResult OpenSetupFile(Access access) {
  AssignFile(SetupFile, kSetupFileName, kSetupFileNameLength);
  return OpenFile(SetupFile, kRecordSize, access);
}

IoResult ReopenSetupFile(Access access) { return OpenFile(SetupFile, 1, access); }

IoResult ReadSetupRecord() { return ReadRecords(SetupFile, SetupRecord.Bytes, 1); }

// The reopened file has 1-byte records: counts and positions are bytes.
IoResult ReadSetupRecordAgain(uint8_t (&bytes)[kRecordSize]) {
  return ReadRecords(SetupFile, bytes, kRecordSize);
}

bool IsRecordAsRead(const uint8_t (&bytes)[kRecordSize]) {
  for (size_t i = 0; i < kRecordSize; ++i) {
    if (bytes[i] != SetupRecord.Bytes[i]) return false;
  }
  return true;
}

IoResult SeekStampPos() { return SeekFile(SetupFile, kStampPosOffset); }

IoResult WriteStampPos() {
  return WriteRecords(SetupFile, SetupRecord.Bytes + kStampPosOffset, kStampPosWidth);
}

IoResult CommitSetupFile() { return CommitFile(SetupFile); }

IoResult CloseSetupFile() { return CloseFile(SetupFile); }

IoResult EraseSetupFile() { return EraseFile(SetupFile); }

int32_t StampPos() {
  const uint8_t* b = SetupRecord.Bytes + kStampPosOffset;
  const uint32_t value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return static_cast<int32_t>(value);
}

void SetStampPos(int32_t position) {
  const uint32_t value = static_cast<uint32_t>(position);
  uint8_t* b = SetupRecord.Bytes + kStampPosOffset;
  b[0] = static_cast<uint8_t>(value);
  b[1] = static_cast<uint8_t>(value >> 8);
  b[2] = static_cast<uint8_t>(value >> 16);
  b[3] = static_cast<uint8_t>(value >> 24);
}

uint8_t StampTextLength() {
  const uint8_t length = SetupRecord.Bytes[kStampTextOffset];
  return length > kStampTextRoom ? static_cast<uint8_t>(kStampTextRoom) : length;
}

const uint8_t* StampTextChars() { return SetupRecord.Bytes + kStampTextOffset + 1; }

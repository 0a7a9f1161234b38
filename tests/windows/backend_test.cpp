// A Windows test program of the Windows backend, run under Wine by the
// windows tests: the error table code by code, and the file operations where
// the case table cannot reach them (a device name, files that are not open,
// positions past 2^31). Prints every failed check; exits 1 when any failed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "../../platform/platform.h"
#include "../../platform/windows/win32_errors.h"

namespace {

int Failures = 0;

void Expect(bool ok, const char* what, long got, long want) {
  if (ok) return;
  ++Failures;
  printf("FAILED: %s: got %ld, want %ld\n", what, got, want);
}

void ExpectCode(IoResult got, IoResult want, const char* what) {
  Expect(got == want, what, got, want);
}

void ErrorTable() {
  struct Row {
    DWORD err;
    Op op;
    IoResult want;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, Op::Open, 2},
      {ERROR_PATH_NOT_FOUND, Op::Open, 3},
      // A name gone when the erasure looks for it, whichever the system says.
      {ERROR_PATH_NOT_FOUND, Op::Erase, 2},
      {ERROR_FILE_NOT_FOUND, Op::Erase, 2},
      // A file where a folder was asked for: no such path.
      {ERROR_DIRECTORY, Op::Open, 3},
      // A name the system cannot take (a "*" or a "?" in it) leads nowhere.
      {ERROR_INVALID_NAME, Op::Open, 3},
      {ERROR_INVALID_NAME, Op::Read, 3},
      {ERROR_TOO_MANY_OPEN_FILES, Op::Open, 4},
      {ERROR_ACCESS_DENIED, Op::Erase, 5},
      {ERROR_WRITE_PROTECT, Op::Write, 150},
      {ERROR_BAD_UNIT, Op::Read, 151},
      {ERROR_NOT_READY, Op::Open, 152},
      {ERROR_CRC, Op::Read, 154},
      {ERROR_SECTOR_NOT_FOUND, Op::Seek, 158},
      {ERROR_WRITE_FAULT, Op::Write, 160},
      {ERROR_READ_FAULT, Op::Read, 161},
      {ERROR_GEN_FAILURE, Op::Close, 162},
      {ERROR_DISK_FULL, Op::Write, 101},
      {ERROR_HANDLE_DISK_FULL, Op::Write, 101},
      // A full disk means nothing but to a write, and to a flush, which
      // may be the first to find no room for data held in the cache.
      {ERROR_DISK_FULL, Op::Read, 162},
      {ERROR_HANDLE_DISK_FULL, Op::Close, 162},
      {ERROR_DISK_FULL, Op::Commit, 101},
      {ERROR_HANDLE_DISK_FULL, Op::Commit, 101},
      {ERROR_WRITE_FAULT, Op::Commit, 160},
      {ERROR_ACCESS_DENIED, Op::Commit, 5},
      // A file system without a flush has nothing to make durable.
      {ERROR_INVALID_FUNCTION, Op::Commit, 0},
      {ERROR_INVALID_FUNCTION, Op::Write, 162},
      // Neighbours of the ranges and codes of no meaning here.
      {ERROR_INVALID_FUNCTION, Op::Read, 162},
      {ERROR_INVALID_HANDLE, Op::Read, 162},
      {18, Op::Read, 162},
      // Another process holding the file: as DOS reports the same to a
      // compatibility-mode open, through its critical-error handler.
      {ERROR_SHARING_VIOLATION, Op::Open, 163},
      {ERROR_SHARING_VIOLATION, Op::Erase, 163},
      {ERROR_LOCK_VIOLATION, Op::Read, 164},
      {ERROR_LOCK_VIOLATION, Op::Write, 164},
      {ERROR_WRONG_DISK, Op::Read, 165},
      // Beyond the critical errors: no meaning here.
      {35, Op::Open, 162},  // DOS's "FCB unavailable"
      {ERROR_SHARING_BUFFER_EXCEEDED, Op::Open, 162},
      {ERROR_NEGATIVE_SEEK, Op::Seek, 162},
      {0xFFFFFFFFu, Op::Write, 162},
  };
  for (const Row& row : rows) {
    char what[64];
    snprintf(what, sizeof what, "Win32 error %lu", row.err);
    ExpectCode(FromWin32(row.err, row.op), row.want, what);
  }
  // Every critical-error number: 19 + n gives 150 + n.
  for (DWORD n = 0; n <= 15; ++n) {
    ExpectCode(FromWin32(ERROR_WRITE_PROTECT + n, Op::Read), static_cast<IoResult>(150 + n),
               "critical-error range");
  }
}

void Assign(FileVar& file, const char* name) { AssignFile(file, name, strlen(name)); }

void Files() {
  FileVar file;
  uint8_t buffer[16];
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool atEnd = false;

  // Not open: every operation on the handle says so.
  Assign(file, "closed.bin");
  ExpectCode(ReadRecords(file, buffer, 1), kIoFileNotOpen, "read, not open");
  ExpectCode(WriteRecords(file, buffer, 1), kIoFileNotOpen, "write, not open");
  ExpectCode(ReadChunk(file, &data, &length), kIoFileNotOpen, "chunk, not open");
  ExpectCode(SeekFile(file, 0), kIoFileNotOpen, "seek, not open");
  ExpectCode(FileAtEnd(file, &atEnd), kIoFileNotOpen, "at end, not open");
  ExpectCode(CommitFile(file), kIoFileNotOpen, "commit, not open");
  ExpectCode(CloseFile(file), kIoFileNotOpen, "close, not open");

  // Never created by an open, nor by an erase.
  ExpectCode(OpenFile(file, 1), kIoFileNotFound, "open a missing file");
  Expect(!file.IsOpen, "a failed open leaves the file closed", file.IsOpen, 0);
  Expect(GetFileAttributesA("closed.bin") == INVALID_FILE_ATTRIBUTES, "no file created", 1, 0);
  ExpectCode(EraseFile(file), kIoFileNotFound, "erase a missing file");
  Assign(file, "no-such-folder\\file.bin");
  ExpectCode(OpenFile(file, 1), kIoPathNotFound, "open in a missing folder");

  // A device name opens on Windows; it is refused.
  Assign(file, "NUL");
  ExpectCode(OpenFile(file, 1), kIoAccessDenied, "open NUL");
  Expect(!file.IsOpen, "NUL stays closed", file.IsOpen, 0);

  // Positions are unsigned 32-bit numbers: 2^31 and 2^32 - 1 lie past the
  // end of a small file, not before its start.
  const HANDLE h = CreateFileA("small.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(h, "0123456789", 10, &written, nullptr);
  CloseHandle(h);
  Assign(file, "SMALL.BIN");  // names are matched without regard to case
  ExpectCode(OpenFile(file, 1), kIoOk, "open small.bin as SMALL.BIN");
  const uint32_t pastTheEnd[] = {10u, 0x80000000u, 0xFFFFFFFFu};
  for (const uint32_t position : pastTheEnd) {
    ExpectCode(SeekFile(file, position), kIoOk, "seek past the end");
    ExpectCode(FileAtEnd(file, &atEnd), kIoOk, "at end past the end");
    Expect(atEnd, "past the end is at the end", atEnd, 1);
    ExpectCode(ReadRecords(file, buffer, 1), kIoReadShort, "read past the end");
    ExpectCode(ReadChunk(file, &data, &length), kIoReadShort, "chunk past the end");
  }
  ExpectCode(SeekFile(file, 4), kIoOk, "seek to 4");
  ExpectCode(FileAtEnd(file, &atEnd), kIoOk, "at end at 4");
  Expect(!atEnd, "4 is not the end", atEnd, 0);
  ExpectCode(ReadChunk(file, &data, &length), kIoOk, "chunk from 4");
  Expect(length == 6 && memcmp(data, "456789", 6) == 0, "the chunk from 4", length, 6);
  // A short read takes what there is and says it was short.
  ExpectCode(SeekFile(file, 8), kIoOk, "seek to 8");
  ExpectCode(ReadRecords(file, buffer, 4), kIoReadShort, "4 bytes from 8");
  ExpectCode(CommitFile(file), kIoOk, "commit small.bin");
  ExpectCode(CloseFile(file), kIoOk, "close small.bin");
  Expect(!file.IsOpen, "closed after a close", file.IsOpen, 0);
  ExpectCode(CloseFile(file), kIoFileNotOpen, "close twice");

  // Records: positions and counts in records of the size given at the open.
  ExpectCode(OpenFile(file, 4), kIoOk, "open with records of 4");
  ExpectCode(SeekFile(file, 1), kIoOk, "seek to record 1");
  ExpectCode(ReadRecords(file, buffer, 1), kIoOk, "read record 1");
  Expect(memcmp(buffer, "4567", 4) == 0, "record 1 is bytes 4 to 7", buffer[0], '4');
  ExpectCode(ReadRecords(file, buffer, 1), kIoReadShort, "record 2 is short");
  ExpectCode(CloseFile(file), kIoOk, "close");
  // -C into a file: no such folder, and the run stays where it was.
  ExpectCode(EnterDirectory("small.bin"), kIoPathNotFound, "enter a file as a folder");
  ExpectCode(EnterDirectory("."), kIoOk, "enter the folder itself");
  ExpectCode(EraseFile(file), kIoOk, "erase small.bin");
  Expect(GetFileAttributesA("small.bin") == INVALID_FILE_ATTRIBUTES, "erased", 1, 0);
}

}  // namespace

int main() {
  ErrorTable();
  Files();
  printf("%d failed\n", Failures);
  return Failures == 0 ? 0 : 1;
}

// The DOS backend's files: platform.h's file operations over DOS handles
// (INT 21h 3Dh open, 3Fh read, 40h write, 42h seek, 68h commit, 3Eh close,
// 41h erase, 44h to tell a device from a file), the scan's read buffer and
// its search for "**" (REPNE SCASW), CheckSameFile, which DOS needs no look
// for, and the writes to standard output and error, through the same
// handle services. DOS's codes are passed on as DOS gives them, 100, 101 and 103
// added here, critical errors turned into 150 + n (dos_errors.h, the one
// map). It calls DOS and the note of entry.S's INT 24h handler only.
#include <stddef.h>
#include <stdint.h>

#include "dos_internal.h"

using dos::Dos;
using dos::Near;
using dos::Regs;

extern "C" {
// Set by the INT 24h handler in entry.S: a critical error made the call
// fail, and its number.
extern volatile uint8_t CriticalPending;
extern volatile uint8_t CriticalNumber;
}

namespace {

// A DOS file service. Carry gives the failure's I/O result: DOS's code, or
// 150 + n when the INT 24h handler answered a critical error during the call.
IoResult FileCall(Regs& r, DosCall call = DosCall::Other) {
  CriticalPending = 0;
  const bool failed = Dos(r);
  const bool critical = CriticalPending != 0;
  CriticalPending = 0;
  if (!failed) return kIoOk;
  return DosFailureResult(r.ax, critical, CriticalNumber, call);
}

uint16_t Handle(const FileVar& file) { return static_cast<uint16_t>(file.Handle); }

// Moves `total` bytes through INT 21h 3Fh or 40h in pieces that fit CX. A
// piece that moves fewer bytes than asked ends the transfer with
// `shortResult`; a transfer of nothing calls no service, since a write of 0
// bytes would cut the file at the position.
IoResult Transfer(FileVar& file, uint8_t function, uint8_t* buffer, uint32_t total,
                  IoResult shortResult) {
  if (!file.IsOpen) return kIoFileNotOpen;
  while (total > 0) {
    const uint16_t piece = static_cast<uint16_t>(total < 0x8000 ? total : 0x8000);
    Regs r = {static_cast<uint16_t>(function << 8), Handle(file), piece, Near(buffer)};
    const IoResult result = FileCall(r);
    if (result != kIoOk) return result;
    if (r.ax < piece) return shortResult;
    buffer += piece;
    total -= piece;
  }
  return kIoOk;
}

// INT 21h 42h: moves the position (AL = 0 from the start, 1 from here, 2
// from the end) and gives the new one.
IoResult Seek(const FileVar& file, uint8_t from, uint32_t offset, uint32_t* position) {
  Regs r = {static_cast<uint16_t>(0x4200 | from), Handle(file), static_cast<uint16_t>(offset >> 16),
            static_cast<uint16_t>(offset)};
  const IoResult result = FileCall(r);
  if (result == kIoOk && position != nullptr) *position = static_cast<uint32_t>(r.dx) << 16 | r.ax;
  return result;
}

// The scan's read buffer. Each read costs DOS a fixed amount on top of the
// bytes it moves, so the buffer is large; it must leave room for the rest
// of the program and its stack in one 64 KiB segment. Every read fills it
// before the scan looks at it, so the entry code need not clear it (which
// would cost a step per byte at every start).
constexpr uint16_t kChunkSize = 16384;
__attribute__((section(".noinit"))) uint8_t ChunkBuffer[kChunkSize];

}  // namespace

IoResult OpenFile(FileVar& file, uint16_t recordSize, Access access) {
  // AL = 02h: read and write access, compatibility sharing mode, also for
  // Access::ReadOnly: only that open meets the judgement of a run's open
  // (a host file that a DOS emulator cannot write shows no read-only
  // attribute), and a single-tasking DOS has no lease to break and no
  // watcher to see it. Writes into such a file are refused by its mode.
  Regs r = {0x3D02, 0, 0, Near(file.Name)};
  const IoResult result = FileCall(r);
  if (result != kIoOk) return result;
  const uint16_t handle = r.ax;
  // A device of that name (NUL, CON, a printer) is no file to read or write.
  Regs info = {0x4400, handle, 0, 0};
  if (FileCall(info) == kIoOk && (info.dx & 0x80) != 0) {
    Regs close = {0x3E00, handle, 0, 0};
    Dos(close);
    return kIoAccessDenied;
  }
  file.Handle = handle;
  file.RecordSize = recordSize;
  file.Mode = access;
  file.IsOpen = true;
  return kIoOk;
}

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  return Transfer(file, 0x3F, static_cast<uint8_t*>(buffer),
                  static_cast<uint32_t>(count) * file.RecordSize, kIoReadShort);
}

IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  if (file.IsOpen && file.Mode != Access::ReadWrite) return kIoAccessDenied;
  // DOS only reads the buffer of a write.
  return Transfer(file, 0x40, static_cast<uint8_t*>(const_cast<void*>(buffer)),
                  static_cast<uint32_t>(count) * file.RecordSize, kIoWriteShort);
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  if (!file.IsOpen) return kIoFileNotOpen;
  Regs r = {0x3F00, Handle(file), kChunkSize, Near(ChunkBuffer)};
  const IoResult result = FileCall(r);
  if (result != kIoOk) return result;
  if (r.ax == 0) return kIoReadShort;
  *data = ChunkBuffer;
  *length = r.ax;
  return kIoOk;
}

uint32_t FindBytePair(const uint8_t* data, uint32_t length, uint8_t ch) {
  // REPNE SCASW compares a word at a time: the pairs at even distances, at
  // about the cost per word that a byte search has per byte. Everything in
  // the segment lies below 64 KiB, so the count of words fits CX.
  uint16_t words = static_cast<uint16_t>(length / 2);
  if (words == 0) return length;
  uint16_t at = Near(data);
  bool found = false;
  asm volatile("repne scasw"
               : "+D"(at), "+c"(words), "=@ccz"(found)
               : "a"(static_cast<uint16_t>(ch * 0x0101u))
               : "memory");
  // DI stands one word past the pair that stopped the search.
  if (!found) return length;
  return static_cast<uint16_t>(at - 2 - Near(data));
}

IoResult SeekFile(FileVar& file, uint32_t position) {
  if (!file.IsOpen) return kIoFileNotOpen;
  return Seek(file, 0, position * file.RecordSize, nullptr);
}

IoResult FileAtEnd(FileVar& file, bool* atEnd) {
  if (!file.IsOpen) return kIoFileNotOpen;
  uint32_t position = 0;
  uint32_t size = 0;
  IoResult result = Seek(file, 1, 0, &position);
  if (result == kIoOk) result = Seek(file, 2, 0, &size);
  if (result == kIoOk) result = Seek(file, 0, position, nullptr);
  if (result == kIoOk) *atEnd = position >= size;
  return result;
}

// INT 21h 68h (DOS 3.3 and later) writes the file's buffers and directory
// entry to the disk; what an older DOS answers, dos_errors.h says.
IoResult CommitFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  Regs r = {0x6800, Handle(file), 0, 0};
  return FileCall(r, DosCall::Commit);
}

IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  Regs r = {0x3E00, Handle(file), 0, 0};
  return FileCall(r);
}

IoResult EraseFile(FileVar& file) {
  Regs r = {0x4100, 0, 0, Near(file.Name)};
  return FileCall(r);
}

// A single-tasking DOS runs nothing else while the run lasts: no other
// process can rename, replace or rewrite a file under it, and DOS has no
// links, so that two names never lead to one file. No file variable finds a
// file here (Found stays unknown), and every one is still the file the run
// examined: CheckSameFile answers 0 without a look.
IoResult CheckSameFile(FileVar& /*file*/) { return kIoOk; }

// The handles are DOS's (FILES=) and the process's table of 20: the run
// holds at most two files open at once, as the program it rebuilds did, and
// no look takes one.
IoResult ReserveFileHandles() { return kIoOk; }

// Through the handle services (INT 21h 40h), so that a redirection takes the
// text along; each '\n' goes out as CR LF.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const uint16_t handle = stream == StandardStream::Output ? 1 : 2;
  char piece[128];
  while (length > 0) {
    size_t n = 0;
    while (length > 0 && n + 2 <= sizeof piece) {
      if (*text == '\n') piece[n++] = '\r';
      piece[n++] = *text++;
      --length;
    }
    Regs r = {0x4000, handle, static_cast<uint16_t>(n), Near(piece)};
    if (const IoResult result = FileCall(r)) return result;
    if (r.ax != n) return kIoWriteShort;
  }
  return kIoOk;
}

// The hosted backend's transfers: reads, writes, the read ahead of the
// scan, positions, the commit and the close.
//
// Owns the scan's read buffer and what was read ahead into it. Positions
// are 32 bits, as on DOS; every transfer goes to the system at once,
// continued after partial transfers, EINTR retried.
//
// Calls files.cpp for the file variable's look at its file and its lease,
// and the helpers of posix_internal.h;
// POSIX.1-2008 calls only (fdatasync where the system has it: SyncData).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform.h"
#include "posix_errors.h"
#include "posix_internal.h"

namespace hosted {
namespace {

// The scan's read buffer: page-aligned, since reads into an unaligned buffer
// of this size cost the kernel several times more.
constexpr size_t kChunkSize = 1u << 20;
alignas(4096) uint8_t ChunkBuffer[kChunkSize];

// The end-of-file query right behind a chunk that filled the buffer reads
// the next chunk instead of asking for the position and the size: no byte
// left is the end, and what the read brings is handed out by the next
// ReadChunk. A scan then costs one system call per chunk instead of three,
// and the answer is still the system's at the moment of the query, also for
// a file that grows or is cut short meanwhile. A read ahead that fails
// answers "not at the end" and leaves its failure to the next ReadChunk,
// the read that a scan without the read ahead would have seen fail. Every
// other operation on a file starts with SettleReadAhead, so that it finds
// the file as if nothing had been read ahead.
struct ReadAhead {
  int Fd = -1;               // the file whose last chunk filled the buffer, or -1
  size_t Length = 0;         // bytes read ahead into ChunkBuffer
  IoResult Failure = kIoOk;  // the read ahead failed with this
};
ReadAhead Ahead;

// One read into ChunkBuffer: the bytes read, 0 at the end, -1 with errno.
ssize_t ReadIntoChunkBuffer(int fd) {
  for (;;) {
    const ssize_t n = read(fd, ChunkBuffer, kChunkSize);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// What the operation that settles a read ahead does next with the position.
enum class Next {
  UsesPosition,  // reads, writes or syncs at the position: it goes back
  SetsPosition,  // sets it from the start or closes the file: nothing to put back
};

// Settles what was read ahead on `fd` before any operation other than the
// scan's: the bytes and any failure of the read ahead are dropped, and for an
// operation that uses the position, the position goes back behind the last
// chunk handed out. The one place where a read ahead ends, other than in the
// next ReadChunk.
IoResult SettleReadAhead(int fd, Next next) {
  if (fd < 0 || Ahead.Fd != fd) return kIoOk;
  const size_t length = Ahead.Length;
  Ahead = ReadAhead{};
  if (next == Next::UsesPosition && length != 0 &&
      lseek(fd, -static_cast<off_t>(length), SEEK_CUR) < 0) {
    return FromErrno(errno, PosixCall::Seek);
  }
  return kIoOk;
}

}  // namespace
}  // namespace hosted

using namespace hosted;

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (const IoResult result = SettleReadAhead(Fd(file), Next::UsesPosition)) return result;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t left = static_cast<size_t>(count) * file.RecordSize;
  while (left > 0) {
    const ssize_t n = read(Fd(file), out, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno, PosixCall::Read);
    if (n == 0) return kIoReadShort;
    out += n;
    left -= static_cast<size_t>(n);
  }
  return kIoOk;
}

// The file variable takes the size and times that the write leaves (where
// the file was as the run last saw it right before), also after a write
// that failed half-way.
IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (file.Mode != Access::ReadWrite) return kIoAccessDenied;
  if (const IoResult result = SettleReadAhead(Fd(file), Next::UsesPosition)) return result;
  const bool asSeen = OpenFileAsSeen(file);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  size_t left = static_cast<size_t>(count) * file.RecordSize;
  IoResult result = kIoOk;
  while (left > 0) {
    const ssize_t n = write(Fd(file), in, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = FromErrno(errno, PosixCall::Write);
      break;
    }
    if (n == 0) {
      result = kIoWriteShort;
      break;
    }
    in += n;
    left -= static_cast<size_t>(n);
  }
  KeepWhatTheRunLeft(file, asSeen);
  return result;
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  if (!file.IsOpen) return kIoFileNotOpen;
  const ReadAhead ahead = Ahead;
  if (ahead.Fd != Fd(file)) {
    // The buffer may hold another file's read ahead.
    if (const IoResult result = SettleReadAhead(ahead.Fd, Next::UsesPosition)) return result;
  }
  Ahead = ReadAhead{};
  const bool mine = ahead.Fd == Fd(file);
  if (mine && ahead.Failure != kIoOk) return ahead.Failure;
  size_t n = mine ? ahead.Length : 0;
  if (n == 0) {
    const ssize_t got = ReadIntoChunkBuffer(Fd(file));
    if (got < 0) return FromErrno(errno, PosixCall::Read);
    n = static_cast<size_t>(got);
  }
  if (n == kChunkSize) Ahead.Fd = Fd(file);
  if (n == 0) return kIoReadShort;
  *data = ChunkBuffer;
  *length = static_cast<uint32_t>(n);
  return kIoOk;
}

IoResult SeekFile(FileVar& file, uint32_t position) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (const IoResult result = SettleReadAhead(Fd(file), Next::SetsPosition)) return result;
  const off_t offset = static_cast<off_t>(position) * file.RecordSize;
  if (lseek(Fd(file), offset, SEEK_SET) < 0) return FromErrno(errno, PosixCall::Seek);
  return kIoOk;
}

IoResult FileAtEnd(FileVar& file, bool* atEnd) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (Ahead.Fd == Fd(file)) {
    if (Ahead.Length == 0 && Ahead.Failure == kIoOk) {
      const ssize_t n = ReadIntoChunkBuffer(Fd(file));
      if (n == 0) {
        Ahead = ReadAhead{};
        *atEnd = true;
        return kIoOk;
      }
      if (n < 0) {
        Ahead.Failure = FromErrno(errno, PosixCall::Read);
      } else {
        Ahead.Length = static_cast<size_t>(n);
      }
    }
    *atEnd = false;
    return kIoOk;
  }
  const off_t position = lseek(Fd(file), 0, SEEK_CUR);
  struct stat st;
  if (position < 0 || Retrying([&] { return fstat(Fd(file), &st); }) != 0) {
    return FromErrno(errno, PosixCall::Seek);
  }
  *atEnd = position >= st.st_size;
  return kIoOk;
}

// The data and the size reach the disk; the position stays where it is.
// A write lease taken for the write is given up after the sync, whatever it
// answers; the file variable takes the times that the sync leaves (a file
// system that sets them when the data reaches its server).
IoResult CommitFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (const IoResult result = SettleReadAhead(Fd(file), Next::UsesPosition)) return result;
  const bool asSeen = OpenFileAsSeen(file);
  IoResult result = kIoOk;
  while (SyncData(Fd(file)) != 0) {
    if (errno == EINTR) continue;
    result = FromErrno(errno, PosixCall::Commit);
    break;
  }
  KeepWhatTheRunLeft(file, asSeen);
  LetWritersIn(file);
  return result;
}

IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  SettleReadAhead(Fd(file), Next::SetsPosition);  // cannot fail: nothing is put back
  LetWritersIn(file);
  // Never made again, even after EINTR: the number may be another file's by
  // then. The table says what EINTR means here.
  if (close(Fd(file)) != 0) return FromErrno(errno, PosixCall::Close);
  return kIoOk;
}

// The hosted backend: Linux, macOS and the BSDs, POSIX.1-2008 calls only.
//
// The screen is standard error; standard output carries the run-time error
// report alone. SIGINT stands for Ctrl-Break, SIGTERM and SIGHUP for the
// system's own Ctrl-C signal. Files are plain file descriptors, with 32-bit
// positions as on DOS, and every transfer goes to the system at once.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "../platform.h"
#include "../report.h"

namespace {

// What a failing call was doing: the same errno means a different fault in a
// write than in a read.
enum class Op { Open, Read, Write, Seek, Close, Erase, Commit };

// The one map from errno to I/O result codes.
IoResult FromErrno(int err, Op op) {
  switch (err) {
    case ENOENT:
      return kIoFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kIoPathNotFound;
    case EMFILE:
    case ENFILE:
      return kIoTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kIoAccessDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // A commit that finds no room for data it has to write back (delayed
      // allocation) is a write that could not be done.
      if (op == Op::Write || op == Op::Commit) return kIoWriteShort;
      break;
    case EROFS:
      return kIoCriticalBase + 0;  // write-protected
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return kIoCriticalBase + 2;  // drive not ready
    case EIO:
      if (op == Op::Write || op == Op::Close || op == Op::Commit) {
        return kIoCriticalBase + 10;  // write fault
      }
      if (op == Op::Read || op == Op::Seek) return kIoCriticalBase + 11;  // read fault
      break;
    default:
      break;
  }
  return kIoCriticalBase + 12;  // general failure
}

volatile sig_atomic_t BreakFlag = 0;
volatile sig_atomic_t TerminateFlag = 0;

struct sigaction SavedInt, SavedTerm, SavedHup, SavedPipe, SavedFileSize;
bool HandlersInstalled = false;

int TerminalFd = -1;  // the terminal the screen is on, or -1
struct termios SavedTerminal;
bool TerminalChanged = false;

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
// other operation on the file first puts its position back behind the last
// chunk handed out.
struct ReadAhead {
  int Fd = -1;               // the file whose last chunk filled the buffer, or -1
  size_t Length = 0;         // bytes read ahead into ChunkBuffer
  IoResult Failure = kIoOk;  // the read ahead failed with this
};
ReadAhead Ahead;

void OnBreak(int) { BreakFlag = 1; }
void OnTerminate(int) { TerminateFlag = 1; }

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the screen cannot fail: what cannot be shown is dropped
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void RestoreHandlers() {
  if (TerminalChanged) {
    tcsetattr(TerminalFd, TCSANOW, &SavedTerminal);
    TerminalChanged = false;
  }
  if (HandlersInstalled) {
    sigaction(SIGINT, &SavedInt, nullptr);
    sigaction(SIGTERM, &SavedTerm, nullptr);
    sigaction(SIGHUP, &SavedHup, nullptr);
    sigaction(SIGPIPE, &SavedPipe, nullptr);
    sigaction(SIGXFSZ, &SavedFileSize, nullptr);
    HandlersInstalled = false;
  }
}

[[noreturn]] void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  RestoreHandlers();
  if (report != nullptr) WriteAll(STDOUT_FILENO, report, reportLength);
  _exit(exitCode);
}

// Acts on a break or a termination request noted since the last look: the
// run ends here with 255, a break showing "^C" first.
void ExamineBreak() {
  if (BreakFlag != 0) {
    BreakFlag = 0;
    const int input = isatty(STDIN_FILENO) != 0 ? STDIN_FILENO : TerminalFd;
    if (input >= 0) tcflush(input, TCIFLUSH);
    WriteAll(STDERR_FILENO, "^C\r\n", 4);
    Finish(255, nullptr, 0);
  }
  if (TerminateFlag != 0) Finish(255, nullptr, 0);
}

bool EqualIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

template <size_t N>
void CopyName(char (&path)[N], const char* name) {
  const size_t length = strnlen(name, N - 1);
  memcpy(path, name, length);
  path[length] = '\0';
}

// The directory entry a DOS name stands for: the exact spelling when there
// is one; otherwise the entry equal to it ignoring ASCII case (of several,
// the first in byte order); otherwise the name itself, so that the system
// gives its own answer. Returns 0, or the errno of a directory that could not
// be read (too many open files, say): the entry cannot be looked for then,
// and the name itself would wrongly be reported as not found.
int ResolveName(const char* name, char (&path)[256]) {
  CopyName(path, name);
  struct stat st;
  if (lstat(name, &st) == 0 || strchr(name, '/') != nullptr) return 0;
  DIR* dir = opendir(".");
  if (dir == nullptr) return errno;
  bool found = false;
  while (const struct dirent* entry = readdir(dir)) {
    if (!EqualIgnoringCase(entry->d_name, name)) continue;
    if (found && strcmp(entry->d_name, path) >= 0) continue;
    CopyName(path, entry->d_name);
    found = true;
  }
  closedir(dir);
  return 0;
}

int Fd(const FileVar& file) { return static_cast<int>(file.Handle); }

// One read into ChunkBuffer: the bytes read, 0 at the end, -1 with errno.
ssize_t ReadIntoChunkBuffer(int fd) {
  for (;;) {
    const ssize_t n = read(fd, ChunkBuffer, kChunkSize);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Forgets what was read ahead on `fd`, for a seek from the start or a close.
void DropReadAhead(int fd) {
  if (Ahead.Fd == fd) Ahead = ReadAhead{};
}

// Gives back what was read ahead on `fd`: its position goes back behind the
// last chunk handed out, and the bytes and any failure are dropped.
IoResult GiveBackReadAhead(int fd) {
  if (Ahead.Fd != fd) return kIoOk;
  const size_t length = Ahead.Length;
  Ahead = ReadAhead{};
  if (length != 0 && lseek(fd, -static_cast<off_t>(length), SEEK_CUR) < 0) {
    return FromErrno(errno, Op::Seek);
  }
  return kIoOk;
}

}  // namespace

void AssignFile(FileVar& file, const char* name, size_t length) {
  if (length > kMaxFileName) length = kMaxFileName;
  memcpy(file.Name, name, length);
  file.Name[length] = '\0';
  file.Handle = -1;
  file.RecordSize = 1;
  file.IsOpen = false;
}

IoResult OpenFile(FileVar& file, uint16_t recordSize) {
  char path[256];
  if (const int err = ResolveName(file.Name, path)) return FromErrno(err, Op::Open);
  // Anything but a plain file is refused before it is opened, so that a FIFO
  // or a device named like one of our files never blocks or reads forever.
  struct stat st;
  if (stat(path, &st) != 0) return FromErrno(errno, Op::Open);
  if (!S_ISREG(st.st_mode)) return kIoAccessDenied;
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno, Op::Open);
  // The entry may have been replaced between the look and the open. A look
  // that fails gives its own code, like any other failing call.
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return FromErrno(err, Op::Open);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return kIoAccessDenied;
  }
  // The file variable keeps the spelling found, which names the same file
  // to DOS: the erasure and the reopen then need no directory read, and so
  // no descriptor, just as on DOS, where the target may hold the last one.
  CopyName(file.Name, path);
  file.Handle = fd;
  file.RecordSize = recordSize;
  file.IsOpen = true;
  return kIoOk;
}

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (const IoResult result = GiveBackReadAhead(Fd(file))) return result;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t left = static_cast<size_t>(count) * file.RecordSize;
  while (left > 0) {
    const ssize_t n = read(Fd(file), out, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno, Op::Read);
    if (n == 0) return kIoReadShort;
    out += n;
    left -= static_cast<size_t>(n);
  }
  return kIoOk;
}

IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (const IoResult result = GiveBackReadAhead(Fd(file))) return result;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  size_t left = static_cast<size_t>(count) * file.RecordSize;
  while (left > 0) {
    const ssize_t n = write(Fd(file), in, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno, Op::Write);
    if (n == 0) return kIoWriteShort;
    in += n;
    left -= static_cast<size_t>(n);
  }
  return kIoOk;
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  if (!file.IsOpen) return kIoFileNotOpen;
  const ReadAhead ahead = Ahead;
  if (ahead.Fd != Fd(file)) {
    // The buffer may hold another file's read ahead.
    if (const IoResult result = GiveBackReadAhead(ahead.Fd)) return result;
  }
  Ahead = ReadAhead{};
  const bool mine = ahead.Fd == Fd(file);
  if (mine && ahead.Failure != kIoOk) return ahead.Failure;
  size_t n = mine ? ahead.Length : 0;
  if (n == 0) {
    const ssize_t got = ReadIntoChunkBuffer(Fd(file));
    if (got < 0) return FromErrno(errno, Op::Read);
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
  DropReadAhead(Fd(file));  // the position is set from the start
  const off_t offset = static_cast<off_t>(position) * file.RecordSize;
  if (lseek(Fd(file), offset, SEEK_SET) < 0) return FromErrno(errno, Op::Seek);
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
        Ahead.Failure = FromErrno(errno, Op::Read);
      } else {
        Ahead.Length = static_cast<size_t>(n);
      }
    }
    *atEnd = false;
    return kIoOk;
  }
  const off_t position = lseek(Fd(file), 0, SEEK_CUR);
  struct stat st;
  if (position < 0 || fstat(Fd(file), &st) != 0) return FromErrno(errno, Op::Seek);
  *atEnd = position >= st.st_size;
  return kIoOk;
}

// The data and the size reach the disk; the position, and any chunk read
// ahead behind it, stay as they are: syncing changes neither.
IoResult CommitFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  for (;;) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    const int done = fdatasync(Fd(file));
#else
    const int done = fsync(Fd(file));
#endif
    if (done == 0) return kIoOk;
    if (errno == EINTR) continue;
    // A file that cannot be synced (a file system without a cache of its
    // own) has nothing to make durable.
    if (errno == EINVAL) return kIoOk;
    return FromErrno(errno, Op::Commit);
  }
}

IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  DropReadAhead(Fd(file));
  // After EINTR the descriptor is gone all the same (Linux, the BSDs).
  if (close(Fd(file)) != 0 && errno != EINTR) return FromErrno(errno, Op::Close);
  return kIoOk;
}

IoResult EraseFile(FileVar& file) {
  char path[256];
  if (const int err = ResolveName(file.Name, path)) return FromErrno(err, Op::Erase);
  if (unlink(path) != 0) return FromErrno(errno, Op::Erase);
  return kIoOk;
}

void ScreenClear() {
  if (TerminalFd >= 0) WriteAll(STDERR_FILENO, "\x1b[H\x1b[2J", 7);
}

void ScreenWrite(const char* text, size_t length) {
  WriteAll(STDERR_FILENO, text, length);
  ExamineBreak();
}

void ScreenWriteRepeat(char ch, uint32_t count) {
  // Room for the dots of a whole read chunk (1 MiB / 201 = 5217), so that
  // the scan costs one write per chunk.
  char run[8192];
  memset(run, ch, count < sizeof run ? count : sizeof run);
  while (count > 0) {
    const size_t n = count < sizeof run ? count : sizeof run;
    WriteAll(STDERR_FILENO, run, n);
    count -= static_cast<uint32_t>(n);
  }
  ExamineBreak();
}

// -h, --help, -V and --version; any other argument is refused.
ArgumentRules CommandLineRules() { return {true, false, true}; }

// The text as it is: '\n' is the line end here.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno, Op::Write);
    if (n == 0) return kIoWriteShort;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return kIoOk;
}

void StartPlatform() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = OnBreak;
  sigaction(SIGINT, &action, &SavedInt);
  action.sa_handler = OnTerminate;
  sigaction(SIGTERM, &action, &SavedTerm);
  sigaction(SIGHUP, &action, &SavedHup);
  // A screen on a closed pipe must not end the run: such writes are dropped.
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, &SavedPipe);
  // A write past the file size limit fails with EFBIG, a short write, rather
  // than ending the process.
  sigaction(SIGXFSZ, &action, &SavedFileSize);
  HandlersInstalled = true;

  if (isatty(STDERR_FILENO) != 0) {
    TerminalFd = STDERR_FILENO;
#ifdef ECHOCTL
    // The terminal would echo a typed Ctrl-C as "^C" too; the break handling
    // writes it once itself.
    if (tcgetattr(TerminalFd, &SavedTerminal) == 0) {
      struct termios quiet = SavedTerminal;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
      TerminalChanged = tcsetattr(TerminalFd, TCSANOW, &quiet) == 0;
    }
#endif
  }
}

void EndRun(uint8_t exitCode) {
  ExamineBreak();
  Finish(exitCode, nullptr, 0);
}

void RunError(IoResult code, At where) {
  ExamineBreak();
  char report[kReportSize];
  const size_t length = FormatRunError(report, code, where);
  Finish(static_cast<uint8_t>(code), report, length);
}

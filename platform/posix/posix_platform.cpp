// The hosted backend: Linux, macOS and the BSDs, POSIX.1-2008 calls only.
//
// The screen is standard error; standard output carries the run-time error
// report alone. SIGINT stands for Ctrl-Break, SIGTERM and SIGHUP for the
// system's own Ctrl-C signal. Files are plain file descriptors, with 32-bit
// positions as on DOS, and every transfer goes to the system at once.
//
// The process environment is taken as it comes: standard streams may be
// closed or non-blocking, the run may be in the background or moved there
// and back by job control, and the screen may stall.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "posix_errors.h"

namespace {

// The run's signals come without SA_RESTART (a screen write that waits must
// see them): a file call that one interrupts is made again, so that no file
// operation is cut short.
template <typename Call>
int Retrying(Call call) {
  for (;;) {
    const int result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

volatile sig_atomic_t BreakFlag = 0;
volatile sig_atomic_t TerminateFlag = 0;

// The standard streams the run uses: -1 for one that was closed at start and
// could not be opened on /dev/null, so that it is never written to, whatever
// file may hold its number.
int InputFd = STDIN_FILENO;
int ReportFd = STDOUT_FILENO;
int ScreenFd = STDERR_FILENO;

struct sigaction SavedInt, SavedTerm, SavedHup, SavedPipe, SavedFileSize;
struct sigaction SavedStop, SavedContinue, SavedQuit;
bool HandlersInstalled = false;
bool StopHandled = false;      // SIGTSTP has our handler
bool QuitHandled = false;      // SIGQUIT has our handler
bool ContinueHandled = false;  // SIGCONT has our handler

// The signal mask of the run outside its short critical sections.
sigset_t RunMask;

// The terminal the screen is on, or -1. Its echo of control characters is
// off while the run has it in the foreground; these are shared with the
// job control handlers and changed only with their signals blocked.
int TerminalFd = -1;
bool ClearSequence = false;  // the terminal understands ESC[H ESC[2J
struct termios SavedTerminal;
volatile sig_atomic_t TerminalWanted = 0;   // the echo is to be off
volatile sig_atomic_t TerminalChanged = 0;  // SavedTerminal is to be put back

// Where a screen write that waits goes when a break or a request to end
// arrives: armed only around the write and poll calls of a screen write.
sigjmp_buf ScreenJump;
volatile sig_atomic_t ScreenJumpArmed = 0;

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

bool RequestPending() { return BreakFlag != 0 || TerminateFlag != 0; }

// A break or a request to end that arrives while a screen write waits (or is
// about to) cuts the write short, so that a stalled screen cannot hold the
// run: the handler leaves the write for the landing in WriteScreen. Only
// write and poll can be under way then, both async-signal-safe.
void CutScreenWrite() {
  if (ScreenJumpArmed != 0) {
    ScreenJumpArmed = 0;
    siglongjmp(ScreenJump, 1);
  }
}

void OnBreak(int /*signal*/) {
  BreakFlag = 1;
  CutScreenWrite();
}

void OnTerminate(int /*signal*/) {
  TerminateFlag = 1;
  CutScreenWrite();
}

// The signals whose handlers touch the terminal, and SIGTTOU, which a
// terminal call from the background would raise: blocked around every
// terminal call of the run, and while those handlers run.
sigset_t TerminalSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTTOU);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGQUIT);
  return set;
}

sigset_t BlockTerminalSignals() {
  const sigset_t block = TerminalSignals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &block, &old);
  return old;
}

// With SIGTTOU blocked the system performs a terminal call even from the
// background, so this decides: the terminal's modes and its input queue are
// touched only from its foreground process group. Not our controlling
// terminal: not ours to touch either.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group != -1 && group == getpgrp();
}

// Turns the echo of control characters off, keeping the modes found to put
// back, when the run wants it off and is in the foreground. Called with the
// terminal signals blocked.
void QuietTerminal() {
#ifdef ECHOCTL
  if (TerminalWanted == 0 || !InForeground(TerminalFd)) return;
  struct termios current;
  if (tcgetattr(TerminalFd, &current) != 0) return;
  if ((current.c_lflag & ECHOCTL) == 0) return;
  // Turned on again behind our back (a shell while the run was stopped):
  // what was found first is still what the run puts back.
  if (TerminalChanged == 0) SavedTerminal = current;
  current.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
  if (tcsetattr(TerminalFd, TCSANOW, &current) == 0) TerminalChanged = 1;
#endif
}

// Puts the modes found back, from the foreground only. Called with the
// terminal signals blocked.
void PutBackTerminal() {
  if (TerminalChanged == 0 || !InForeground(TerminalFd)) return;
  if (tcsetattr(TerminalFd, TCSANOW, &SavedTerminal) == 0) TerminalChanged = 0;
}

// Makes `signal`'s default action happen now: the process stops or ends
// here. The handler that called it has `signal` blocked.
void TakeDefaultAction(int signal, struct sigaction* handler) {
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  sigemptyset(&fallback.sa_mask);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, handler);
  (void)raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  sigprocmask(SIG_BLOCK, &only, nullptr);
}

// Ctrl-Z: the terminal as it was while the run is stopped, then the stop.
void OnStop(int /*signal*/) {
  const int savedErrno = errno;
  PutBackTerminal();
  struct sigaction ours;
  TakeDefaultAction(SIGTSTP, &ours);
  // Continued (or never stopped, in an orphaned process group).
  sigaction(SIGTSTP, &ours, nullptr);
  QuietTerminal();
  errno = savedErrno;
}

// Back from a stop: the echo goes off again when the run is in the
// foreground; in the background the terminal is the shell's.
void OnContinue(int /*signal*/) {
  const int savedErrno = errno;
  QuietTerminal();
  errno = savedErrno;
}

// Ctrl-\: the terminal as it was, then the end the key asks for.
void OnQuit(int /*signal*/) {
  PutBackTerminal();
  TakeDefaultAction(SIGQUIT, nullptr);
}

// How long the last text of a run that is about to end may wait for the
// screen: a terminal that is busy showing what came before takes it in
// time, a stream that has stalled loses it.
constexpr int kLastTextGraceMs = 200;

int MillisecondsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                          (now.tv_nsec - start.tv_nsec) / 1000000);
}

// Writes what the stream takes within kLastTextGraceMs and drops the rest: a
// byte at a time, each only when poll says the stream takes more, so that no
// write can block. For the text of a run that is about to end.
void WriteWithGrace(int fd, const char* data, size_t length) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (length > 0) {
    const int left = kLastTextGraceMs - MillisecondsSince(start);
    struct pollfd ready = {fd, POLLOUT, 0};
    const int n = poll(&ready, 1, left > 0 ? left : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (ready.revents & POLLOUT) == 0) return;
    const ssize_t written = write(fd, data, 1);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    ++data;
    --length;
  }
}

// Waits until a stream that another process made non-blocking takes more.
// False when it has gone.
bool AwaitRoom(int fd) {
  struct pollfd ready = {fd, POLLOUT, 0};
  if (poll(&ready, 1, -1) < 0) return errno == EINTR;
  return (ready.revents & POLLOUT) != 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// The body of WriteScreen, armed for the cut. True when all of it was
// written.
bool WriteScreenArmed(const char* data, size_t length) {
  while (length > 0) {
    ScreenJumpArmed = 1;
    if (RequestPending()) {
      // Pending before the write began: the text goes out as far as the
      // screen takes it in a short grace, then the caller's look ends the
      // run.
      ScreenJumpArmed = 0;
      WriteWithGrace(ScreenFd, data, length);
      return false;
    }
    const ssize_t n = write(ScreenFd, data, length);
    ScreenJumpArmed = 0;
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ScreenJumpArmed = 1;
      const bool room = !RequestPending() && AwaitRoom(ScreenFd);
      ScreenJumpArmed = 0;
      if (room || RequestPending()) continue;
    }
    return false;  // the screen cannot fail: what cannot be shown is dropped
  }
  return true;
}

// Writes to the screen: continued after partial writes, EINTR retried, and
// on a stream made non-blocking resumed once it takes more. A break or a
// request to end cuts a write that waits short, the rest dropped. True
// when the whole text was written.
bool WriteScreen(const char* data, size_t length) {
  if (ScreenFd < 0) return false;
  if (sigsetjmp(ScreenJump, 0) != 0) {
    // Cut short by a handler, which left its signals blocked.
    sigprocmask(SIG_SETMASK, &RunMask, nullptr);
    return false;
  }
  return WriteScreenArmed(data, length);
}

// Writes the report: continued after partial writes, EINTR retried, waiting
// on a non-blocking stream until it takes more; dropped where the stream
// has gone (SIGPIPE is still ignored here).
void WriteReport(const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(ReportFd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && AwaitRoom(ReportFd)) continue;
    return;
  }
}

void RestoreHandlers() {
  if (!HandlersInstalled) return;
  const sigset_t old = BlockTerminalSignals();
  TerminalWanted = 0;
  PutBackTerminal();
  if (StopHandled) sigaction(SIGTSTP, &SavedStop, nullptr);
  if (QuitHandled) sigaction(SIGQUIT, &SavedQuit, nullptr);
  if (ContinueHandled) sigaction(SIGCONT, &SavedContinue, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &SavedInt, nullptr);
  sigaction(SIGTERM, &SavedTerm, nullptr);
  sigaction(SIGHUP, &SavedHup, nullptr);
  sigaction(SIGXFSZ, &SavedFileSize, nullptr);
}

// Discards what was typed ahead, on the terminal the run reads from or the
// screen's, from the foreground only.
void FlushTypedInput() {
  const int input = InputFd >= 0 && isatty(InputFd) != 0 ? InputFd : TerminalFd;
  if (input < 0) return;
  const sigset_t old = BlockTerminalSignals();
  if (InForeground(input)) tcflush(input, TCIFLUSH);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Acts on a break or a termination request noted since the last look: the
// run ends here with 255, a break showing "^C" first, as far as the screen
// takes it in a short grace.
void ExamineBreak() {
  if (BreakFlag != 0) {
    BreakFlag = 0;
    FlushTypedInput();
    if (ScreenFd >= 0) WriteWithGrace(ScreenFd, "^C\r\n", 4);
    backend::Finish(255, nullptr, 0);
  }
  if (TerminateFlag != 0) backend::Finish(255, nullptr, 0);
}

// Opens a closed standard stream on /dev/null, so that no file of the run
// takes its number and gets the screen or the report written into it; the
// run then goes as with the stream sent to /dev/null. Where that fails, the
// stream is never used.
void KeepStreamOpen(int fd, int* use) {
  if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
  const int null =
      Retrying([&] { return open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY); });
  if (null == fd) return;  // the lowest free number: the streams below are open
  if (null >= 0) close(null);
  *use = -1;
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
  if (Retrying([&] { return lstat(name, &st); }) == 0 || strchr(name, '/') != nullptr) return 0;
  DIR* dir;
  do {
    dir = opendir(".");
  } while (dir == nullptr && errno == EINTR);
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

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.Known && b.Known && a.Volume == b.Volume && a.Index == b.Index;
}

// Where the name of `file` leads now, as its spelling found names it: 0 and
// `now` set, or the errno of the look.
int NamedIdentity(const FileVar& file, FileIdentity* now) {
  struct stat st;
  if (Retrying([&] { return stat(file.Name, &st); }) != 0) return errno;
  *now = IdentityOf(st);
  return 0;
}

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

IoResult OpenFile(FileVar& file, uint16_t recordSize) {
  char path[256];
  if (const int err = ResolveName(file.Name, path)) return FromErrno(err, PosixCall::Open);
  // Anything but a plain file is refused before it is opened, so that a FIFO
  // or a device named like one of our files never blocks or reads forever.
  struct stat st;
  if (Retrying([&] { return stat(path, &st); }) != 0) return FromErrno(errno, PosixCall::Open);
  if (!S_ISREG(st.st_mode)) return kIoAccessDenied;
  const int fd = Retrying([&] { return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return FromErrno(errno, PosixCall::Open);
  // The entry may have been replaced between the look and the open. A look
  // that fails gives its own code, like any other failing call.
  if (Retrying([&] { return fstat(fd, &st); }) != 0) {
    const int err = errno;
    close(fd);
    return FromErrno(err, PosixCall::Open);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return kIoAccessDenied;
  }
  // The file variable keeps the spelling found, which names the same file
  // to DOS: the erasure and the reopen then need no directory read, and so
  // no descriptor, just as on DOS, where the target may hold the last one.
  CopyName(file.Name, path);
  if (!file.Found.Known) file.Found = IdentityOf(st);
  file.Handle = fd;
  file.RecordSize = recordSize;
  file.IsOpen = true;
  return kIoOk;
}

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

IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (const IoResult result = SettleReadAhead(Fd(file), Next::UsesPosition)) return result;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  size_t left = static_cast<size_t>(count) * file.RecordSize;
  while (left > 0) {
    const ssize_t n = write(Fd(file), in, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno, PosixCall::Write);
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
IoResult CommitFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (const IoResult result = SettleReadAhead(Fd(file), Next::UsesPosition)) return result;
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
    return FromErrno(errno, PosixCall::Commit);
  }
}

IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  SettleReadAhead(Fd(file), Next::SetsPosition);  // cannot fail: nothing is put back
  // After EINTR the descriptor is gone all the same (Linux, the BSDs).
  if (close(Fd(file)) != 0 && errno != EINTR) return FromErrno(errno, PosixCall::Close);
  return kIoOk;
}

IoResult EraseFile(FileVar& file) {
  char path[256];
  if (const int err = ResolveName(file.Name, path)) return FromErrno(err, PosixCall::Erase);
  if (file.Found.Known) {
    // Another file moved in under the name is not the one the run read.
    FileIdentity now{};
    if (const int err = NamedIdentity(file, &now)) return FromErrno(err, PosixCall::Erase);
    if (!SameIdentity(now, file.Found)) return kIoFileChanged;
  }
  if (Retrying([&] { return unlink(path); }) != 0) return FromErrno(errno, PosixCall::Erase);
  return kIoOk;
}

IoResult CheckSameFile(FileVar& file) {
  if (!file.Found.Known) return kIoOk;
  FileIdentity now{};
  if (const int err = NamedIdentity(file, &now)) {
    return err == ENOENT ? IoResult{kIoFileChanged} : FromErrno(err, PosixCall::Open);
  }
  if (!SameIdentity(now, file.Found)) return kIoFileChanged;
  if (file.IsOpen) {
    struct stat st;
    if (Retrying([&] { return fstat(Fd(file), &st); }) != 0) {
      return FromErrno(errno, PosixCall::Open);
    }
    if (!SameIdentity(IdentityOf(st), file.Found)) return kIoFileChanged;
  }
  return kIoOk;
}

bool SameFile(const FileVar& a, const FileVar& b) { return SameIdentity(a.Found, b.Found); }

void ScreenClear() {
  if (ClearSequence) WriteScreen("\x1b[H\x1b[2J", 7);
}

void ScreenWrite(const char* text, size_t length) {
  WriteScreen(text, length);
  ExamineBreak();
}

void ScreenWriteRepeat(char ch, uint32_t count) {
  // Room for the dots of a whole read chunk (1 MiB / 201 = 5217), so that
  // the scan costs one write per chunk.
  char run[8192];
  memset(run, ch, count < sizeof run ? count : sizeof run);
  while (count > 0) {
    const size_t n = count < sizeof run ? count : sizeof run;
    if (!WriteScreen(run, n)) break;
    count -= static_cast<uint32_t>(n);
  }
  ExamineBreak();
}

// The options; any other argument is refused.
ArgumentRules CommandLineRules() { return {true, false, true}; }

IoResult EnterDirectory(const char* path) {
  if (Retrying([&] { return chdir(path); }) != 0) return FromErrno(errno, PosixCall::Open);
  return kIoOk;
}

// The text as it is: '\n' is the line end here.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && AwaitRoom(fd)) continue;
    if (n < 0) return FromErrno(errno, PosixCall::Write);
    if (n == 0) return kIoWriteShort;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return kIoOk;
}

void StartPlatform() {
  // Before anything else is opened.
  KeepStreamOpen(STDIN_FILENO, &InputFd);
  KeepStreamOpen(STDOUT_FILENO, &ReportFd);
  KeepStreamOpen(STDERR_FILENO, &ScreenFd);

  sigprocmask(SIG_BLOCK, nullptr, &RunMask);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // No SA_RESTART: a break or a request to end must not leave a screen
  // write waiting; every file call retries EINTR itself.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_handler = OnBreak;
  sigaction(SIGINT, &action, &SavedInt);
  action.sa_handler = OnTerminate;
  sigaction(SIGTERM, &action, &SavedTerm);
  sigaction(SIGHUP, &action, &SavedHup);
  // A screen or a report on a closed pipe must not end the run: such writes
  // are dropped.
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, &SavedPipe);
  // A write past the file size limit fails with EFBIG, a short write, rather
  // than ending the process.
  sigaction(SIGXFSZ, &action, &SavedFileSize);
  HandlersInstalled = true;

  if (ScreenFd < 0 || isatty(ScreenFd) == 0) return;
  TerminalFd = ScreenFd;
  // A terminal that cannot clear would show the sequence as garbage.
  const char* term = getenv("TERM");
  ClearSequence = term != nullptr && term[0] != '\0' && strcmp(term, "dumb") != 0;
#ifdef ECHOCTL
  // The terminal would echo a typed Ctrl-C as "^C" too; the break handling
  // writes it once itself. Job control and the quit key must find the
  // terminal's modes as they were, so their handlers put them back first.
  // A stop or quit signal that the run was started with ignored stays so.
  action.sa_mask = TerminalSignals();
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = SA_RESTART;
  const sigset_t old = BlockTerminalSignals();
  sigaction(SIGTSTP, nullptr, &SavedStop);
  if (SavedStop.sa_handler != SIG_IGN) {
    action.sa_handler = OnStop;
    StopHandled = sigaction(SIGTSTP, &action, nullptr) == 0;
  }
  sigaction(SIGQUIT, nullptr, &SavedQuit);
  if (SavedQuit.sa_handler != SIG_IGN) {
    action.sa_handler = OnQuit;
    QuitHandled = sigaction(SIGQUIT, &action, nullptr) == 0;
  }
  action.sa_handler = OnContinue;
  ContinueHandled = sigaction(SIGCONT, &action, &SavedContinue) == 0;
  TerminalWanted = 1;
  QuietTerminal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
#endif
}

namespace backend {

void ExamineBreakAtExit() { ExamineBreak(); }

// SIGPIPE stays ignored until the report is written, so that a reader that
// has gone loses the report and not the exit code.
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  RestoreHandlers();
  if (report != nullptr && ReportFd >= 0) WriteReport(report, reportLength);
  if (HandlersInstalled) sigaction(SIGPIPE, &SavedPipe, nullptr);
  _exit(exitCode);
}

}  // namespace backend

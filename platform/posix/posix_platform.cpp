// The hosted backend: Linux, macOS and the BSDs, POSIX.1-2008 calls only.
//
// The screen is standard error; standard output carries the run-time error
// report alone. SIGINT stands for Ctrl-Break, SIGTERM and SIGHUP for the
// system's own Ctrl-C signal; after the clean-up a break or a request ends
// the process by its own signal, so that a calling shell sees how the run
// ended. A signal that the run was started with ignored stays ignored.
// Files are plain file descriptors, with 32-bit positions as on DOS, and
// every transfer goes to the system at once.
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
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "path_walk.h"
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
// The signal of a request to end (SIGTERM or SIGHUP), the first that came;
// 0 for none.
volatile sig_atomic_t TerminateSignal = 0;

// The standard streams the run uses: -1 for one that was closed at start and
// could not be opened on /dev/null, so that it is never written to, whatever
// file may hold its number.
int InputFd = STDIN_FILENO;
int ReportFd = STDOUT_FILENO;
int ScreenFd = STDERR_FILENO;

// Dispositions are never put back: they end with the process, and a signal
// that came between putting them back and the end would otherwise decide
// the exit code. Only the terminal's modes are put back.
bool HandlersInstalled = false;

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

// Where a write to a standard stream goes when the grace after a break or a
// request to end has run out: armed only around the write and poll calls of
// such a write.
sigjmp_buf StreamJump;
volatile sig_atomic_t StreamJumpArmed = 0;

// The short grace a standard stream gets once a break or a request to end
// has come: a write under way goes on as long as the stream takes bytes,
// and "^C" follows, but at the end of the grace whatever is left is
// dropped and nothing is waited for again. It starts at the request when
// a write is under way, or at the next write or look at the flags; one
// timer (SIGALRM) ends it, so that a write that blocks is cut however the
// request and the write call met.
constexpr int kGraceMs = 200;
volatile sig_atomic_t GraceStarted = 0;
volatile sig_atomic_t GraceOver = 0;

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

bool RequestPending() { return BreakFlag != 0 || TerminateSignal != 0; }

// The end of the grace: a write that is still waiting is left for the
// landing in WriteStream. Only write and poll can be under way then, both
// async-signal-safe.
void OnGraceOver(int /*signal*/) {
  GraceOver = 1;
  if (StreamJumpArmed != 0) {
    StreamJumpArmed = 0;
    siglongjmp(StreamJump, 1);
  }
}

// Starts the grace, once. Called from the request handlers too: sigaction is
// async-signal-safe, and setitimer is a plain system call on every system
// this runs on.
void StartGrace() {
  if (GraceStarted != 0) return;
  GraceStarted = 1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  // Calls that it interrupts elsewhere (a terminal call, a file call) go on.
  action.sa_flags = SA_RESTART;
  action.sa_handler = OnGraceOver;
  sigaction(SIGALRM, &action, nullptr);
  struct itimerval once;
  memset(&once, 0, sizeof once);
  once.it_value.tv_usec = static_cast<suseconds_t>(kGraceMs) * 1000;
  setitimer(ITIMER_REAL, &once, nullptr);
}

// A request that comes while a write to a standard stream is under way
// interrupts a write that waits (the handlers come without SA_RESTART):
// what it has written so far counts, and it goes on in the grace.
void OnBreak(int /*signal*/) {
  BreakFlag = 1;
  if (StreamJumpArmed != 0) StartGrace();
}

void OnTerminate(int signal) {
  if (TerminateSignal == 0) TerminateSignal = signal;
  if (StreamJumpArmed != 0) StartGrace();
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
// terminal: not ours to touch either. The look and the terminal call that
// follows it are two calls: a SIGSTOP, or another process's tcsetpgrp,
// between them can still make that call from the background. No system
// offers the two as one, so this is a known limit.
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
  if (Retrying([] { return tcsetattr(TerminalFd, TCSANOW, &SavedTerminal); }) == 0) {
    TerminalChanged = 0;
  }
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

// Waits until a stream that another process made non-blocking takes more.
// False when it has gone.
bool AwaitRoom(int fd) {
  struct pollfd ready = {fd, POLLOUT, 0};
  if (poll(&ready, 1, -1) < 0) return errno == EINTR;
  return (ready.revents & POLLOUT) != 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// What WriteStream gives for a text that the end of the grace cut short.
constexpr IoResult kCut = 0xFFFF;

// The body of WriteStream, armed for the cut while it writes or waits.
IoResult WriteStreamArmed(int fd, const char* data, size_t length) {
  while (length > 0) {
    // Armed first: a request from here on starts the grace itself, and the
    // end of the grace from here on cuts the call below.
    StreamJumpArmed = 1;
    if (RequestPending()) StartGrace();
    if (GraceOver != 0) {
      StreamJumpArmed = 0;
      return kCut;
    }
    const ssize_t n = write(fd, data, length);
    StreamJumpArmed = 0;
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return kIoWriteShort;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FromErrno(errno, PosixCall::Write);
    StreamJumpArmed = 1;
    const bool room = GraceOver == 0 && AwaitRoom(fd);
    StreamJumpArmed = 0;
    if (!room && GraceOver == 0) return kIoWriteShort;  // the stream has gone
  }
  return kIoOk;
}

// The one writer of the standard streams: the screen, the report, the usage
// and version texts. Continued after partial writes, EINTR retried, and on
// a stream made non-blocking resumed once it takes more. Once a break or a
// request to end has come, the text gets the grace: kCut when its end came
// first, the rest dropped. Otherwise 0, or the I/O result of a failure.
IoResult WriteStream(int fd, const char* data, size_t length) {
  if (fd < 0) return kIoOk;  // a stream never usable: dropped, as on /dev/null
  if (sigsetjmp(StreamJump, 0) != 0) {
    // Cut by the end of the grace, whose handler left its signals blocked.
    sigprocmask(SIG_SETMASK, &RunMask, nullptr);
    return kCut;
  }
  return WriteStreamArmed(fd, data, length);
}

// Writes to the screen; what cannot be shown is dropped, since the screen
// cannot fail. True when the whole text was written.
bool WriteScreen(const char* data, size_t length) {
  return ScreenFd >= 0 && WriteStream(ScreenFd, data, length) == kIoOk;
}

// The one thing the exit sequence puts back: the terminal's modes, from the
// foreground only. The job control handlers stay, with nothing left to do
// for the terminal.
void PutBackTerminalForGood() {
  if (!HandlersInstalled) return;
  const sigset_t old = BlockTerminalSignals();
  TerminalWanted = 0;
  PutBackTerminal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Ends the process by `signal` with its default action, as a break or a
// request to end asks: a calling shell sees the run killed by it (status
// 128 + the signal) and stops a loop of runs, as it does for programs that
// take no signal themselves. Everything else of the exit sequence is done.
[[noreturn]] void EndBySignal(int signal) {
  PutBackTerminalForGood();
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  TakeDefaultAction(signal, nullptr);
  _exit(255);  // not reached: the default action of these signals ends the process
}

// Discards what was typed ahead, on the terminal the run reads from or the
// screen's, from the foreground only.
void FlushTypedInput() {
  const int input = InputFd >= 0 && isatty(InputFd) != 0 ? InputFd : TerminalFd;
  if (input < 0) return;
  const sigset_t old = BlockTerminalSignals();
  if (InForeground(input)) Retrying([&] { return tcflush(input, TCIFLUSH); });
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Acts on a break or a termination request noted since the last look: the
// run ends here by its signal, a break showing "^C" first, as far as the
// screen takes it in what is left of the grace.
void ExamineBreak() {
  if (BreakFlag != 0) {
    StartGrace();
    BreakFlag = 0;
    FlushTypedInput();
    WriteScreen("^C\r\n", 4);
    EndBySignal(SIGINT);
  }
  if (TerminateSignal != 0) EndBySignal(TerminateSignal);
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

// Gives `signal` to `action` unless the run was started with it ignored
// (nohup, a background job of a script, a stop key turned off): such a
// signal stays ignored for the whole run.
void TakeUnlessIgnored(int signal, const struct sigaction& action) {
  struct sigaction found;
  if (sigaction(signal, nullptr, &found) != 0 || found.sa_handler == SIG_IGN) return;
  sigaction(signal, &action, nullptr);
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

int Fd(const FileVar& file) { return static_cast<int>(file.Handle); }

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// --- Whom the run trusts ------------------------------------------------------
//
// The run writes into the folder's files for whoever runs it, root above
// all. What a user other than the running one (and root) can change, that
// user could turn into a way to have the run write elsewhere: a name swapped
// for a link to a system file between two steps, a file of theirs under the
// program's name. Such a folder or file is refused before anything is
// touched; what the run does accept it still uses with care (below). The
// rule, and the walk that judges it along the whole way to each file, are
// path_walk.cpp's.

// --- The folder -------------------------------------------------------------

// The installation folder, opened once at the first file operation (after
// the command line, which may have changed the working folder): every name
// is looked up relative to it, so that a folder renamed or replaced meanwhile
// is not followed. -1 before; FolderFailure the I/O result of an entry that
// failed.
int FolderFd = -1;
IoResult FolderFailure = kIoOk;
// Whether /proc/self/fd reopens a descriptor of the folder: where it does,
// a file is looked at through a descriptor that names no data (O_PATH) and
// opened through that descriptor, so that the file opened is the one looked
// at, and a FIFO or device swapped in is never opened at all.
bool ReopenThroughProc = false;

#ifdef O_PATH
// "/proc/self/fd/" and the descriptor's number.
void ProcPath(int fd, char (&path)[32]) {
  static const char kPrefix[] = "/proc/self/fd/";
  memcpy(path, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && n < sizeof digits);
  size_t at = sizeof kPrefix - 1;
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
}
#endif

// Opens the folder and refuses it when others can change it. 0, or the I/O
// result of an open that failed; every later file operation gets that too.
IoResult EnterFolder() {
  if (FolderFd >= 0) return kIoOk;
  if (FolderFailure != kIoOk) return FolderFailure;
  // --- trust: the folder reached from / and judged on the whole way ---
  struct stat st;
  const IoResult entered = trust::EnterInstallFolder(&FolderFd, &st);
  if (entered != kIoOk) {
    FolderFd = -1;
    if (entered != kIoNotTrusted) FolderFailure = entered;
    return entered;
  }
  // --- end trust ---
#ifdef O_PATH
  char proc[32];
  ProcPath(FolderFd, proc);
  struct stat again;
  ReopenThroughProc =
      stat(proc, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino;
#endif
  return kIoOk;
}

// --- Names ------------------------------------------------------------------

// The directory entry a DOS name stands for: the exact spelling when there
// is one; otherwise the entry equal to it ignoring ASCII case (of several,
// the first in byte order); otherwise the name itself, so that the system
// gives its own answer. Returns 0, or the errno of a directory that could not
// be read (too many open files, say): the entry cannot be looked for then,
// and the name itself would wrongly be reported as not found. `mixedOwners`
// tells whether the entries that match belong to different users.
int ResolveName(const char* name, char (&path)[256], bool* mixedOwners) {
  CopyName(path, name);
  *mixedOwners = false;
  struct stat st;
  if (Retrying([&] { return fstatat(FolderFd, name, &st, AT_SYMLINK_NOFOLLOW); }) == 0 ||
      strchr(name, '/') != nullptr) {
    return 0;
  }
  const int fd = Retrying([] { return openat(FolderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    close(fd);
    return err;
  }
  bool found = false;
  uid_t owner = 0;
  while (const struct dirent* entry = readdir(dir)) {
    if (!EqualIgnoringCase(entry->d_name, name)) continue;
    if (Retrying([&] { return fstatat(FolderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      continue;  // gone meanwhile
    }
    if (found && st.st_uid != owner) *mixedOwners = true;
    owner = st.st_uid;
    if (found && strcmp(entry->d_name, path) >= 0) continue;
    CopyName(path, entry->d_name);
    found = true;
  }
  closedir(dir);
  return 0;
}

// --- trust: what a name leads to, resolved one component at a time ---
using trust::CloseLook;
using trust::Look;

int LookAt(const char* name, bool withFd, Look* look) {
  return trust::LookAt(FolderFd, name, withFd, look);
}
// --- end trust ---

// How long an open waits for the holder of a lease on the file (a file
// server's oplock or delegation) to give it up. The kernel takes the lease
// away itself after its lease-break time (45 seconds unless set otherwise).
constexpr int kLeaseWaitMs = 60000;
constexpr long kLeasePollNs = 10000000;  // 10 ms

int MillisecondsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                          (now.tv_nsec - start.tv_nsec) / 1000000);
}

// Opens for reading and writing the regular file that `look` found: through
// its descriptor where /proc allows, otherwise by its name in the folder
// that holds it, never following a link. Never with a blocking open,
// so that nothing swapped in between can hold the run: a lease answers a
// non-blocking open with EWOULDBLOCK once the kernel has asked its holder to
// give it up, and the open is made again until it is given up.
int OpenLooked(const Look& look) {
  constexpr int kFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int fd = -1;
#ifdef O_PATH
    if (ReopenThroughProc && look.fd >= 0) {
      char proc[32];
      ProcPath(look.fd, proc);
      fd = Retrying([&] { return open(proc, kFlags); });
    } else
#endif
    {
      // --- trust: by name, in the folder the walk ended in ---
      fd = Retrying([&] { return openat(look.folderFd, look.leaf, kFlags | O_NOFOLLOW); });
      // --- end trust ---
    }
    if (fd >= 0 || (errno != EWOULDBLOCK && errno != EAGAIN)) return fd;
    if (MillisecondsSince(start) > kLeaseWaitMs) return -1;
    // A break or a request to end is not held up by the wait.
    if (RequestPending()) ExamineBreak();
    struct timespec pause = {0, kLeasePollNs};
    nanosleep(&pause, nullptr);
  }
}

// The descriptors that keep each file found in place (FileVar::Pin): a file
// that the run has found cannot be freed while it holds one, so no other
// file can take its device and inode between the run's steps. Files found
// by several file variables (the presence test's and the setup file's)
// share one.
struct PinnedFile {
  FileIdentity identity;
  int fd;
};
PinnedFile Pins[4];
size_t PinCount = 0;

// Keeps `look`'s descriptor as the pin of its file, or hands it back closed
// where the file has one already. The pin's descriptor, or -1.
intptr_t Pin(Look* look) {
  if (look->fd < 0) return -1;
  const FileIdentity identity = IdentityOf(look->st);
  for (size_t i = 0; i < PinCount; ++i) {
    if (SameIdentity(Pins[i].identity, identity)) {
      CloseLook(look);
      return Pins[i].fd;
    }
  }
  if (PinCount == sizeof Pins / sizeof Pins[0]) {
    CloseLook(look);
    return -1;
  }
  Pins[PinCount++] = PinnedFile{identity, look->fd};
  const int fd = look->fd;
  look->fd = -1;
  return fd;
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
  if (const IoResult result = EnterFolder()) return result;
  // The first open of a file variable finds the file; every later one must
  // be the file found, which the look before each write makes sure of.
  const bool first = !file.Found.Known;
  char path[256];
  bool mixedOwners = false;
  if (first) {
    if (const int err = ResolveName(file.Name, path, &mixedOwners)) {
      return FromErrno(err, PosixCall::Open);
    }
  } else {
    CopyName(path, file.Name);
  }
  Look look;
  // --- trust: a link or folder on the way that fails the rule ---
  if (const int err = LookAt(path, true, &look)) {
    CloseLook(&look);
    if (err == trust::kDistrusted) return first ? kIoNotTrusted : IoResult{kIoFileChanged};
    return FromErrno(err, PosixCall::Open);
  }
  // --- end trust ---
  // Anything but a plain file is refused before it is opened, so that a FIFO
  // or a device named like one of our files never blocks or reads forever.
  if (!S_ISREG(look.st.st_mode)) {
    CloseLook(&look);
    return kIoAccessDenied;
  }
  if (first) {
    // --- trust: the file itself ---
    if (const IoResult distrust = trust::JudgeFile(look, mixedOwners)) {
      CloseLook(&look);
      return distrust;
    }
    // --- end trust ---
  }
  // No write permission for anyone: read-only, as DOS's attribute, for root
  // too.
  if ((look.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    CloseLook(&look);
    return kIoAccessDenied;
  }
  const int fd = OpenLooked(look);
  if (fd < 0) {
    const int err = errno;
    CloseLook(&look);
    return FromErrno(err, PosixCall::Open);
  }
  // What was opened must be what was looked at: by name again, the entry
  // may have been replaced in between. A look that fails gives its own
  // code, like any other failing call.
  struct stat st;
  if (Retrying([&] { return fstat(fd, &st); }) != 0) {
    const int err = errno;
    close(fd);
    CloseLook(&look);
    return FromErrno(err, PosixCall::Open);
  }
  if (!S_ISREG(st.st_mode) || !SameIdentity(IdentityOf(st), IdentityOf(look.st))) {
    close(fd);
    CloseLook(&look);
    return kIoFileChanged;
  }
  // The file variable keeps the spelling found, which names the same file
  // to DOS: the erasure and the reopen then need no directory read, and so
  // no descriptor, just as on DOS, where the target may hold the last one.
  CopyName(file.Name, path);
  if (first) {
    file.Found = IdentityOf(st);
    file.Pin = Pin(&look);
  } else {
    CloseLook(&look);
  }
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
  if (const IoResult result = EnterFolder()) return result;
  char path[256];
  bool mixedOwners = false;
  if (file.Found.Known) {
    CopyName(path, file.Name);
  } else if (const int err = ResolveName(file.Name, path, &mixedOwners)) {
    return FromErrno(err, PosixCall::Erase);
  }
  if (file.Found.Known) {
    // Another file moved in under the name is not the one the run read. The
    // system removes names, not files: between this look and the removal a
    // name is still free to change.
    Look look;
    const int err = LookAt(path, false, &look);
    CloseLook(&look);
    if (err == trust::kDistrusted) return kIoFileChanged;
    if (err != 0) return FromErrno(err, PosixCall::Erase);
    if (!SameIdentity(IdentityOf(look.st), file.Found)) return kIoFileChanged;
  }
  if (Retrying([&] { return unlinkat(FolderFd, path, 0); }) != 0) {
    return FromErrno(errno, PosixCall::Erase);
  }
  return kIoOk;
}

namespace backend {

IoResult IdentityOfName(FileVar& file, FileIdentity* named) {
  if (const IoResult result = EnterFolder()) return result;
  Look look;
  const int err = LookAt(file.Name, false, &look);
  CloseLook(&look);
  // A name that leads through what the rule refuses leads to no file the
  // run would follow.
  if (err == trust::kDistrusted || err == ENOENT || err == ENOTDIR) return kIoOk;
  if (err != 0) return FromErrno(err, PosixCall::Open);
  *named = IdentityOf(look.st);
  return kIoOk;
}

IoResult IdentityOfOpenFile(FileVar& file, FileIdentity* open) {
  struct stat st;
  if (Retrying([&] { return fstat(Fd(file), &st); }) != 0) return FromErrno(errno, PosixCall::Open);
  *open = IdentityOf(st);
  return kIoOk;
}

}  // namespace backend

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

// --- trust: the way to DIR walked and judged as the installation folder's ---
IoResult EnterDirectory(const char* path) { return trust::EnterGivenDirectory(path); }
// --- end trust ---

// The text as it is: '\n' is the line end here. A text that a break or a
// request to end cuts short ends the run as it would end at a screen write.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const IoResult result =
      WriteStream(stream == StandardStream::Output ? ReportFd : ScreenFd, text, length);
  if (result == kCut) ExamineBreak();
  return result;
}

void StartPlatform() {
  // Before anything else is opened.
  KeepStreamOpen(STDIN_FILENO, &InputFd);
  KeepStreamOpen(STDOUT_FILENO, &ReportFd);
  KeepStreamOpen(STDERR_FILENO, &ScreenFd);

  // The grace's timer must be able to end a write that waits.
  sigprocmask(SIG_BLOCK, nullptr, &RunMask);
  sigdelset(&RunMask, SIGALRM);
  sigprocmask(SIG_SETMASK, &RunMask, nullptr);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // No SA_RESTART: a break or a request to end must interrupt a write to a
  // standard stream that waits; every file call retries EINTR itself.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaddset(&action.sa_mask, SIGALRM);
  action.sa_handler = OnBreak;
  TakeUnlessIgnored(SIGINT, action);
  action.sa_handler = OnTerminate;
  TakeUnlessIgnored(SIGTERM, action);
  TakeUnlessIgnored(SIGHUP, action);
  // A screen or a report on a closed pipe must not end the run: such writes
  // are dropped. A write past the file size limit fails with EFBIG, a short
  // write, rather than ending the process; the report's too.
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);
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
  action.sa_handler = OnStop;
  TakeUnlessIgnored(SIGTSTP, action);
  action.sa_handler = OnQuit;
  TakeUnlessIgnored(SIGQUIT, action);
  action.sa_handler = OnContinue;
  sigaction(SIGCONT, &action, nullptr);
  TerminalWanted = 1;
  QuietTerminal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
#endif
}

namespace backend {

void ExamineBreakAtExit() { ExamineBreak(); }

// SIGPIPE and SIGXFSZ stay ignored, so that a reader that has gone or a
// file size limit loses the report and not the exit code. A report that a
// break or a request to end cuts short ends the run as that asks.
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  PutBackTerminalForGood();
  if (report != nullptr && WriteStream(ReportFd, report, reportLength) == kCut) ExamineBreak();
  _exit(exitCode);
}

}  // namespace backend

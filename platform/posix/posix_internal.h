// What the files of the hosted backend share, and nothing else: each file
// owns its state, and the others reach it through the functions declared
// here. Included by platform/posix/*.cpp only, never by the core.
//
// The backend calls POSIX.1-2008 functions. What a system may lack beyond
// that is decided here, in the one section below, so that no other file of
// the backend holds a preprocessor test: O_PATH, with /proc/self/fd to open
// through it (Linux), ECHOCTL (Linux, macOS and the BSDs), the
// synchronized I/O option (fdatasync), nanosecond file times and leases
// (F_SETLEASE, Linux); ENOMEDIUM is looked for in the error table,
// posix_errors.h.
//
// The files, by concern:
//   signals.cpp   signals and the grace, the process's start and end
//   terminal.cpp  the terminal's modes and job control
//   streams.cpp   the standard streams and the screen
//   trust.cpp     whom the run trusts
//   folder.cpp    the installation folder, names and what they lead to
//   files.cpp     opens, leases, pins, the erasure, the identity looks
//   file_io.cpp   reads, writes, the read ahead, the commit, the close
#ifndef QVUPGRADE_PLATFORM_POSIX_POSIX_INTERNAL_H
#define QVUPGRADE_PLATFORM_POSIX_POSIX_INTERNAL_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "../platform.h"

namespace hosted {

// --- What the system offers beyond POSIX.1-2008 ------------------------------

// O_PATH: a descriptor that names a file and opens no data; 0 where the
// system has none, and then no code path asks for one (kHavePathDescriptors).
#ifdef O_PATH
constexpr int kOPath = O_PATH;
#else
constexpr int kOPath = 0;
#endif
constexpr bool kHavePathDescriptors = kOPath != 0;

// The terminal's echo of control characters as "^C"; 0 where it has none.
#ifdef ECHOCTL
constexpr tcflag_t kEchoControl = ECHOCTL;
#else
constexpr tcflag_t kEchoControl = 0;
#endif

// A write lease (F_SETLEASE with F_WRLCK): another process's open of the
// file for writing, or its truncation, waits until the holder gives it up.
// Linux only; elsewhere nothing takes one (kHaveLeases).
#ifdef F_SETLEASE
constexpr bool kHaveLeases = true;
inline int SetWriteLease(int fd, bool on) { return fcntl(fd, F_SETLEASE, on ? F_WRLCK : F_UNLCK); }
#else
constexpr bool kHaveLeases = false;
inline int SetWriteLease(int /*fd*/, bool /*on*/) { return -1; }
#endif

// A file's change and modification times in nanoseconds, as POSIX.1-2008
// gives them (st_ctim, st_mtim).
inline uint64_t Nanoseconds(const struct timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Makes a file's data and size durable: fdatasync where the system has the
// synchronized I/O option, fsync otherwise. 0, or -1 with errno.
inline int SyncData(int fd) {
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  return fdatasync(fd);
#else
  return fsync(fd);
#endif
}

// --- Small helpers ------------------------------------------------------------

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

// Copies a NUL-terminated name into `path`, cut to fit.
template <size_t N>
void CopyName(char (&path)[N], const char* name) {
  const size_t length = strnlen(name, N - 1);
  memcpy(path, name, length);
  path[length] = '\0';
}

inline int Fd(const FileVar& file) { return static_cast<int>(file.Handle); }

// --- signals.cpp ---------------------------------------------------------------

// Whether a break or a request to end has been noted and not yet acted on.
bool RequestPending();

// Acts on a break or a request to end noted since the last look: the run
// ends here by its signal, a break showing "^C" first, as far as the screen
// takes it in what is left of the grace. Returns when none was noted.
void ExamineBreak();

// Every signal the run handles: each of its handlers runs with all of them
// blocked, so that none interrupts another.
sigset_t RunSignals();

// Makes `signal`'s default action happen now, from its handler, which has
// `signal` blocked: the process stops or ends here. `handler`, when not
// null, receives the handler that was in place.
void TakeDefaultAction(int signal, struct sigaction* handler);

// Gives `signal` to `action` unless the run was started with it ignored.
void TakeUnlessIgnored(int signal, const struct sigaction& action);

// The grace of the standard streams, kept by their writer: whether it is in
// force (a break or a request to end has come), what is left of it in
// milliseconds (beginning it where it has not begun; 0 once it has run out,
// for good), and that the stream has just taken bytes.
bool GraceInForce();
int GraceLeftMs();
void NoteStreamTook();

// Starts or stops the writer's tick (SIGALRM every few milliseconds), which
// interrupts a write or a wait that blocks, so that the writer looks at the
// flags and the grace again.
void SetTick(bool on);

// --- terminal.cpp --------------------------------------------------------------

// The signals whose handlers touch the terminal, and SIGTTOU, which a
// terminal call from the background would raise: blocked around every
// terminal call of the run, and while those handlers run.
sigset_t TerminalSignals();

// Takes the terminal that the screen `screenFd` is on, if it is one: the
// echo of control characters off while the run has it in the foreground,
// job control and the quit key handled so that they find its modes as they
// were. Called once, at start, with the run's break handlers in place.
void StartTerminal(int screenFd);

// Whether the screen is a terminal that understands ESC[H ESC[2J.
bool TerminalClears();

// Puts the terminal's modes back for good, from the foreground only.
void PutBackTerminalForGood();

// Discards what was typed ahead, on `inputFd` where it is a terminal, else
// on the screen's, from the foreground only.
void FlushTypedInput(int inputFd);

// --- streams.cpp ---------------------------------------------------------------

// Makes sure descriptors 0 to 2 are open before anything else is.
void StartStreams();

// Standard input and the screen (standard error) as the run uses them: -1
// for one never usable.
int InputStream();
int ScreenStream();

// Writes to the screen; what cannot be shown is dropped. True when the
// whole text was written.
bool WriteScreen(const char* data, size_t length);

// --- trust.cpp -----------------------------------------------------------------

// Whether `owner` is the running user or root: a link of theirs is
// followed, a link of anyone else never.
bool TrustedOwner(uid_t owner);

// The judgements of what the run found, each 0 where it trusts it, else
// kIoNotTrusted with the problem noted for the core's refusal: the
// installation folder `st`; a link `link` of another user under `path`; the
// file `st` found under `path` at the first open of a file variable, where
// `mixedOwners` tells whether the spellings of its name belong to different
// users.
IoResult JudgeFolder(const struct stat& st);
IoResult JudgeForeignLink(const char* path, const struct stat& link);
IoResult JudgeFoundFile(const char* path, const struct stat& st, bool mixedOwners);

// --- files.cpp -----------------------------------------------------------------

// Which file `st` is, with its size and times.
FileIdentity IdentityOf(const struct stat& st);

// Whether the open `file` is still as the run last saw it (Found): the look
// right before a write or a sync of the run's own.
bool OpenFileAsSeen(FileVar& file);

// After the run's own write or sync into the open `file`: Found takes the
// size and times it left, where the file was as seen right before
// (`asSeen`), so that a change made before it stays one.
void KeepWhatTheRunLeft(FileVar& file, bool asSeen);

// Gives up the write lease the run holds on `file`, if any: after its
// sync, and at its close.
void LetWritersIn(FileVar& file);

// --- folder.cpp ----------------------------------------------------------------

// Opens the installation folder once and refuses it when others can change
// it. 0, or the I/O result of the open that failed, at every call.
IoResult EnterFolder();

// The installation folder's descriptor, once EnterFolder has succeeded.
int FolderFd();

// The directory entry a DOS name stands for: the exact spelling when there
// is one; otherwise the entry equal to it ignoring ASCII case (of several,
// the first in byte order); otherwise the name itself, so that the system
// gives its own answer. 0, or the errno of a directory that could not be
// read whole. `mixedOwners`, where not null, tells whether the entries that
// match belong to different users.
int ResolveName(const char* name, char (&path)[256], bool* mixedOwners);

// What a name leads to: the entry itself, or where it is a symbolic link of
// the running user or root, the file it leads to. A link of anyone else is
// never followed. `fd`, where the caller asks for one and the system has
// path descriptors, names the file and opens nothing.
struct Look {
  struct stat st;
  int fd = -1;
  bool viaLink = false;      // the name is a trusted link, followed
  bool foreignLink = false;  // the name is a link of another user: `st` is the link's
};

// Looks at `name` in the folder: 0, or the errno of the look.
int LookAt(const char* name, bool withFd, Look* look);

void CloseLook(Look* look);

// Opens, with `flags`, the file that `look` found under `name`: through its
// descriptor where /proc allows, so that the file opened is the one looked
// at; otherwise by name again, not following a link unless the look
// followed a trusted one. The descriptor, or -1 with errno.
int OpenLooked(const char* name, const Look& look, int flags);

}  // namespace hosted

#endif  // QVUPGRADE_PLATFORM_POSIX_POSIX_INTERNAL_H

// What the files of the hosted backend share, and nothing else: each file
// owns its state, and the others reach it through the functions declared
// here. Included by platform/posix/*.cpp only, never by the core.
//
// The backend calls POSIX.1-2008 functions. What a system may lack beyond
// that is decided here, in the one section below, so that no other file of
// the backend holds a preprocessor test: O_PATH, with /proc/self/fd to open
// through it (Linux), openat2 refusing links (Linux 5.6), the access ACL's
// extended attribute (Linux), whether the program is linked statically
// (Linux), ECHOCTL (Linux, macOS and the BSDs), the synchronized I/O option
// (fdatasync), nanosecond file times and leases (F_SETLEASE, Linux);
// ENOMEDIUM is looked for in the error table,
// posix_errors.h.
//
// The files, by concern:
//   signals.cpp   signals and the grace, the process's start and end
//   terminal.cpp  the terminal's modes and job control
//   streams.cpp   the standard streams and the screen
//   trust.cpp     whom the run trusts: the rule
//   acl.cpp       the access ACL, read from its extended attribute
//   user_database.cpp  who can be in a group
//   path_walk.cpp the way to each name, one component at a time, judged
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

#ifdef __linux__
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#endif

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

// Opens one component `name` of `folder` as O_PATH | O_NOFOLLOW does (a
// link is the link itself), with the kernel refusing any link on the way,
// the /proc kind too: openat2 with RESOLVE_NO_SYMLINKS. -1 with ENOSYS
// where the system has no such call, and the caller opens with openat.
inline int OpenRefusingLinks(int folder, const char* name) {
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS) && defined(O_PATH)
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, folder, name, &how, sizeof how));
#else
  (void)folder;
  (void)name;
  errno = ENOSYS;
  return -1;
#endif
}

// The value of the access ACL's extended attribute (system.posix_acl_access)
// of the entry at `path`, not following a final link: its length, or -1
// with errno (ENODATA: none; ENOTSUP: none this system keeps, as everywhere
// but on Linux, whose other systems keep ACLs of other kinds).
inline ssize_t AccessAclValue(const char* path, void* value, size_t size) {
#ifdef __linux__
  return lgetxattr(path, "system.posix_acl_access", value, size);
#else
  (void)path;
  (void)value;
  (void)size;
  errno = ENOTSUP;
  return -1;
#endif
}

// Whether the program runs without a dynamic loader, and so without the C
// library's modules for the user database's other sources. Only Linux's
// programs are linked statically here.
inline bool LinkedStatically() {
#ifdef __linux__
  return getauxval(AT_BASE) == 0;
#else
  return false;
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

// What is judged: it decides what a folder may be and how a refusal is
// worded.
enum class Role {
  OnTheWay,       // a folder above the installation folder, on a -C path or a link's way
  InstallFolder,  // the installation folder itself
  FileInFolder,   // setup.qv or qv.exe in the installation folder
  FileElsewhere,  // the file a link leads to in another folder
  Link,
};

// The rule, for whoever runs the program:
//   - a folder or file must belong to root or the running user, and nobody
//     else may be able to write it: no write bit for others, no write for a
//     group that anybody else can be in (root accepts no group at all), no
//     ACL entry that grants write to another user or to such a group;
//   - a folder on the way may be writable by all where it is sticky and
//     root's, as /tmp: the next entry on the way must then be root's or the
//     user's, which the rule asks of it anyway;
//   - a link must be root's or the running user's.
// Judges the entry at `path` (absolute; "" for the root) that `st`
// describes as `role`: 0, or kIoNotTrusted with the problem noted for the
// core's refusal, naming `path`.
IoResult Judge(const struct stat& st, const char* path, Role role);

// The first open's judgement of the regular file `st` found at `path`: the
// rule for it as `role`, and one name only (for root too); `mixedOwners`
// tells whether the spellings of its name belong to different users. 0 or
// kIoNotTrusted.
IoResult JudgeFoundFile(const char* path, const struct stat& st, Role role, bool mixedOwners);

// --- acl.cpp -------------------------------------------------------------------

// Who an entry of an access ACL that grants write stands for.
enum class AclWho : uint8_t {
  NamedUser,    // a user:ID entry
  OwningGroup,  // the group:: entry, the file's own group
  NamedGroup,   // a group:ID entry
};

struct AclWriter {
  AclWho Who;
  uint32_t Id;  // the user or group id; 0 for OwningGroup
};

// More writers than this in one ACL is more than the run reads: such an ACL
// counts as unreadable, and is refused.
constexpr size_t kMaxAclWriters = 32;

// The entries that grant write once the mask is applied. The owner's entry
// (user::) and the others' (other::) are the mode bits, judged there.
struct AclWriters {
  size_t Count;
  AclWriter Items[kMaxAclWriters];
};

// The writers of the ACL in `data` (`size` bytes, the attribute's value: a
// header of 4 bytes, the version 2, then an entry of 8 bytes for each line,
// tag, permissions and id, little-endian). False where the value is no
// version-2 ACL with exactly one owner, owning group and others entry, a
// mask wherever named entries stand, and known tags only; or where it holds
// more than kMaxAclWriters writers. Touches no file.
bool WritersOfAccessAcl(const uint8_t* data, size_t size, AclWriters* out);

enum class AclFound : uint8_t {
  None,        // no access ACL beyond the mode bits
  Found,       // `out` holds its writers
  Unreadable,  // there is one, and it could not be read whole or understood
};

// Reads the access ACL of the entry at the absolute `path` and makes sure
// that the entry is still the one `st` describes.
AclFound ReadAccessAcl(const char* path, const struct stat& st, AclWriters* out);

// --- user_database.cpp ---------------------------------------------------------

enum class GroupVerdict : uint8_t {
  UsersAlone,  // the user's own private group: nobody else can be in it
  Shared,      // somebody else is or can be in it
  Unknown,     // the user database could not be read whole: treated as Shared
};

// Whether `group` is `user`'s private group: the user's primary group, a
// group entry of that id bears the user's name, no entry of that id (under
// any name) lists a member other than the user, and no other user has it as
// primary group. The whole database is scanned (getgrent, getpwent); where
// it cannot be read whole, Unknown. A program linked statically cannot load
// the C library's modules for other sources of users: there the database is
// whole only where /etc/nsswitch.conf names the files alone for users and
// groups. The verdicts of one run are kept.
GroupVerdict GroupOfUserAlone(uid_t user, gid_t group);

// Whether the nsswitch.conf text `conf` (`length` bytes) names no source but
// "files" for `database` ("passwd", "group"); a database it does not name
// is read from the files. Touches no file.
bool SourcesAreFilesOnly(const char* conf, size_t length, const char* database);

// The name of user `id` into `name` (the id in digits where the database
// has none), cut to `size`; the same for group `id`.
void NameOfUser(uid_t id, char* name, size_t size);
void NameOfGroup(gid_t id, char* name, size_t size);

// --- path_walk.cpp -------------------------------------------------------------
//
// The system never follows a link for the run: every name is resolved one
// component at a time (openat with O_NOFOLLOW, OpenRefusingLinks where the
// kernel has it), and every link met is read and followed only when it and
// every folder on its way pass the rule. The installation folder is reached
// from / down, and so is a -C path.

// The longest absolute path a walk keeps.
constexpr size_t kMaxWalkPath = 4095;

// A walk's answer where it met what the rule refuses, the problem noted.
// Every other answer is 0 or an errno.
constexpr int kDistrusted = -1;

// What a name leads to: the entry itself (never a link), the folder that
// holds it and the entry's absolute path, every link on the way replaced by
// where it leads.
struct Look {
  struct stat st;
  int fd = -1;                  // the entry, opened only to name it (O_PATH), or -1
  int folderFd = -1;            // the folder that holds it
  bool ownsFolder = false;      // folderFd is the look's own, not the installation folder's
  bool viaLink = false;         // a link was followed on the way
  bool wantFd = true;           // the entry is to be opened (O_PATH), not only looked at
  char leaf[256];               // the entry's name in folderFd; "." for that folder itself
  char path[kMaxWalkPath + 1];  // absolute
};

// -C DIR: walks `path` (absolute, or relative to the folder the last one
// entered, or to the working folder at first) and makes it the working
// folder. 0, or the I/O result of a walk that fails (2, 3, 5 as chdir would
// give). What the rule refuses on the way is kept for the first file
// operation, which refuses the run; from then on this does nothing.
IoResult EnterGivenDirectory(const char* path);

// The installation folder, at the first file operation: the one the last -C
// entered, or the working folder walked from /, judged on the whole way and
// itself (not even a sticky one may be writable by others). Its descriptor
// (to name entries in only) goes to `fd`, `st` describes it. 0,
// kIoNotTrusted, kIoFileChanged where the working folder is no longer where
// its path leads, or the I/O result of a failure.
IoResult EnterInstallFolder(int* fd, struct stat* st);

// Looks at `name` relative to the installation folder `folderFd`: 0, an
// errno, or kDistrusted where a link or a folder on its way fails the rule.
// The entry itself is not judged (JudgeFile does that at the first open).
// `withFd`: the entry is opened to be named (Look::fd, where the system has
// O_PATH); otherwise only looked at, which takes no descriptor where the
// name is no link. WalkCloseLook gives back what it holds, also after a
// failure.
int WalkToEntry(int folderFd, const char* name, bool withFd, Look* look);
void WalkCloseLook(Look* look);

// The first open's judgement of the regular file that `look` found (see
// JudgeFoundFile): 0 or kIoNotTrusted.
IoResult JudgeFile(const Look& look, bool mixedOwners);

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
IoResult OpenInstallationFolder();

// The installation folder's descriptor, once OpenInstallationFolder has succeeded.
int FolderFd();

// The directory entry a DOS name stands for: the exact spelling when there
// is one; otherwise the entry equal to it ignoring ASCII case (of several,
// the first in byte order); otherwise the name itself, so that the system
// gives its own answer. 0, or the errno of a directory that could not be
// read whole. `mixedOwners`, where not null, tells whether the entries that
// match belong to different users.
int ResolveName(const char* name, char (&path)[256], bool* mixedOwners);

// Looks at `name` in the folder (WalkToEntry): 0, an errno, or kDistrusted.
int LookAt(const char* name, bool withFd, Look* look);

void CloseLook(Look* look);

// Opens, with `flags`, the file that `look` found: through its descriptor
// where /proc allows, so that the file opened is the one looked at;
// otherwise by its name in the folder that holds it, never following a link.
// The descriptor, or -1 with errno.
int OpenLooked(const Look& look, int flags);

}  // namespace hosted

#endif  // QVUPGRADE_PLATFORM_POSIX_POSIX_INTERNAL_H

// The platform layer: files, screen, run-time error report and the exit sequence.
//
// This is the only header the core includes from outside itself. Each backend
// folder (posix/, dos/, windows/, and memory/ for the tests) implements every
// function declared here and nothing else, but for AssignFile, EndRun and
// RunError, which are the same on every system: common/common_platform.cpp
// holds them, calling the backend's part of the exit sequence through
// common/backend_hooks.h; and for LastTrustProblem and CheckSameFile, the
// same on every system whose files other processes share
// (common/shared_files.cpp). A build links exactly one backend.
//
// File operations return an I/O result code: 0 for success, otherwise the
// system's own code (2 file not found, 3 path not found, 4 too many open
// files, 5 access denied), 100 for a short read, 101 for a short write, 103
// for a file that is not open, or 150 plus a critical-error number. The
// caller decides whether a code is probed (looked at) or checked (the core's
// Check(), which ends the run at a failed step). Screen writes cannot fail.
#ifndef QVUPGRADE_PLATFORM_PLATFORM_H
#define QVUPGRADE_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "exit_codes.h"
#include "locations.h"
#include "report.h"

typedef uint16_t IoResult;

enum : IoResult {
  kIoOk = 0,
  kIoFileNotFound = 2,
  kIoPathNotFound = 3,
  kIoTooManyOpenFiles = 4,
  kIoAccessDenied = 5,
  kIoReadShort = 100,
  kIoWriteShort = 101,
  kIoFileNotOpen = 103,
  kIoCriticalBase = 150,
  // The file changed under the run: its name no longer leads to the file
  // that was examined, or the bytes that a write rests on are no longer
  // there. DOS's critical error 15, "invalid disk change": the file the run
  // held has been exchanged for another.
  kIoFileChanged = kIoCriticalBase + 15,
};

// OpenFile's answer where the backend found, on the way to the file, what
// someone other than the running user and root can change: never an I/O
// result (those are below 256). LastTrustProblem() says what and where; the
// core refuses the run.
constexpr IoResult kIoNotTrusted = 256;

// What a backend could not trust. The core words the refusal; the backend
// only says what it found.
enum class Distrust : uint8_t {
  ForeignOwner,      // the folder or file belongs to another user
  WritableByOthers,  // users other than its owner can write it
  WritableByGroup,   // its group can write it, and the group is not the user's own
  ForeignLink,       // a link that another user made
  SeveralNames,      // a file with other names (hard links)
  MixedSpellings,    // spellings of the name, ignoring case, of different users
  // Where the backend judges the whole way to each file, and the path is
  // absolute: the owner's name, or its id in digits, comes with the first
  // three; the user's or the group's name with the ACL's entries.
  FolderOfAnotherUser,    // the installation folder belongs to another user
  FileOfAnotherUser,      // a file in the installation folder belongs to another user
  OnTheWayOfAnotherUser,  // a folder on the way, or a file a link leads to, of another user
  AclUserWrite,           // an entry of its ACL lets another user write it
  AclGroupWrite,          // an entry of its ACL lets a group write it that others can be in
  AclUnreadable,          // it has an ACL that cannot be read whole
  GroupUnknown,           // its group can write it, and who can be in the group is not known
};

// The longest path and user name a trust problem keeps.
constexpr size_t kMaxTrustPath = 1023;
constexpr size_t kMaxUserName = 63;

struct TrustProblem {
  Distrust Kind;
  char Path[kMaxTrustPath + 1];  // what was judged, as the user would name it; NUL-terminated
  char Owner[kMaxUserName + 1];  // the other user's name where one is known, else empty
};

// The problem behind the last kIoNotTrusted. Cannot fail. In
// common/shared_files.cpp; the DOS backend, which never answers
// kIoNotTrusted, has none.
const TrustProblem& LastTrustProblem();

// The longest file name a file variable holds.
constexpr size_t kMaxFileName = 79;

// Which file an open found, as the system tells files apart (device and
// inode, volume and file index), and what the system said of its content at
// that look: kept from the first successful open of a file variable on,
// across its closes and reopens, so that the run can tell whether the name
// still leads to the file it examined and whether that file is still as it
// was examined.
struct FileIdentity {
  uint64_t Volume;
  uint64_t Index;
  bool Known;  // false until a backend that tells files apart has opened one
  // What the look found of the content: the size in bytes and the times
  // that the system moves with every change of the data or of the file
  // (st_ctim and st_mtim, in nanoseconds; Windows's change and last-write
  // times). A backend that keeps no such times leaves them 0.
  uint64_t Size;
  uint64_t ChangeTime;
  uint64_t WriteTime;
};

// One file under both identities: both known and equal.
inline bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.Known && b.Known && a.Volume == b.Volume && a.Index == b.Index;
}

// The file `seen` looked at, still as it was then: one file, of the same
// size, and neither time moved. A rewrite in place that keeps the file
// keeps its identity, not its times.
inline bool StillAsSeen(const FileIdentity& seen, const FileIdentity& now) {
  return SameIdentity(seen, now) && seen.Size == now.Size && seen.ChangeTime == now.ChangeTime &&
         seen.WriteTime == now.WriteTime;
}

// How an open may use the file. A check only reads: it opens nothing for
// writing, so that it moves no time of the file, breaks no lease that a
// reader holds and gives a watcher no event of a write; but it answers as
// an open for writing would (a file that the run could not write is
// refused with the same code), so that its decisions are the run's.
enum class Access : uint8_t {
  ReadWrite,  // reads and writes: the run's open
  ReadOnly,   // reads only, refused where ReadWrite would be; writes into it are refused (5)
};

// A file variable: a name, an open state and a record size. Positions and
// counts of an open file are in records of RecordSize bytes. Closed until a
// successful open and after every close; a failed open leaves it closed.
struct FileVar {
  char Name[kMaxFileName + 1];  // NUL-terminated; an open may replace it with the
                                // spelling it found, which names the same file
  intptr_t Handle;              // the backend's own; meaningful only while IsOpen
  FileIdentity Found;           // the file the first open found, as the run last saw it:
                                // as that open found it, then as the run's own writes left it
  uint16_t RecordSize;
  Access Mode;  // how it was last opened
  bool IsOpen;
};

// Binds `file` to a name of `length` bytes (at most kMaxFileName are kept)
// and marks it closed. Touches no file; cannot fail.
void AssignFile(FileVar& file, const char* name, size_t length);

// Opens the existing file named by `file` for reading and writing at position
// 0, never creating it; with Access::ReadOnly for reading alone, with the
// answer an open for reading and writing would get (the file's mode, its
// access list, a read-only file system). Names are matched without regard
// to case. A directory or anything that is not a plain file is refused with
// 5. At the first open of a file variable, kIoNotTrusted where another user
// could change the folder, the name or the file (LastTrustProblem says
// what), and Found is set from the look at the file opened; at a later open,
// kIoFileChanged where the name no longer leads to the file the first open
// found. On failure `file` stays closed. Neither answer ends the run: the
// core decides what kIoNotTrusted and kIoFileChanged mean.
IoResult OpenFile(FileVar& file, uint16_t recordSize, Access access = Access::ReadWrite);

// Reads `count` records at the position into `buffer` and moves the position
// on by what was read. 103 when not open; 100 when fewer bytes than asked
// could be read (end of file).
IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count);

// Writes `count` records at the position, over what stands there and past the
// end of the file, and moves the position on. 103 when not open; 5 when it
// was opened for reading only; 101 when fewer bytes than asked could be
// written (a full disk). Found then holds the size and times the write left,
// so that the looks after it compare with what the run itself made.
IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count);

// Reads the next bytes at the position into the backend's own read buffer and
// points `data` at them: at least 1 byte, at most the buffer's size, `length`
// set to how many. The bytes stay valid until the next ReadChunk or
// FileAtEnd on any file, either of which may reuse the buffer. 103 when not
// open; 100 when no byte could be read (the position is at the end).
IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length);

// Finds the first pair of neighbouring bytes that both equal `ch` among the
// pairs at an even distance from `data` (bytes 0 and 1, 2 and 3, and so on)
// and gives its distance from `data`; `length` when there is none. A last
// byte without a partner forms no pair. Touches no file; cannot fail. The
// machine's fastest way to search memory differs so much (vector compares,
// string instructions) that each backend brings its own.
uint32_t FindBytePair(const uint8_t* data, uint32_t length, uint8_t ch);

// Makes the file durable: its data, whoever wrote it, and the size are on
// the disk when this returns, not only in the system's cache. 103 when not
// open. A file that the system has no way to make durable (a file system
// that keeps no cache of its own, a DOS without the call) counts as durable.
IoResult CommitFile(FileVar& file);

// Moves the position to record `position`, taken as an unsigned 32-bit number
// and not compared with the size: a position at or past the end is no error.
IoResult SeekFile(FileVar& file, uint32_t position);

// Sets `atEnd` to whether the position is at or past the size of the file.
// Leaves the position where it was. 103 when not open.
IoResult FileAtEnd(FileVar& file, bool* atEnd);

// Closes the file. It is closed afterwards also when the system reports an
// error. 103 when it was not open.
IoResult CloseFile(FileVar& file);

// Deletes the file named by `file`, which must be closed. 2 when it is not
// there, 5 when the system refuses. Where the file variable has found a file
// (Found), the name is removed only while it still leads to that file as the
// run last saw it (StillAsSeen): kIoFileChanged otherwise, and nothing is
// removed.
IoResult EraseFile(FileVar& file);

// Whether the file is still the one the run examined, as the run examined
// it, for the look right before a write: 0 when the name of `file` still
// leads to the file that its first open found and, while `file` is open,
// the open file is that file, each still as the run last saw it
// (StillAsSeen: the same size, neither time moved). kIoFileChanged when the
// name leads to another file or to none (renamed over, replaced, removed, a
// link that is not followed) or the file has changed (rewritten in place,
// cut short, grown); the code of a look that fails. A file variable that has
// found no file (on DOS every one: nothing else can change a file during the
// run there) answers 0. One rule for every system whose files other processes share
// (common/shared_files.cpp), over the backend's two looks in
// common/backend_hooks.h; the DOS backend answers 0 itself.
//
// On an open file it first keeps other writers out where the system offers
// a way that they meet without asking (a write lease on Linux), until the
// file is made durable or closed: a change cannot then land between this
// look and the write it vouches for. Where none can be had, the look is all
// there is.
IoResult CheckSameFile(FileVar& file);

// Takes, before the run's first file operation, the handles that its file
// operations will need at most at once (on the hosted build, descriptors),
// so that none of them can fail for want of one once the run has begun to
// write: 0, or 4 where the system cannot give them all. A system on which
// the run cannot run short of them answers 0.
IoResult ReserveFileHandles();

// True when both file variables have found files and they are one file
// under two names (a hard link, two links to one file). Cannot fail.
inline bool SameFile(const FileVar& a, const FileVar& b) { return SameIdentity(a.Found, b.Found); }

// Clears the whole screen and puts the cursor in the top-left corner. Does
// not examine the Ctrl-Break flag.
void ScreenClear();

// Writes `length` characters at the cursor; a carriage return and a line feed
// (13, 10) move the cursor as usual. The text is on the screen when this
// returns; then the Ctrl-Break flag is examined, and a break found set ends
// the run here as a break ends: exit code 255 on DOS and Windows; on the
// hosted build the process ends by SIGINT itself. A break or a request to
// end that comes while the text waits for the screen gives it a short grace,
// then drops what is left. With `length` 0 nothing is written and the flag
// is examined all the same: a run that shows nothing still acts on a break
// where its text would have gone.
void ScreenWrite(const char* text, size_t length);

// Writes `count` copies of `ch` as one screen write, examined for a break
// like ScreenWrite (also with `count` 0).
void ScreenWriteRepeat(char ch, uint32_t count);

// Makes `path` the current directory, in which every later file name is
// resolved: 0, or the I/O result of the failure (2 or 3 for a path that
// leads nowhere or to something that is no directory, 5 access denied).
// Called before the first file operation; touches no file. Only the builds
// whose command line has -C call it: the DOS backend has none.
IoResult EnterDirectory(const char* path);

// The longest path AbsolutePath gives.
constexpr size_t kMaxPath = 1023;

// Puts into `out`, NUL-terminated, the absolute path that `path` names from
// the current directory, as the system spells it ("." names the current
// directory itself): for the lines that name a folder, so that a log of
// runs in many folders tells them apart. Nothing is resolved but what the
// system itself resolves in a full path name; `path` need not exist. 0, or
// the I/O result of a failure (the current directory has no path the
// system can give, or one longer than kMaxPath); `out` is then empty.
// Touches no file. Only the builds whose lines name a folder call it: the
// DOS backend has none.
IoResult AbsolutePath(const char* path, char (&out)[kMaxPath + 1]);

enum class StandardStream : uint8_t { Output, Error };

// Writes `length` characters to the process's standard output or standard
// error, not through the screen, each '\n' as the system's own line end. 0
// when everything was written; 101 when fewer characters could be written (a
// full disk); otherwise the I/O result code of the failure. A break or a
// request to end that comes while the text waits gives it the screen's
// grace, then ends the run as at a screen write.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length);

// Start-up: installs the break and critical-error handling and starts the
// screen layer. Writes nothing to the screen.
void StartPlatform();

// The exit sequence: closes the screen layer (examining the Ctrl-Break flag
// a last time), puts back what start-up changed that outlives the process
// (the vectors on DOS, the console's or the terminal's modes) and ends the
// process with `exitCode`.
[[noreturn]] void EndRun(uint8_t exitCode);

// The exit sequence for a failed checked operation: as EndRun (the break
// examined first), with the run-time error report "Runtime error NNN at
// SSSS:OOOO." (FormatRunError) and a line end written to standard output,
// and `code` as exit code.
[[noreturn]] void RunError(IoResult code, At where);

#endif  // QVUPGRADE_PLATFORM_PLATFORM_H

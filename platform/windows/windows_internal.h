// What the files of the Windows console backend share and nothing else
// includes. Each file says at its top what it owns and what it may call:
//   windows_control.cpp     the console control handler and its break and end
//                           flags, start-up and the exit sequence
//   windows_streams.cpp     the standard handles, the writer thread and the
//                           grace after a break or a request to end
//   windows_console.cpp     the screen: the console's attribute and mode, the
//                           clearing and the screen writes
//   windows_files.cpp       platform.h's file operations
//   windows_names.cpp       what a name leads to, whose a link is, and the
//                           whole way to a file judged at its first open
//   windows_trust.cpp       whom the run trusts: owners and DACLs
//   windows_held_files.cpp  the handles the run holds from a file's first open
// The map from Win32 errors to I/O results is win32_errors.h, apart so that
// a test can go through it code by code.
#ifndef QVUPGRADE_PLATFORM_WINDOWS_WINDOWS_INTERNAL_H
#define QVUPGRADE_PLATFORM_WINDOWS_WINDOWS_INTERNAL_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "win32_errors.h"

// --- The control handler (windows_control.cpp) -----------------------------

// Whether a break or a request to end has been noted and not yet acted on.
bool EndRequested();

// Acts on a break or a termination request noted since the last look: the
// run ends here with 255, a break showing "^C" first, as far as the screen
// takes it within the grace. Returns when neither was noted.
void ExamineBreak();

// --- The standard handles (windows_streams.cpp) -----------------------------

// The most text the writer thread takes at once.
constexpr DWORD kHandOverSize = 0x10000;

// Takes the standard handles as they stand at the start. Called once,
// before any file is opened.
void StartStreams();

// Standard error, where it was usable at the start; INVALID_HANDLE_VALUE
// otherwise.
HANDLE ScreenHandle();

// Throws away what the console's keyboard holds, where standard input is a
// console: keys typed before a break do not reach the shell after it.
void DiscardConsoleInput();

// Starts the grace, once: called where a break or a request to end is first
// found.
void StartGrace();

// Wakes the run where it waits for the writer thread, so that it finds the
// flag just set. Called by the control handler, on its own thread.
void WakeTheWaitingRun();

// What became of a text for a standard handle.
struct StreamWrite {
  IoResult Result;  // 0, or the I/O result of the failure that ended it
  bool Cut;         // the grace ran out first: the rest was dropped
};

// The one writer of the standard handles, `onConsole` for a console screen
// buffer. Once a break or a request to end has come, the text gets the
// grace: Cut when it ran out first (and nothing more is written through the
// writer thread). Nothing is written to INVALID_HANDLE_VALUE.
StreamWrite WriteStream(HANDLE target, bool onConsole, const char* text, size_t length);

// Writes the run-time error report to standard output; false when the grace
// cut it short.
bool WriteReport(const char* report, size_t length);

// --- The console (windows_console.cpp) --------------------------------------

// Sets the console's text attribute and output mode for the run, where
// standard error is a console; after StartStreams.
void StartConsole();

// Puts back the attribute and mode that StartConsole changed.
void RestoreConsole();

// Writes screen text; what cannot be shown is dropped: the screen cannot
// fail.
void WriteScreen(const char* text, size_t length);

// --- Names (windows_names.cpp) ----------------------------------------------

// What a name leads to at the moment of the look.
struct NameLook {
  FileIdentity Identity;  // the file the name leads to (through a link the look follows)
  DWORD Attributes;       // that file's
  bool Link;              // the name is a symbolic link or a junction
  bool ForeignLink;       // a link that neither the running user nor the system made
  bool Disk;              // a disk file or folder, not a device
};

// Looks at what `name` leads to, without asking for its data, so that no
// share mode of another process stands in the way and no sharing rule is
// broken. A link is followed only when the running user, the system or the
// administrators made it; a foreign link is not followed (Identity is the
// link's own). 0, or the code of the failing look (2 when nothing has the
// name).
IoResult LookAtName(const char* name, NameLook* look);

// The identity of an open file, with its size, change and last-write
// times, and its attributes; false when the system does not say
// (GetLastError tells why).
bool IdentityOfHandle(HANDLE handle, FileIdentity* identity, DWORD* attributes);

// Whether the object open as `handle` (with READ_CONTROL) is owned by the
// running user, the system or the administrators. An owner that cannot be
// read counts as someone else.
bool OwnedByTrustedUser(HANDLE handle);

// Judges the whole way to `name` (a name in the current folder, or a path)
// at a file's first open, before anything is read or written: the full
// path's every component from the volume's root down, each opened as
// itself. A symbolic link or junction that a user other than those the run
// trusts made is refused (Distrust::ForeignLink, naming it and its owner);
// one of the user's own is read, and the way goes on from its target. At
// the end, the folder that holds the file and the file itself are judged
// (JudgeWriters), and a file with more than one name is refused
// (Distrust::SeveralNames). `reached` gets the file found; a folder or a
// device at the end is not judged (the look refuses it). 0; kIoNotTrusted
// with the problem noted; 5 for a way that cannot be judged (a link whose
// target cannot be read, too many links); or the code of a look that fails
// (2 where nothing has the name).
IoResult JudgeWay(const char* name, FileIdentity* reached);

// --- Trust (windows_trust.cpp) ----------------------------------------------

// Whether `owner` is one the run trusts: the running user, the default
// owner of what the user's programs make, the system, the administrators,
// TrustedInstaller.
bool IsTrustedOwner(PSID owner);

// The name of the owner of the object open as `handle` (with READ_CONTROL),
// "DOMAIN\name" or the SID; null where it cannot be read. Valid until the
// next call.
const char* OwnerName(HANDLE handle);

// Judges the folder or file open as `handle` (with READ_CONTROL), named
// `subject` in a refusal: its owner is one the run trusts
// (Distrust::ForeignOwner otherwise, naming the owner), and its DACL gives
// no one else a right to change it: to write or append data, add or erase
// entries, erase it, or change its DACL or owner (Distrust::WritableByOthers
// otherwise, also for no DACL or a NULL DACL). 0, kIoNotTrusted, or the code
// of a look that fails.
IoResult JudgeWriters(HANDLE handle, const char* subject);

// --- The files held (windows_held_files.cpp) --------------------------------

// The handles of the files the run has opened, kept from a file's first open
// to the end of the run, even across its closes, so that the share mode of
// the run's open keeps other writers out of the file all that time: a close
// gives the handle back here, the next open of the same file takes it again.

// A held handle of the file `identity` that no open file variable uses, now
// in use; INVALID_HANDLE_VALUE when there is none.
HANDLE TakeHeld(const FileIdentity& identity);

// Keeps `handle` of the file `identity` as in use; false when there is no
// room (the caller then closes it at its close, as before).
bool Hold(HANDLE handle, const FileIdentity& identity);

// Gives `handle` back: kept when it is held, closed otherwise. 0, or the
// code of a close that fails.
IoResult GiveBack(HANDLE handle);

// Closes the held handles of the file `identity` that nothing uses, so that
// the file can be erased.
void LetGo(const FileIdentity& identity);

#endif  // QVUPGRADE_PLATFORM_WINDOWS_WINDOWS_INTERNAL_H

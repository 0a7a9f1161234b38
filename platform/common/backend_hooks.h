// What a backend gives the portable half of the platform layer: the two
// steps of the exit sequence that differ from one system to the next
// (common_platform.cpp); the note of what it could not trust and the two
// looks of CheckSameFile (shared_files.cpp), which the DOS backend, whose
// files nobody else can change, neither calls nor gives. Included by the
// backends and by those two files only, never by the core.
#ifndef QVUPGRADE_PLATFORM_COMMON_BACKEND_HOOKS_H
#define QVUPGRADE_PLATFORM_COMMON_BACKEND_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "../platform.h"

namespace backend {

// Notes what the backend could not trust, for LastTrustProblem, and returns
// kIoNotTrusted. `path` and `owner` (null for none) are copied, cut at
// kMaxTrustPath and kMaxUserName characters.
IoResult NotTrusted(Distrust kind, const char* path, const char* owner);

// CheckSameFile's two looks, for a file variable that has found a file.
// What the name of `file` leads to now: `named` is its identity with its
// size and times, not Known
// where the name leads to no file or to a link that the run does not
// follow; 0, or the code of a look that fails for another reason.
IoResult IdentityOfName(FileVar& file, FileIdentity* named);
// Which file the open `file` is, and its size and times now: 0, or the
// code of a look that fails.
IoResult IdentityOfOpenFile(FileVar& file, FileIdentity* open);

// Keeps other writers out of the open `file` from now until it is made
// durable or closed, where the system offers a lock that they meet without
// asking for it (a write lease); nothing where it offers none or will not
// give one now (another process holds the file open). Cannot fail: the
// looks that follow are then all there is.
void KeepWritersOut(FileVar& file);

// The exit sequence's last look at the Ctrl-Break flag and at a request to
// end: either found set ends the run here as after a screen write (255, or
// on the hosted build the signal itself).
void ExamineBreakAtExit();

// Puts back what start-up changed that outlives the process, writes `report`
// (`reportLength` characters, none when it is null) to standard output and
// ends the process with `exitCode`. A report that cannot be delivered is
// lost; the exit code is not, unless a break or a request to end cuts the
// report short, which then ends the run as it asks.
[[noreturn]] void Finish(uint8_t exitCode, const char* report, size_t reportLength);

}  // namespace backend

#endif  // QVUPGRADE_PLATFORM_COMMON_BACKEND_HOOKS_H

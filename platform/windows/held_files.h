// What a file name leads to, looked at without opening the file for its
// data, and the files that the run holds for itself from their first open to
// its end. Part of the Windows backend's file operations
// (windows_platform.cpp).
#ifndef QVUPGRADE_PLATFORM_WINDOWS_HELD_FILES_H
#define QVUPGRADE_PLATFORM_WINDOWS_HELD_FILES_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "../platform.h"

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

// The identity and attributes of an open file; false when the system does
// not say (GetLastError tells why).
bool IdentityOfHandle(HANDLE handle, FileIdentity* identity, DWORD* attributes);

// Whether the object open as `handle` (with READ_CONTROL) is owned by the
// running user, the system or the administrators. An owner that cannot be
// read counts as someone else.
bool OwnedByTrustedUser(HANDLE handle);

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

#endif  // QVUPGRADE_PLATFORM_WINDOWS_HELD_FILES_H

// The one map from Win32 error codes to I/O result codes of the Windows
// backend, apart so that a test can go through it code by code.
#ifndef QVUPGRADE_PLATFORM_WINDOWS_WIN32_ERRORS_H
#define QVUPGRADE_PLATFORM_WINDOWS_WIN32_ERRORS_H

#include <windows.h>

#include "../platform.h"

// What a failing call was doing: a full disk shortens a write, but means
// nothing to the other operations.
enum class Op { Open, Read, Write, Seek, Close, Erase, Commit };

// The one map from Win32 error codes to I/O result codes. Codes 2 to 5 are
// the DOS codes themselves; 19 to 34 are the DOS critical-error numbers 0 to
// 15 plus 19, and give 150 plus the number, as the DOS program gives after
// its critical-error handler answered "fail". Among them a sharing violation
// (32, critical error 13: 163) and a lock violation (33, 14: 164), which DOS
// reports through its critical-error handler to a program that opens files
// in compatibility mode, as this one does, and a wrong disk (34, 15: 165,
// the file exchanged under the run).
inline IoResult FromWin32(DWORD err, Op op) {
  switch (err) {
    case ERROR_PATH_NOT_FOUND:
      // The erasure of a name that no longer leads anywhere reports the file
      // not found, whichever of the two the system says.
      if (op == Op::Erase) return kIoFileNotFound;
      return static_cast<IoResult>(err);
    case ERROR_DIRECTORY:
      // A path that leads to a file where a folder was asked for (-C): no
      // such path, as a name that is not a folder is on the hosted build.
    case ERROR_INVALID_NAME:
      // A name the system cannot take at all (a '"' or a '*' in a folder of
      // -C): it leads nowhere, as DOS says of a path with such characters.
      return kIoPathNotFound;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_ACCESS_DENIED:
      return static_cast<IoResult>(err);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      if (op == Op::Write || op == Op::Commit) return kIoWriteShort;
      break;
    case ERROR_INVALID_FUNCTION:
      // A file system or device that has no flush (some network and virtual
      // file systems) keeps no cache of its own to make durable.
      if (op == Op::Commit) return kIoOk;
      break;
    default:
      if (err >= ERROR_WRITE_PROTECT && err <= ERROR_WRONG_DISK) {
        return static_cast<IoResult>(kIoCriticalBase + (err - ERROR_WRITE_PROTECT));
      }
      break;
  }
  return kIoCriticalBase + 12;  // general failure
}

#endif  // QVUPGRADE_PLATFORM_WINDOWS_WIN32_ERRORS_H

// The file operations of platform.h: Win32 file handles with 32-bit
// positions as on DOS, every transfer to the system at once; each name
// looked at before it is opened (windows_names.cpp), each file held from
// its first open to the end of the run (windows_held_files.cpp), so that
// its share mode keeps other writers out; the looks that CheckSameFile and
// the erasure make. Win32 (KERNEL32) calls only; every error through
// FromWin32 (win32_errors.h).
#include "windows_internal.h"

namespace {

// The scan's read buffer, page-aligned for the system's transfers.
constexpr DWORD kChunkSize = 1u << 20;
alignas(4096) uint8_t ChunkBuffer[kChunkSize];

// The file variable keeps the handle as an integer.
HANDLE Handle(const FileVar& file) {
  return reinterpret_cast<HANDLE>(file.Handle);  // NOLINT(performance-no-int-to-ptr)
}

// Opens the file a look found for reading and writing, denying other
// writers (and renames and erasures) while the run holds it. Where the look
// found a plain file, a link swapped in since is opened as itself, never
// followed; a link of the user's own is followed, and so is a reparse point
// that is the file itself (compressed, deduplicated, a cloud file), whose
// data only its file system's own filter gives.
//
// A check opens for reading alone, with the same share mode, so that it
// meets the same sharing violations; the write access that a run's open
// would be refused is judged apart (WriteRefused).
HANDLE OpenForData(const char* name, const NameLook& look, Access access) {
  const bool follow = look.Link || (look.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const DWORD rights = access == Access::ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  return CreateFileA(name, rights, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Whether the file open as `handle` (for reading) refuses the write access
// that a run's open asks for, as its access list judges the process's
// token: 0, or 5.
IoResult WriteRefused(HANDLE handle) {
  alignas(8) BYTE descriptor[8192];
  DWORD needed = 0;
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  // A descriptor that cannot be read leaves the judgement to the system, as
  // a run's open would meet it.
  if (GetKernelObjectSecurity(handle, kWhat, descriptor, sizeof descriptor, &needed) == FALSE) {
    return kIoOk;
  }
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token) == FALSE) {
    return kIoOk;
  }
  HANDLE impersonation = nullptr;
  const bool duplicated = DuplicateToken(token, SecurityImpersonation, &impersonation) != FALSE;
  CloseHandle(token);
  if (!duplicated) return kIoOk;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  DWORD wanted = GENERIC_READ | GENERIC_WRITE;
  MapGenericMask(&wanted, &mapping);
  PRIVILEGE_SET privileges;
  DWORD privilegesLength = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = TRUE;
  const bool judged = AccessCheck(descriptor, impersonation, wanted, &mapping, &privileges,
                                  &privilegesLength, &granted, &allowed) != FALSE;
  CloseHandle(impersonation);
  return judged && allowed == FALSE ? IoResult{kIoAccessDenied} : IoResult{kIoOk};
}

// The file opened must be the one looked at: anything swapped in between is
// left alone. The read-only attribute binds every user, as on DOS, whether
// or not the system refuses the open itself (an administrator's backup
// rights, or a system that maps the attribute to permission bits and runs
// the program as their superuser). A held handle taken again starts at 0,
// as an open does. 0, or the open's result.
IoResult CheckOpened(HANDLE handle, const NameLook& look, bool taken, FileIdentity* opened) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return kIoAccessDenied;
  DWORD attributes = 0;
  if (!IdentityOfHandle(handle, opened, &attributes)) return FromWin32(GetLastError(), Op::Open);
  if (!SameIdentity(*opened, look.Identity)) return kIoFileChanged;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return kIoAccessDenied;
  if (taken && SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  return kIoOk;
}

// Whether the open `file` is still as the run last saw it, right before a
// write or a flush of the run's own.
bool OpenFileAsSeen(const FileVar& file) {
  FileIdentity now{0, 0, false, 0, 0, 0};
  DWORD attributes = 0;
  return IdentityOfHandle(Handle(file), &now, &attributes) && StillAsSeen(file.Found, now);
}

// After the run's own write or flush: the file variable keeps the size and
// times it left, where the file was as seen before it (`asSeen`), so that
// a change made before it stays one.
void KeepWhatTheRunLeft(FileVar& file, bool asSeen) {
  FileIdentity now{0, 0, false, 0, 0, 0};
  DWORD attributes = 0;
  if (asSeen && IdentityOfHandle(Handle(file), &now, &attributes) &&
      SameIdentity(now, file.Found)) {
    file.Found = now;
  }
}

}  // namespace

IoResult OpenFile(FileVar& file, uint16_t recordSize, Access access) {
  // The whole way to the file, judged at its first open; the look that
  // follows must then find the file judged.
  FileIdentity judged{0, 0, false, 0, 0, 0};
  if (!file.Found.Known) {
    if (const IoResult result = JudgeWay(file.Name, &judged)) return result;
  }
  NameLook look;
  if (const IoResult result = LookAtName(file.Name, &look)) return result;
  // A link that another user made is not trusted at the file's first open,
  // before anything is read or written (the core refuses the run); found at
  // a later open, it is a file changed under the run.
  if (look.ForeignLink) {
    if (!file.Found.Known) return backend::NotTrusted(Distrust::ForeignLink, file.Name, nullptr);
    return kIoFileChanged;
  }
  // A device name (CON, NUL, COM1, ...) is refused, so that nothing waits
  // for a keyboard or reads forever; a folder is no file.
  if (!look.Disk || (look.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kIoAccessDenied;
  if (judged.Known && !SameIdentity(judged, look.Identity)) return kIoFileChanged;

  bool taken = true;
  HANDLE handle = TakeHeld(look.Identity);
  if (handle == INVALID_HANDLE_VALUE) {
    taken = false;
    handle = OpenForData(file.Name, look, access);
    if (handle == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Open);
  }
  FileIdentity opened{0, 0, false, 0, 0, 0};
  IoResult refused = CheckOpened(handle, look, taken, &opened);
  if (refused == kIoOk && access == Access::ReadOnly) refused = WriteRefused(handle);
  if (refused != kIoOk) {
    if (taken) {
      GiveBack(handle);
    } else {
      CloseHandle(handle);
    }
    return refused;
  }
  // Held for the whole run where there is room; closed at its close where
  // there is none.
  if (!taken) Hold(handle, opened);
  if (!file.Found.Known) file.Found = opened;
  file.Handle = reinterpret_cast<intptr_t>(handle);
  file.RecordSize = recordSize;
  file.Mode = access;
  file.IsOpen = true;
  return kIoOk;
}

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  DWORD left = static_cast<DWORD>(count) * file.RecordSize;
  while (left > 0) {
    DWORD read = 0;
    if (ReadFile(Handle(file), out, left, &read, nullptr) == FALSE) {
      return FromWin32(GetLastError(), Op::Read);
    }
    if (read == 0) return kIoReadShort;
    out += read;
    left -= read;
  }
  return kIoOk;
}

// The file variable takes the size and times that the write leaves, where
// the file was as the run last saw it right before.
IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (file.Mode != Access::ReadWrite) return kIoAccessDenied;
  const bool asSeen = OpenFileAsSeen(file);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  DWORD left = static_cast<DWORD>(count) * file.RecordSize;
  IoResult result = kIoOk;
  while (left > 0) {
    DWORD written = 0;
    if (WriteFile(Handle(file), in, left, &written, nullptr) == FALSE) {
      result = FromWin32(GetLastError(), Op::Write);
      break;
    }
    if (written == 0) {
      result = kIoWriteShort;
      break;
    }
    in += written;
    left -= written;
  }
  KeepWhatTheRunLeft(file, asSeen);
  return result;
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  if (!file.IsOpen) return kIoFileNotOpen;
  DWORD read = 0;
  if (ReadFile(Handle(file), ChunkBuffer, kChunkSize, &read, nullptr) == FALSE) {
    return FromWin32(GetLastError(), Op::Read);
  }
  if (read == 0) return kIoReadShort;
  *data = ChunkBuffer;
  *length = read;
  return kIoOk;
}

IoResult SeekFile(FileVar& file, uint32_t position) {
  if (!file.IsOpen) return kIoFileNotOpen;
  const uint64_t offset = static_cast<uint64_t>(position) * file.RecordSize;
  LONG high = static_cast<LONG>(offset >> 32);
  // The low part is a DWORD passed as LONG: with the high part given, it is
  // not sign-extended, so 2^31 and beyond mean what they say.
  SetLastError(NO_ERROR);
  const DWORD low = SetFilePointer(Handle(file), static_cast<LONG>(static_cast<uint32_t>(offset)),
                                   &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  return kIoOk;
}

IoResult FileAtEnd(FileVar& file, bool* atEnd) {
  if (!file.IsOpen) return kIoFileNotOpen;
  LONG positionHigh = 0;
  SetLastError(NO_ERROR);
  const DWORD positionLow = SetFilePointer(Handle(file), 0, &positionHigh, FILE_CURRENT);
  if (positionLow == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  DWORD sizeHigh = 0;
  SetLastError(NO_ERROR);
  const DWORD sizeLow = GetFileSize(Handle(file), &sizeHigh);
  if (sizeLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  const uint64_t position = (static_cast<uint64_t>(positionHigh) << 32) | positionLow;
  const uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  *atEnd = position >= size;
  return kIoOk;
}

IoResult CommitFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  const bool asSeen = OpenFileAsSeen(file);
  const IoResult result = FlushFileBuffers(Handle(file)) == FALSE
                              ? FromWin32(GetLastError(), Op::Commit)
                              : IoResult{kIoOk};
  KeepWhatTheRunLeft(file, asSeen);
  return result;
}

// The handle goes back to the files held: the file stays open, and other
// writers kept out, until the run ends or erases it.
IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  return GiveBack(Handle(file));
}

namespace {

// Whether `handle`, opened on the name without following a link, is the file
// that the file variable found: the file itself, or a link of the running
// user's own that leads to it.
IoResult StillFound(const FileVar& file, HANDLE handle) {
  FileIdentity identity{0, 0, false, 0, 0, 0};
  DWORD attributes = 0;
  if (!IdentityOfHandle(handle, &identity, &attributes))
    return FromWin32(GetLastError(), Op::Erase);
  // The file found, still as the run saw it: rewritten in place, it is no
  // longer the file read.
  if (SameIdentity(identity, file.Found)) {
    return StillAsSeen(file.Found, identity) ? IoResult{kIoOk} : IoResult{kIoFileChanged};
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return kIoFileChanged;
  NameLook look;
  if (const IoResult result = LookAtName(file.Name, &look)) return result;
  if (!look.Link || look.ForeignLink || !StillAsSeen(file.Found, look.Identity) ||
      !OwnedByTrustedUser(handle)) {
    return kIoFileChanged;
  }
  return kIoOk;
}

}  // namespace

IoResult EraseFile(FileVar& file) {
  if (!file.Found.Known) {
    if (DeleteFileA(file.Name) == FALSE) return FromWin32(GetLastError(), Op::Erase);
    return kIoOk;
  }
  // The run's own handle denies erasures: it goes first. The name is then
  // opened for erasure as it stands, a link as itself, and erased through
  // that very handle only when it is the file found.
  LetGo(file.Found);
  const HANDLE handle = CreateFileA(
      file.Name, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Erase);
  IoResult result = StillFound(file, handle);
  if (result == kIoOk) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) ==
        FALSE) {
      result = FromWin32(GetLastError(), Op::Erase);
    }
  }
  CloseHandle(handle);
  return result;
}

namespace backend {

IoResult IdentityOfName(FileVar& file, FileIdentity* named) {
  NameLook look;
  const IoResult result = LookAtName(file.Name, &look);
  if (result == kIoFileNotFound || result == kIoPathNotFound) return kIoOk;
  if (result != kIoOk) return result;
  if (!look.ForeignLink) *named = look.Identity;
  return kIoOk;
}

IoResult IdentityOfOpenFile(FileVar& file, FileIdentity* open) {
  DWORD attributes = 0;
  if (!IdentityOfHandle(Handle(file), open, &attributes))
    return FromWin32(GetLastError(), Op::Read);
  return kIoOk;
}

// The run's own handles deny other writers from a file's first open to the
// end of the run (the files held): there is nothing more to take.
void KeepWritersOut(FileVar& /*file*/) {}

}  // namespace backend

namespace {

// The folder that a -C argument names. A folder name that ends in a
// backslash before the closing quote, -C "My QV\", reaches the program as
// `My QV"`: the start-up code takes \" for a quote inside the argument. No
// Windows name holds a '"', so a last '"' is that backslash.
const char* FolderName(const char* path, char (&room)[kMaxPath + 1]) {
  size_t n = 0;
  while (path[n] != '\0') ++n;
  if (n == 0 || path[n - 1] != '"' || n > kMaxPath) return path;
  for (size_t i = 0; i + 1 < n; ++i) room[i] = path[i];
  room[n - 1] = '\\';
  room[n] = '\0';
  return room;
}

}  // namespace

// Handles are not a resource that a run of two files runs short of.
IoResult ReserveFileHandles() { return kIoOk; }

IoResult EnterDirectory(const char* path) {
  char room[kMaxPath + 1];
  if (SetCurrentDirectoryA(FolderName(path, room)) != FALSE) return kIoOk;
  return FromWin32(GetLastError(), Op::Open);
}

// The system's full path name of the folder name, from the current folder.
IoResult AbsolutePath(const char* path, char (&out)[kMaxPath + 1]) {
  char room[kMaxPath + 1];
  const DWORD length = GetFullPathNameA(FolderName(path, room), sizeof out, out, nullptr);
  if (length == 0 || length >= sizeof out) {
    const DWORD err = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    out[0] = '\0';
    return FromWin32(err, Op::Open);
  }
  return kIoOk;
}

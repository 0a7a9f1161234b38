// A Windows test program of the windows tests: the program itself (the core
// and the Windows backend, unchanged), with the backend's calls of the file
// system recorded and, on request, a commit made to fail.
//
// Before the run, the entries of this program's own import table for the
// KERNEL32 calls below are pointed at recorders, which note each call and
// pass it on. At the end of the run the record goes to the file named by
// QV_CALL_LOG, a line per call:
//   open NAME | look NAME | write NAME BYTES | flush NAME | close NAME
//   delete NAME | stdout "TEXT" | screen "TEXT" | exit CODE
// (file names in lower case; a flush made to fail reads "flush NAME failed").
// "open" is an open for writing or erasing, "look" one for the attributes
// alone (whose close is not noted); "delete" an erasure by name or through
// a handle.
// QV_FAIL_FLUSH=N:ERROR makes the N-th FlushFileBuffers (from 1) fail with
// the Win32 error ERROR without flushing anything.
//
// QV_FAKE_LINK=NAME:OWNER makes the file NAME look like a symbolic link to
// itself, which Wine cannot make: an open of NAME that does not follow links
// gets an object of its own (another file index, the reparse-point attribute,
// the symbolic link's tag), owned by the running user (OWNER "own") or by
// the anonymous user (OWNER "foreign"); an open that follows links gets the
// file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../platform/platform.h"
#include "../../upgrade/upgrade.h"

namespace {

decltype(&CreateFileA) RealCreateFileA = nullptr;
decltype(&WriteFile) RealWriteFile = nullptr;
decltype(&FlushFileBuffers) RealFlushFileBuffers = nullptr;
decltype(&CloseHandle) RealCloseHandle = nullptr;
decltype(&DeleteFileA) RealDeleteFileA = nullptr;
decltype(&SetFileInformationByHandle) RealSetFileInformationByHandle = nullptr;
decltype(&ExitProcess) RealExitProcess = nullptr;
decltype(&GetFileInformationByHandle) RealGetFileInformationByHandle = nullptr;
decltype(&GetFileInformationByHandleEx) RealGetFileInformationByHandleEx = nullptr;
decltype(&GetKernelObjectSecurity) RealGetKernelObjectSecurity = nullptr;

char FakeLinkName[64] = "";  // "" for none
bool FakeLinkForeign = false;
HANDLE FakeLinkHandles[16];

char Log[1 << 16];
size_t LogLength = 0;
char LogPath[MAX_PATH] = "";
int FlushCount = 0;
int FailFlushAt = 0;  // 0: none fails
DWORD FailFlushError = 0;

struct OpenFileName {
  HANDLE handle;
  char name[64];
};
OpenFileName Files[16];

void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(Log + LogLength, sizeof Log - LogLength, format, args);
  va_end(args);
  if (n > 0) LogLength += static_cast<size_t>(n);
  if (LogLength >= sizeof Log) LogLength = sizeof Log - 1;  // cut short, never overrun
}

// The text of a write to a standard handle, line ends and quotes escaped.
void NoteText(const char* what, const void* data, DWORD length) {
  Note("%s \"", what);
  const char* text = static_cast<const char*>(data);
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] == '\r') {
      Note("\\r");
    } else if (text[i] == '\n') {
      Note("\\n");
    } else if (text[i] == '"' || text[i] == '\\') {
      Note("\\%c", text[i]);
    } else {
      Note("%c", text[i]);
    }
  }
  Note("\"\n");
}

const char* NameOf(HANDLE handle) {
  for (const OpenFileName& f : Files) {
    if (f.handle == handle && handle != nullptr) return f.name;
  }
  return nullptr;
}

bool IsFakeLink(HANDLE handle) {
  for (const HANDLE h : FakeLinkHandles) {
    if (h == handle && handle != nullptr) return true;
  }
  return false;
}

HANDLE WINAPI TracedCreateFileA(LPCSTR name, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE model) {
  const HANDLE handle = RealCreateFileA(name, access, share, security, disposition, flags, model);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  if (FakeLinkName[0] != '\0' && _stricmp(name, FakeLinkName) == 0 &&
      (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
    for (HANDLE& h : FakeLinkHandles) {
      if (h == nullptr || h == handle) {
        h = handle;
        break;
      }
    }
  }
  if ((access & (GENERIC_WRITE | DELETE)) == 0) {
    Note("look ");
    for (size_t i = 0; name[i] != '\0'; ++i) {
      Note("%c", name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
    }
    Note("\n");
    return handle;
  }
  for (OpenFileName& f : Files) {
    if (f.handle != nullptr) continue;
    f.handle = handle;
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof f.name; ++i) {
      f.name[i] = static_cast<char>(name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
    }
    f.name[i] = '\0';
    Note("open %s\n", f.name);
    break;
  }
  return handle;
}

BOOL WINAPI TracedWriteFile(HANDLE handle, LPCVOID data, DWORD length, LPDWORD written,
                            LPOVERLAPPED overlapped) {
  if (const char* name = NameOf(handle)) {
    Note("write %s %lu\n", name, length);
  } else if (handle == GetStdHandle(STD_ERROR_HANDLE)) {
    NoteText("screen", data, length);
  } else if (handle == GetStdHandle(STD_OUTPUT_HANDLE)) {
    NoteText("stdout", data, length);
  }
  return RealWriteFile(handle, data, length, written, overlapped);
}

BOOL WINAPI TracedFlushFileBuffers(HANDLE handle) {
  const char* name = NameOf(handle);
  if (++FlushCount == FailFlushAt) {
    Note("flush %s failed\n", name != nullptr ? name : "?");
    SetLastError(FailFlushError);
    return FALSE;
  }
  Note("flush %s\n", name != nullptr ? name : "?");
  return RealFlushFileBuffers(handle);
}

BOOL WINAPI TracedCloseHandle(HANDLE handle) {
  for (HANDLE& h : FakeLinkHandles) {
    if (h == handle) h = nullptr;
  }
  for (OpenFileName& f : Files) {
    if (f.handle == handle && handle != nullptr) {
      Note("close %s\n", f.name);
      f.handle = nullptr;
    }
  }
  return RealCloseHandle(handle);
}

BOOL WINAPI TracedDeleteFileA(LPCSTR name) {
  Note("delete ");
  for (size_t i = 0; name[i] != '\0'; ++i) {
    Note("%c", name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
  }
  Note("\n");
  return RealDeleteFileA(name);
}

BOOL WINAPI TracedSetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                             LPVOID information, DWORD size) {
  if (kind == FileDispositionInfo && static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile) {
    const char* name = NameOf(handle);
    Note("delete %s\n", name != nullptr ? name : "?");
  }
  return RealSetFileInformationByHandle(handle, kind, information, size);
}

BOOL WINAPI TracedGetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
  const BOOL ok = RealGetFileInformationByHandle(handle, info);
  if (ok != FALSE && IsFakeLink(handle)) {
    info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    info->nFileIndexHigh ^= 0x40000000u;
  }
  return ok;
}

BOOL WINAPI TracedGetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind,
                                               LPVOID information, DWORD size) {
  const BOOL ok = RealGetFileInformationByHandleEx(handle, kind, information, size);
  if (IsFakeLink(handle) && kind == FileAttributeTagInfo &&
      size >= sizeof(FILE_ATTRIBUTE_TAG_INFO)) {
    auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(information);
    tag->FileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    tag->ReparseTag = IO_REPARSE_TAG_SYMLINK;
    return TRUE;
  }
  return ok;
}

BOOL WINAPI TracedGetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION wanted,
                                          PSECURITY_DESCRIPTOR descriptor, DWORD size,
                                          LPDWORD needed) {
  if (!IsFakeLink(handle) || !FakeLinkForeign) {
    return RealGetKernelObjectSecurity(handle, wanted, descriptor, size, needed);
  }
  // Owned by the anonymous user.
  alignas(8) BYTE anonymous[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof anonymous;
  SECURITY_DESCRIPTOR absolute;
  if (CreateWellKnownSid(WinAnonymousSid, nullptr, anonymous, &sidSize) == FALSE ||
      InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) == FALSE ||
      SetSecurityDescriptorOwner(&absolute, anonymous, FALSE) == FALSE) {
    return FALSE;
  }
  *needed = size;
  return MakeSelfRelativeSD(&absolute, descriptor, needed);
}

void WINAPI TracedExitProcess(UINT code) {
  Note("exit %u\n", code);
  const HANDLE log = RealCreateFileA(LogPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    RealWriteFile(log, Log, static_cast<DWORD>(LogLength), &written, nullptr);
    RealCloseHandle(log);
  }
  RealExitProcess(code);
}

// Points this program's import of `name` from `library` (KERNEL32 unless
// said) at `replacement`; `original` gets what it pointed at.
template <typename Function>
bool Redirect(const char* name, Function replacement, Function* original,
              const char* libraryName = "kernel32.dll") {
  auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (_stricmp(reinterpret_cast<const char*>(base + library->Name), libraryName) != 0) {
      continue;
    }
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* entry =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(entry->Name), name) != 0) continue;
      DWORD protection = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
      *original = reinterpret_cast<Function>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

}  // namespace

int main() {
  if (GetEnvironmentVariableA("QV_CALL_LOG", LogPath, sizeof LogPath) == 0) {
    fprintf(stderr, "traced_program: QV_CALL_LOG names no file\n");
    return 249;
  }
  char fail[32];
  if (GetEnvironmentVariableA("QV_FAIL_FLUSH", fail, sizeof fail) != 0) {
    char* rest = nullptr;
    FailFlushAt = static_cast<int>(strtol(fail, &rest, 10));
    FailFlushError = *rest == ':' ? strtoul(rest + 1, nullptr, 10) : 0;
  }
  char fake[80];
  if (GetEnvironmentVariableA("QV_FAKE_LINK", fake, sizeof fake) != 0) {
    char* owner = strchr(fake, ':');
    if (owner != nullptr && owner - fake < static_cast<ptrdiff_t>(sizeof FakeLinkName)) {
      *owner++ = '\0';
      strcpy(FakeLinkName, fake);
      FakeLinkForeign = strcmp(owner, "foreign") == 0;
    }
  }
  if (!Redirect("CreateFileA", &TracedCreateFileA, &RealCreateFileA) ||
      !Redirect("WriteFile", &TracedWriteFile, &RealWriteFile) ||
      !Redirect("FlushFileBuffers", &TracedFlushFileBuffers, &RealFlushFileBuffers) ||
      !Redirect("CloseHandle", &TracedCloseHandle, &RealCloseHandle) ||
      !Redirect("DeleteFileA", &TracedDeleteFileA, &RealDeleteFileA) ||
      !Redirect("SetFileInformationByHandle", &TracedSetFileInformationByHandle,
                &RealSetFileInformationByHandle) ||
      !Redirect("ExitProcess", &TracedExitProcess, &RealExitProcess) ||
      !Redirect("GetFileInformationByHandle", &TracedGetFileInformationByHandle,
                &RealGetFileInformationByHandle) ||
      !Redirect("GetFileInformationByHandleEx", &TracedGetFileInformationByHandleEx,
                &RealGetFileInformationByHandleEx) ||
      !Redirect("GetKernelObjectSecurity", &TracedGetKernelObjectSecurity,
                &RealGetKernelObjectSecurity, "advapi32.dll")) {
    fprintf(stderr, "traced_program: an import is missing from the import table\n");
    return 249;
  }
  StartPlatform();
  UpgradeRun();
}

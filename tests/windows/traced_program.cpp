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
// QV_FAKE_LINK=NAME:OWNER[:TARGET] makes the files or folders named NAME
// (the last component of a name opened, in any case) look like symbolic
// links, which Wine cannot make: an open of NAME that does not follow links
// gets an object of its own (another file index, the reparse-point
// attribute, the symbolic link's tag), owned by the running user (OWNER
// "own") or by the anonymous user (OWNER "foreign"); an open that follows
// links gets what NAME is. The link's reparse data names TARGET, a full
// path; without one, the relative target NAME.fake-target, a name that every
// open here turns back into NAME: a link to the file itself, seen through
// another name. Up to four links, separated by ";".
//
// QV_FAKE_DACL=NAME:SID:MASK[:FLAGS] gives the files or folders named NAME
// (as above) a DACL that Wine, which makes one of the permission bits for
// the owner and everyone, cannot keep: the system and the running user with
// every right, then one allow entry of MASK (hex) for SID ("BU", "AU", "WD",
// "S-1-5-..."), with the entry flags FLAGS (hex). SID "null" is a NULL
// DACL. The owner is the object's own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types they use.
#include <sddl.h>
#include <winioctl.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../platform/platform.h"
#include "../../upgrade/command_line.h"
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
decltype(&DeviceIoControl) RealDeviceIoControl = nullptr;

struct FakeLink {
  char name[64];  // "" for none
  char target[260];
  bool foreign;
};
FakeLink FakeLinks[4];
// The handles that show a fake link, and which.
struct FakeLinkHandle {
  HANDLE handle;
  const FakeLink* link;
};
FakeLinkHandle FakeLinkHandles[16];

const char kFakeTargetSuffix[] = ".fake-target";

char FakeDaclName[64] = "";  // "" for none
char FakeDaclSid[80] = "";
DWORD FakeDaclMask = 0;
BYTE FakeDaclFlags = 0;
HANDLE FakeDaclHandles[16];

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

const FakeLink* FakeLinkOf(HANDLE handle) {
  for (const FakeLinkHandle& h : FakeLinkHandles) {
    if (h.handle == handle && handle != nullptr) return h.link;
  }
  return nullptr;
}

bool IsFakeLink(HANDLE handle) { return FakeLinkOf(handle) != nullptr; }

bool HasFakeDacl(HANDLE handle) {
  for (const HANDLE h : FakeDaclHandles) {
    if (h == handle && handle != nullptr) return true;
  }
  return false;
}

// Whether `path` names `name`: its last component, in any case.
bool Names(const char* path, const char* name) {
  const size_t length = strlen(path);
  const size_t want = strlen(name);
  if (want == 0 || length < want || _stricmp(path + length - want, name) != 0) return false;
  return length == want || path[length - want - 1] == '\\' || path[length - want - 1] == '/';
}

void Mark(HANDLE* table, size_t count, HANDLE handle) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i] == nullptr || table[i] == handle) {
      table[i] = handle;
      return;
    }
  }
}

HANDLE WINAPI TracedCreateFileA(LPCSTR name, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE model) {
  // A fake link's own target, NAME.fake-target, is NAME itself.
  char routed[MAX_PATH];
  const char* opened = name;
  for (const FakeLink& link : FakeLinks) {
    char target[80];
    snprintf(target, sizeof target, "%s%s", link.name, kFakeTargetSuffix);
    const size_t length = strlen(name);
    if (link.name[0] != '\0' && link.target[0] == '\0' && Names(name, target) &&
        length - strlen(kFakeTargetSuffix) < sizeof routed) {
      snprintf(routed, sizeof routed, "%.*s", static_cast<int>(length - strlen(kFakeTargetSuffix)),
               name);
      opened = routed;
    }
  }
  const HANDLE handle = RealCreateFileA(opened, access, share, security, disposition, flags, model);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  for (const FakeLink& link : FakeLinks) {
    if (link.name[0] != '\0' && Names(name, link.name) &&
        (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
      for (FakeLinkHandle& h : FakeLinkHandles) {
        if (h.handle == nullptr || h.handle == handle) {
          h = FakeLinkHandle{handle, &link};
          break;
        }
      }
    }
  }
  if (FakeDaclName[0] != '\0' && Names(name, FakeDaclName)) {
    Mark(FakeDaclHandles, sizeof FakeDaclHandles / sizeof FakeDaclHandles[0], handle);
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
  for (FakeLinkHandle& h : FakeLinkHandles) {
    if (h.handle == handle) h = FakeLinkHandle{nullptr, nullptr};
  }
  for (HANDLE& h : FakeDaclHandles) {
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

// A descriptor of `owner` and `dacl` (none where null) in the caller's
// buffer.
BOOL AnswerDescriptor(PSID owner, PACL dacl, bool withDacl, PSECURITY_DESCRIPTOR descriptor,
                      DWORD size, LPDWORD needed) {
  SECURITY_DESCRIPTOR absolute;
  if (InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) == FALSE ||
      SetSecurityDescriptorOwner(&absolute, owner, FALSE) == FALSE ||
      (withDacl && SetSecurityDescriptorDacl(&absolute, TRUE, dacl, FALSE) == FALSE)) {
    return FALSE;
  }
  *needed = size;
  return MakeSelfRelativeSD(&absolute, descriptor, needed);
}

// The object's real owner, with the DACL of QV_FAKE_DACL.
BOOL FakeDaclDescriptor(HANDLE handle, PSECURITY_DESCRIPTOR descriptor, DWORD size,
                        LPDWORD needed) {
  alignas(8) BYTE real[4096];
  DWORD realNeeded = 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (RealGetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, real, sizeof real,
                                  &realNeeded) == FALSE ||
      GetSecurityDescriptorOwner(real, &owner, &defaulted) == FALSE) {
    return FALSE;
  }
  if (strcmp(FakeDaclSid, "null") == 0) {
    return AnswerDescriptor(owner, nullptr, true, descriptor, size, needed);
  }
  alignas(8) BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof system;
  alignas(8) BYTE user[256];
  DWORD userSize = 0;
  HANDLE token = nullptr;
  PSID other = nullptr;
  alignas(8) BYTE acl[1024];
  const bool built =
      CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &sidSize) != FALSE &&
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != FALSE &&
      GetTokenInformation(token, TokenUser, user, sizeof user, &userSize) != FALSE &&
      ConvertStringSidToSidA(FakeDaclSid, &other) != FALSE &&
      InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION) != FALSE &&
      AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, FILE_ALL_ACCESS, system) !=
          FALSE &&
      AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, FILE_ALL_ACCESS,
                          reinterpret_cast<TOKEN_USER*>(user)->User.Sid) != FALSE &&
      AddAccessAllowedAceEx(reinterpret_cast<PACL>(acl), ACL_REVISION, FakeDaclFlags, FakeDaclMask,
                            other) != FALSE;
  if (token != nullptr) CloseHandle(token);
  const BOOL answered =
      built && AnswerDescriptor(owner, reinterpret_cast<PACL>(acl), true, descriptor, size, needed);
  if (other != nullptr) LocalFree(other);
  return answered;
}

BOOL WINAPI TracedGetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION wanted,
                                          PSECURITY_DESCRIPTOR descriptor, DWORD size,
                                          LPDWORD needed) {
  const FakeLink* link = FakeLinkOf(handle);
  if (link != nullptr && link->foreign) {
    // Owned by the anonymous user.
    alignas(8) BYTE anonymous[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof anonymous;
    if (CreateWellKnownSid(WinAnonymousSid, nullptr, anonymous, &sidSize) == FALSE) return FALSE;
    return AnswerDescriptor(anonymous, nullptr, false, descriptor, size, needed);
  }
  if (link == nullptr && HasFakeDacl(handle)) {
    return FakeDaclDescriptor(handle, descriptor, size, needed);
  }
  return RealGetKernelObjectSecurity(handle, wanted, descriptor, size, needed);
}

// A symbolic link's reparse data, in the layout the file system gives:
// the head, the flags, then the names in UTF-16.
struct SymbolicLinkData {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  ULONG flags;
  WCHAR names[1];
};

BOOL WINAPI TracedDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                  DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped) {
  const FakeLink* link = FakeLinkOf(handle);
  if (link == nullptr || code != FSCTL_GET_REPARSE_POINT) {
    return RealDeviceIoControl(handle, code, in, inSize, out, outSize, returned, overlapped);
  }
  // The target as the system keeps it: "\??\" before a full path.
  char narrow[300];
  if (link->target[0] != '\0') {
    snprintf(narrow, sizeof narrow, "\\??\\%s", link->target);
  } else {
    snprintf(narrow, sizeof narrow, "%s%s", link->name, kFakeTargetSuffix);
  }
  WCHAR target[300];
  const int length = MultiByteToWideChar(CP_ACP, 0, narrow, -1, target, 300) - 1;
  const DWORD nameBytes = static_cast<DWORD>(length) * sizeof(WCHAR);
  const DWORD total = offsetof(SymbolicLinkData, names) + 2 * nameBytes;
  if (length <= 0 || out == nullptr || outSize < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* data = static_cast<SymbolicLinkData*>(out);
  data->tag = IO_REPARSE_TAG_SYMLINK;
  data->dataLength = static_cast<WORD>(total - 8);
  data->reserved = 0;
  data->substituteOffset = 0;
  data->substituteLength = static_cast<WORD>(nameBytes);
  data->printOffset = static_cast<WORD>(nameBytes);
  data->printLength = static_cast<WORD>(nameBytes);
  data->flags = link->target[0] != '\0' ? 0 : SYMLINK_FLAG_RELATIVE;
  memcpy(data->names, target, nameBytes);
  memcpy(reinterpret_cast<BYTE*>(data->names) + nameBytes, target, nameBytes);
  *returned = total;
  return TRUE;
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

int main(int argc, char** argv) {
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
  char fake[1024];
  if (GetEnvironmentVariableA("QV_FAKE_LINK", fake, sizeof fake) != 0) {
    char* next = fake;
    for (FakeLink& link : FakeLinks) {
      if (next == nullptr || *next == '\0') break;
      char* entry = next;
      next = strchr(entry, ';');
      if (next != nullptr) *next++ = '\0';
      char* owner = strchr(entry, ':');
      if (owner == nullptr || owner - entry >= static_cast<ptrdiff_t>(sizeof link.name)) continue;
      *owner++ = '\0';
      char* target = strchr(owner, ':');
      if (target != nullptr) *target++ = '\0';
      snprintf(link.name, sizeof link.name, "%s", entry);
      snprintf(link.target, sizeof link.target, "%s", target != nullptr ? target : "");
      link.foreign = strcmp(owner, "foreign") == 0;
    }
  }
  if (GetEnvironmentVariableA("QV_FAKE_DACL", fake, sizeof fake) != 0) {
    char* sid = strchr(fake, ':');
    char* mask = sid != nullptr ? strchr(sid + 1, ':') : nullptr;
    if (mask != nullptr && sid - fake < static_cast<ptrdiff_t>(sizeof FakeDaclName)) {
      *sid++ = '\0';
      *mask++ = '\0';
      char* flags = strchr(mask, ':');
      if (flags != nullptr) *flags++ = '\0';
      snprintf(FakeDaclName, sizeof FakeDaclName, "%s", fake);
      snprintf(FakeDaclSid, sizeof FakeDaclSid, "%s", sid);
      FakeDaclMask = strtoul(mask, nullptr, 16);
      FakeDaclFlags = static_cast<BYTE>(flags != nullptr ? strtoul(flags, nullptr, 16) : 0);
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
                &RealGetKernelObjectSecurity, "advapi32.dll") ||
      !Redirect("DeviceIoControl", &TracedDeviceIoControl, &RealDeviceIoControl)) {
    fprintf(stderr, "traced_program: an import is missing from the import table\n");
    return 249;
  }
  StartPlatform();
  TakeCommandLine(argc, argv);
  UpgradeRun();
}

// What a file name leads to, looked at without opening the file for its
// data, and whose a file or link is: the running user, the system or the
// administrators, or someone else. Win32 calls of KERNEL32 and of ADVAPI32
// (the owner in an object's security descriptor, the process token's user
// and default owner, the well-known SIDs).
#include "windows_internal.h"

namespace {

// A look shares everything and asks for the attributes only, which no share
// mode refuses; it opens a folder too, and a link as itself.
HANDLE OpenForLook(const char* name, DWORD access, bool follow) {
  return CreateFileA(
      name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Reparse points that stand for another name: symbolic links, junctions.
// Others (compressed, deduplicated or cloud files) are the file itself.
bool IsNameSurrogate(DWORD tag) { return (tag & 0x20000000u) != 0; }

bool IsLink(HANDLE handle, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) == FALSE) {
    return true;  // a reparse point of no known kind: taken for a link
  }
  return IsNameSurrogate(tag.ReparseTag);
}

// The owner of the object and the token's user and default owner, compared.
// A security descriptor with the owner alone is small; 4 KiB holds any.
bool OwnerIsOneOf(HANDLE handle, const PSID* trusted, int count) {
  alignas(8) BYTE descriptor[4096];
  DWORD needed = 0;
  if (GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor,
                              &needed) == FALSE) {
    return false;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) == FALSE || owner == nullptr) {
    return false;
  }
  for (int i = 0; i < count; ++i) {
    if (trusted[i] != nullptr && EqualSid(owner, trusted[i]) != FALSE) return true;
  }
  return false;
}

}  // namespace

bool IdentityOfHandle(HANDLE handle, FileIdentity* identity, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) == FALSE) return false;
  identity->Volume = info.dwVolumeSerialNumber;
  identity->Index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity->Known = true;
  identity->Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity->WriteTime = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                        info.ftLastWriteTime.dwLowDateTime;
  // The change time moves with the attributes and the names too; a system
  // that does not give it (an old file system driver) has the write time
  // stand for it.
  FILE_BASIC_INFO basic;
  identity->ChangeTime =
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != FALSE
          ? static_cast<uint64_t>(basic.ChangeTime.QuadPart)
          : identity->WriteTime;
  *attributes = info.dwFileAttributes;
  return true;
}

bool OwnedByTrustedUser(HANDLE handle) {
  // The running user; the default owner of what its programs make (the
  // administrators' group for an elevated administrator); the system and
  // the administrators, who can change any file anyway.
  alignas(8) BYTE user[256];
  alignas(8) BYTE defaultOwner[256];
  alignas(8) BYTE system[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE administrators[SECURITY_MAX_SID_SIZE];
  PSID trusted[4] = {nullptr, nullptr, nullptr, nullptr};
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != FALSE) {
    DWORD length = 0;
    if (GetTokenInformation(token, TokenUser, user, sizeof user, &length) != FALSE) {
      trusted[0] = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    }
    if (GetTokenInformation(token, TokenOwner, defaultOwner, sizeof defaultOwner, &length) !=
        FALSE) {
      trusted[1] = reinterpret_cast<TOKEN_OWNER*>(defaultOwner)->Owner;
    }
    CloseHandle(token);
  }
  DWORD size = sizeof system;
  if (CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size) != FALSE) trusted[2] = system;
  size = sizeof administrators;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) != FALSE) {
    trusted[3] = administrators;
  }
  return OwnerIsOneOf(handle, trusted, 4);
}

IoResult LookAtName(const char* name, NameLook* look) {
  HANDLE handle = OpenForLook(name, FILE_READ_ATTRIBUTES, false);
  if (handle == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Open);
  look->Disk = (GetFileType(handle) & ~FILE_TYPE_REMOTE) == FILE_TYPE_DISK;
  if (!look->Disk) {
    CloseHandle(handle);
    look->Link = false;
    look->ForeignLink = false;
    look->Attributes = 0;
    look->Identity = FileIdentity{0, 0, false, 0, 0, 0};
    return kIoOk;
  }
  if (!IdentityOfHandle(handle, &look->Identity, &look->Attributes)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return FromWin32(error, Op::Open);
  }
  look->Link = IsLink(handle, look->Attributes);
  CloseHandle(handle);
  look->ForeignLink = false;
  if (!look->Link) return kIoOk;

  // Whose link: its owner, read through an open of the link itself that
  // must be the link looked at.
  const HANDLE owner = OpenForLook(name, READ_CONTROL | FILE_READ_ATTRIBUTES, false);
  FileIdentity again{0, 0, false, 0, 0, 0};
  DWORD attributes = 0;
  look->ForeignLink = owner == INVALID_HANDLE_VALUE ||
                      !IdentityOfHandle(owner, &again, &attributes) ||
                      !SameIdentity(again, look->Identity) || !OwnedByTrustedUser(owner);
  if (owner != INVALID_HANDLE_VALUE) CloseHandle(owner);
  if (look->ForeignLink) return kIoOk;

  // A link of the running user's own: what it leads to.
  handle = OpenForLook(name, FILE_READ_ATTRIBUTES, true);
  if (handle == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Open);
  look->Disk = (GetFileType(handle) & ~FILE_TYPE_REMOTE) == FILE_TYPE_DISK;
  const bool known = look->Disk && IdentityOfHandle(handle, &look->Identity, &look->Attributes);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (look->Disk && !known) return FromWin32(error, Op::Open);
  return kIoOk;
}

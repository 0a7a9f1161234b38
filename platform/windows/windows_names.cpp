// What a file name leads to, looked at without opening the file for its
// data; whose a link is; and the whole way to a file at its first open,
// each component from the volume's root down, the links among them read and
// judged one by one. Win32 calls of KERNEL32 and of ADVAPI32 (the owner in
// an object's security descriptor); who is trusted is windows_trust.cpp's.
#include "windows_internal.h"
// After windows.h, whose types it uses.
#include <winioctl.h>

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
  // A security descriptor with the owner alone is small; 4 KiB holds any.
  alignas(8) BYTE descriptor[4096];
  DWORD needed = 0;
  if (GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor,
                              &needed) == FALSE) {
    return false;
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  return GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) != FALSE && owner != nullptr &&
         IsTrustedOwner(owner);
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

namespace {

// The most links the way to one file may pass through; Windows itself gives
// up after 63.
constexpr int kMostLinksOnTheWay = 31;

// The way being judged, a full path; the next one, put together from a
// link's target; a link's target.
char Way[kMaxTrustPath + 1];
char NextWay[kMaxTrustPath + 1];
char Target[kMaxTrustPath + 1];

bool IsDriveRoot(const char* path) {
  const char letter = static_cast<char>(path[0] | 0x20);
  return letter >= 'a' && letter <= 'z' && path[1] == ':' && path[2] == '\\';
}

// The position after `count` more names, each ended by a backslash, from
// `from`; 0 where the path ends first or a name is empty.
size_t AfterNames(const char* path, size_t from, int count) {
  size_t i = from;
  for (int k = 0; k < count; ++k) {
    const size_t start = i;
    while (path[i] != '\0' && path[i] != '\\') ++i;
    if (path[i] != '\\' || i == start) return 0;
    ++i;
  }
  return i;
}

// Where a full path's components begin, after its volume's root: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\",
// "\\?\Volume{...}\". 0 for any other form, which the run does not judge.
size_t RootLength(const char* path) {
  if (IsDriveRoot(path)) return 3;
  if (path[0] != '\\' || path[1] != '\\') return 0;
  if ((path[2] == '?' || path[2] == '.') && path[3] == '\\') {
    if (IsDriveRoot(path + 4)) return 7;
    if ((path[4] | 0x20) == 'u' && (path[5] | 0x20) == 'n' && (path[6] | 0x20) == 'c' &&
        path[7] == '\\') {
      return AfterNames(path, 8, 2);
    }
    return AfterNames(path, 4, 1);
  }
  return AfterNames(path, 2, 2);
}

// The head of a symbolic link's or junction's reparse data, as the file
// system gives it (FSCTL_GET_REPARSE_POINT): a symbolic link's flags follow
// it, then the names; a junction's names follow at once. The offsets count
// bytes of UTF-16 from the start of the names.
struct LinkDataHead {
  DWORD Tag;
  WORD DataLength;
  WORD Reserved;
  WORD SubstituteOffset;
  WORD SubstituteLength;
  WORD PrintOffset;
  WORD PrintLength;
};

alignas(8) BYTE ReparseData[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];

// Appends `count` UTF-16 characters to `out` (NUL-terminated, `size`
// bytes) in the ANSI code page, after `used` bytes; false where one has no
// ANSI form or the path would not fit.
bool AppendWide(const wchar_t* wide, size_t count, char* out, size_t used, size_t size) {
  if (count == 0) {
    out[used] = '\0';
    return used < size;
  }
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(count),
                                    out + used, static_cast<int>(size - used - 1), nullptr, &lossy);
  if (n <= 0 || lossy != FALSE) return false;
  out[used + static_cast<size_t>(n)] = '\0';
  return true;
}

// The target of the link open as `link`, as a Win32 path in Target:
// absolute, or relative to the link's folder (`relative`). false where it
// is no symbolic link or junction, or its target has no ANSI name.
bool ReadLinkTarget(HANDLE link, bool* relative) {
  DWORD got = 0;
  if (DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, ReparseData, sizeof ReparseData,
                      &got, nullptr) == FALSE ||
      got < sizeof(LinkDataHead)) {
    return false;
  }
  const auto* head = reinterpret_cast<const LinkDataHead*>(ReparseData);
  size_t names = sizeof(LinkDataHead);
  *relative = false;
  if (head->Tag == IO_REPARSE_TAG_SYMLINK) {
    if (got < names + sizeof(ULONG)) return false;
    *relative = (*reinterpret_cast<const ULONG*>(ReparseData + names) & SYMLINK_FLAG_RELATIVE) != 0;
    names += sizeof(ULONG);
  } else if (head->Tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return false;
  }
  const size_t begin = names + head->SubstituteOffset;
  if (begin + head->SubstituteLength > got || head->SubstituteLength % 2 != 0) return false;
  const auto* wide = reinterpret_cast<const wchar_t*>(ReparseData + begin);
  size_t count = head->SubstituteLength / 2;
  if (*relative) return AppendWide(wide, count, Target, 0, sizeof Target);
  // The system's own prefix: "\??\C:\..." is "C:\...", "\??\UNC\server\..."
  // is "\\server\...", any other "\??\..." is "\\?\...".
  size_t used = 0;
  if (count >= 4 && wide[0] == L'\\' && wide[1] == L'?' && wide[2] == L'?' && wide[3] == L'\\') {
    wide += 4;
    count -= 4;
    if (count >= 4 && (wide[0] | 0x20) == L'u' && (wide[1] | 0x20) == L'n' &&
        (wide[2] | 0x20) == L'c' && wide[3] == L'\\') {
      wide += 3;
      count -= 3;
      Target[used++] = '\\';
    } else if (count < 2 || wide[1] != L':') {
      const char prefix[] = "\\\\?\\";
      for (size_t i = 0; i + 1 < sizeof prefix; ++i) Target[used++] = prefix[i];
    }
  }
  return AppendWide(wide, count, Target, used, sizeof Target);
}

// Appends `text` to NextWay after `used` characters; false where it does
// not fit.
bool AppendText(const char* text, size_t* used) {
  for (; *text != '\0'; ++text) {
    if (*used + 1 >= sizeof NextWay) return false;
    NextWay[(*used)++] = *text;
  }
  NextWay[*used] = '\0';
  return true;
}

// Way once the link whose name spans Way[start, end) is replaced by its
// Target, the rest of the way (`rest`, null at the end) after it; made a
// full path again, "." and ".." taken away as the system takes them.
bool FollowTarget(size_t start, bool relative, const char* rest) {
  size_t used = 0;
  NextWay[0] = '\0';
  if (relative && Target[0] == '\\') {
    // From the root of the link's volume.
    const size_t root = RootLength(Way);
    for (size_t i = 0; i + 1 < root; ++i) NextWay[used++] = Way[i];
    NextWay[used] = '\0';
  } else if (relative) {
    for (size_t i = 0; i < start; ++i) NextWay[used++] = Way[i];
    NextWay[used] = '\0';
  }
  if (!AppendText(Target, &used)) return false;
  if (rest != nullptr && (!AppendText("\\", &used) || !AppendText(rest, &used))) return false;
  const DWORD length = GetFullPathNameA(NextWay, sizeof Way, Way, nullptr);
  return length > 0 && length < sizeof Way;
}

// What is known of an object on the way, open as `handle`.
bool LookAtComponent(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info, FileIdentity* identity) {
  if (GetFileInformationByHandle(handle, info) == FALSE) return false;
  identity->Volume = info->dwVolumeSerialNumber;
  identity->Index = (static_cast<uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow;
  identity->Known = true;
  return true;
}

// A link on the way, Way itself (`subject` in the refusal): refused where
// another user made it; otherwise its target, read, takes its place in Way.
IoResult JudgeLink(const FileIdentity& looked, const char* subject, size_t start,
                   const char* rest) {
  const HANDLE link = OpenForLook(Way, READ_CONTROL | FILE_READ_ATTRIBUTES, false);
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity again{0, 0, false, 0, 0, 0};
  const bool own = link != INVALID_HANDLE_VALUE && LookAtComponent(link, &info, &again) &&
                   SameIdentity(again, looked) && OwnedByTrustedUser(link);
  if (!own) {
    const char* owner = link != INVALID_HANDLE_VALUE ? OwnerName(link) : nullptr;
    if (link != INVALID_HANDLE_VALUE) CloseHandle(link);
    return backend::NotTrusted(Distrust::ForeignLink, subject, owner);
  }
  bool relative = false;
  const bool read = ReadLinkTarget(link, &relative);
  CloseHandle(link);
  // A link whose target cannot be read, or one of too many: the way cannot
  // be judged, and the file is not opened.
  if (!read || !FollowTarget(start, relative, rest)) return kIoAccessDenied;
  return kIoOk;
}

// The file at the end of Way (`subject` in the refusal), open as `handle`
// for its attributes, and the folder that holds it: theirs alone whom the
// run trusts, and the file of one name.
IoResult JudgeFile(HANDLE handle, const FileIdentity& looked, DWORD names, const char* subject,
                   size_t start) {
  CloseHandle(handle);
  const size_t root = RootLength(Way);
  const size_t folderEnd = start == root ? start : start - 1;
  const char kept = Way[folderEnd];
  Way[folderEnd] = '\0';
  const HANDLE folder = OpenForLook(Way, READ_CONTROL | FILE_READ_ATTRIBUTES, false);
  if (folder == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Open);
  IoResult result = JudgeWriters(folder, Way);
  CloseHandle(folder);
  Way[folderEnd] = kept;
  if (result != kIoOk) return result;

  // Another name of the file anywhere is a way to change it that no look
  // at this folder sees.
  if (names > 1) return backend::NotTrusted(Distrust::SeveralNames, subject, nullptr);
  const HANDLE file = OpenForLook(Way, READ_CONTROL | FILE_READ_ATTRIBUTES, false);
  if (file == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Open);
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity again{0, 0, false, 0, 0, 0};
  if (!LookAtComponent(file, &info, &again)) {
    result = FromWin32(GetLastError(), Op::Open);
  } else if (!SameIdentity(again, looked)) {
    result = kIoFileChanged;
  } else {
    result = JudgeWriters(file, subject);
  }
  CloseHandle(file);
  return result;
}

}  // namespace

IoResult JudgeWay(const char* name, FileIdentity* reached) {
  const DWORD length = GetFullPathNameA(name, sizeof Way, Way, nullptr);
  if (length == 0) return FromWin32(GetLastError(), Op::Open);
  if (length >= sizeof Way) return kIoPathNotFound;
  bool asGiven = true;  // no link followed yet: the last component is `name`
  int links = 0;
  size_t start = RootLength(Way);
  if (start == 0) return kIoAccessDenied;
  for (;;) {
    size_t end = start;
    while (Way[end] != '\0' && Way[end] != '\\') ++end;
    const bool last = Way[end] == '\0';
    Way[end] = '\0';
    const HANDLE handle = OpenForLook(Way, FILE_READ_ATTRIBUTES, false);
    if (handle == INVALID_HANDLE_VALUE) {
      // A folder on the way that is not there: the path is not found.
      const DWORD error = GetLastError();
      if (!last && error == ERROR_FILE_NOT_FOUND) return kIoPathNotFound;
      return FromWin32(error, Op::Open);
    }
    // A device is not judged here: the look refuses it.
    if ((GetFileType(handle) & ~FILE_TYPE_REMOTE) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      return kIoOk;
    }
    BY_HANDLE_FILE_INFORMATION info;
    FileIdentity looked{0, 0, false, 0, 0, 0};
    if (!LookAtComponent(handle, &info, &looked)) {
      const DWORD error = GetLastError();
      CloseHandle(handle);
      return FromWin32(error, Op::Open);
    }
    const char* subject = asGiven && last ? name : Way;
    if (IsLink(handle, info.dwFileAttributes)) {
      CloseHandle(handle);
      if (++links > kMostLinksOnTheWay) return kIoAccessDenied;
      // Way ends at the link; the rest of the way stands after it, and is
      // moved into NextWay before Way is rewritten.
      const char* rest = last ? nullptr : Way + end + 1;
      if (const IoResult result = JudgeLink(looked, subject, start, rest)) return result;
      asGiven = false;
      start = RootLength(Way);
      if (start == 0) return kIoAccessDenied;
      continue;
    }
    if (!last) {
      CloseHandle(handle);
      Way[end] = '\\';
      start = end + 1;
      continue;
    }
    *reached = looked;
    // A folder is not judged here: the look refuses it.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(handle);
      return kIoOk;
    }
    return JudgeFile(handle, looked, info.nNumberOfLinks, subject, start);
  }
}

// Whom the run trusts, and whether a folder or file is theirs alone: its
// owner and the allow entries of its DACL. What anyone else can change, that
// user could turn into a way to have the run write elsewhere (a name swapped
// for a link between two steps, a file of theirs under the program's name);
// such a folder or file is reported to the core (backend::NotTrusted), which
// refuses the run before anything is touched. Win32 calls of ADVAPI32 (the
// process token, the well-known SIDs, security descriptors, account names)
// and of KERNEL32.
#include "windows_internal.h"
// After windows.h, whose types it uses.
#include <sddl.h>

namespace {

// The SIDs the run trusts: the running user; the default owner of what its
// programs make (the administrators' group for an elevated administrator);
// the system, the administrators and the system's servicing account
// (TrustedInstaller, which holds the rights to the folders an installer
// fills), who can change any file anyway.
struct TrustedSids {
  alignas(8) BYTE User[256];
  alignas(8) BYTE DefaultOwner[256];
  alignas(8) BYTE System[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE Administrators[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE OwnerRights[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE CreatorOwner[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE Installer[SECURITY_MAX_SID_SIZE];
  PSID UserSid;
  PSID DefaultOwnerSid;
  PSID SystemSid;
  PSID AdministratorsSid;
  PSID OwnerRightsSid;
  PSID CreatorOwnerSid;
  PSID InstallerSid;
  bool Known;
};

TrustedSids Trusted;

PSID WellKnown(WELL_KNOWN_SID_TYPE type, BYTE* buffer, DWORD size) {
  return CreateWellKnownSid(type, nullptr, buffer, &size) != FALSE ? buffer : nullptr;
}

// Read once, at the first look that needs them; a SID that cannot be read
// stays null and matches nothing.
const TrustedSids& TheTrusted() {
  if (Trusted.Known) return Trusted;
  Trusted.Known = true;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != FALSE) {
    DWORD length = 0;
    if (GetTokenInformation(token, TokenUser, Trusted.User, sizeof Trusted.User, &length) !=
        FALSE) {
      Trusted.UserSid = reinterpret_cast<TOKEN_USER*>(Trusted.User)->User.Sid;
    }
    if (GetTokenInformation(token, TokenOwner, Trusted.DefaultOwner, sizeof Trusted.DefaultOwner,
                            &length) != FALSE) {
      Trusted.DefaultOwnerSid = reinterpret_cast<TOKEN_OWNER*>(Trusted.DefaultOwner)->Owner;
    }
    CloseHandle(token);
  }
  Trusted.SystemSid = WellKnown(WinLocalSystemSid, Trusted.System, sizeof Trusted.System);
  Trusted.AdministratorsSid =
      WellKnown(WinBuiltinAdministratorsSid, Trusted.Administrators, sizeof Trusted.Administrators);
  Trusted.OwnerRightsSid =
      WellKnown(WinCreatorOwnerRightsSid, Trusted.OwnerRights, sizeof Trusted.OwnerRights);
  Trusted.CreatorOwnerSid =
      WellKnown(WinCreatorOwnerSid, Trusted.CreatorOwner, sizeof Trusted.CreatorOwner);
  // NT SERVICE\TrustedInstaller: the service SID, S-1-5-80 and the hash of
  // the service's name.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885u, 3418522649u,
                               1831038044u, 1853292631u, 2271478464u, 0, 0, &installer) != FALSE) {
    if (CopySid(sizeof Trusted.Installer, Trusted.Installer, installer) != FALSE) {
      Trusted.InstallerSid = Trusted.Installer;
    }
    FreeSid(installer);
  }
  return Trusted;
}

bool Is(PSID sid, PSID trusted) { return trusted != nullptr && EqualSid(sid, trusted) != FALSE; }

// Whether an allow entry for `sid` gives the right to change the object to
// no one but those the run trusts: the running user, the system, the
// administrators and TrustedInstaller; "owner rights", which stand for the owner, judged on its
// own before; "creator owner", which only children inherit and which grants
// nothing on the object itself. Not the default owner: on Wine it is a
// group of many users.
bool IsTrustedWriter(PSID sid) {
  const TrustedSids& t = TheTrusted();
  return Is(sid, t.UserSid) || Is(sid, t.SystemSid) || Is(sid, t.AdministratorsSid) ||
         Is(sid, t.InstallerSid) || Is(sid, t.OwnerRightsSid) || Is(sid, t.CreatorOwnerSid);
}

// The rights that change the object's data, its entries (a folder's files
// and subfolders, each child's erasure), the object's own erasure, or who
// may do any of these: FILE_WRITE_DATA and FILE_APPEND_DATA are a folder's
// FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// An object's owner and DACL, or the whole descriptor of a link: 64 KiB
// holds the largest ACL there can be, and the SIDs beside it.
alignas(8) BYTE Descriptor[0x10000 + 1024];

// The account's name, "DOMAIN\name" where it has a domain, or the SID
// itself where no account has it.
char AccountName[kMaxUserName + 1];

const char* NameOf(PSID sid) {
  char name[kMaxUserName + 1];
  char domain[kMaxUserName + 1];
  DWORD nameLength = sizeof name;
  DWORD domainLength = sizeof domain;
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid, name, &nameLength, domain, &domainLength, &use) != FALSE) {
    size_t n = 0;
    for (const char* d = domain; *d != '\0' && n < kMaxUserName; ++d) AccountName[n++] = *d;
    if (n > 0 && n < kMaxUserName) AccountName[n++] = '\\';
    for (const char* p = name; *p != '\0' && n < kMaxUserName; ++p) AccountName[n++] = *p;
    AccountName[n] = '\0';
    return AccountName;
  }
  char* text = nullptr;
  if (ConvertSidToStringSidA(sid, &text) == FALSE) return nullptr;
  size_t n = 0;
  for (; text[n] != '\0' && n < kMaxUserName; ++n) AccountName[n] = text[n];
  AccountName[n] = '\0';
  LocalFree(text);
  return AccountName;
}

}  // namespace

bool IsTrustedOwner(PSID owner) {
  const TrustedSids& t = TheTrusted();
  return Is(owner, t.UserSid) || Is(owner, t.DefaultOwnerSid) || Is(owner, t.SystemSid) ||
         Is(owner, t.AdministratorsSid) || Is(owner, t.InstallerSid);
}

const char* OwnerName(HANDLE handle) {
  DWORD needed = 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, Descriptor, sizeof Descriptor,
                              &needed) == FALSE ||
      GetSecurityDescriptorOwner(Descriptor, &owner, &defaulted) == FALSE || owner == nullptr) {
    return nullptr;
  }
  return NameOf(owner);
}

IoResult JudgeWriters(HANDLE handle, const char* subject) {
  DWORD needed = 0;
  if (GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              Descriptor, sizeof Descriptor, &needed) == FALSE) {
    return FromWin32(GetLastError(), Op::Open);
  }
  // The owner may always change the DACL: another user's folder or file is
  // theirs to open to anyone.
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(Descriptor, &owner, &defaulted) == FALSE || owner == nullptr ||
      !IsTrustedOwner(owner)) {
    return backend::NotTrusted(Distrust::ForeignOwner, subject,
                               owner != nullptr ? NameOf(owner) : nullptr);
  }
  // No DACL, or a NULL one, grants everyone everything.
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(Descriptor, &present, &dacl, &defaulted) == FALSE ||
      present == FALSE || dacl == nullptr) {
    return backend::NotTrusted(Distrust::WritableByOthers, subject, nullptr);
  }
  // Only allow entries grant; a deny entry before one is not weighed, so
  // that a refusal is the worst the order of the entries can cause.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(dacl, i, &entry) == FALSE) {
      return backend::NotTrusted(Distrust::WritableByOthers, subject, nullptr);
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for children only
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The callback entry has the same layout; its condition may hold.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & kChangeRights) != 0 && !IsTrustedWriter(sid)) {
          return backend::NotTrusted(Distrust::WritableByOthers, subject, nullptr);
        }
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Directory-service entries, which no file system gives: whoever
        // they name, a change right is not trusted.
        if ((static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(entry)->Mask & kChangeRights) != 0) {
          return backend::NotTrusted(Distrust::WritableByOthers, subject, nullptr);
        }
        break;
      default:
        break;
    }
  }
  return kIoOk;
}

// The hosted backend's judgement of whom the run trusts: the rule
// (posix_internal.h), for whoever runs the program.
//
// The run writes into the folder's files for whoever runs it, root above
// all. What a user other than the running one (and root) can change, that
// user could turn into a way to have the run write elsewhere: a name swapped
// for a link to a system file between two steps, a file of theirs under the
// program's name, a folder on the way renamed. Such a folder, link or file
// is reported to the core (backend::NotTrusted) with the absolute path
// judged, and the core refuses the run before anything is touched; what the
// run does accept it still uses with care (folder.cpp, files.cpp).
//
// Owns nothing but these rules; calls acl.cpp, user_database.cpp and
// backend::NotTrusted, nothing else of the backend. POSIX.1-2008 calls
// only.
#include <sys/stat.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "posix_internal.h"

namespace hosted {
namespace {

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// `path` as a refusal shows it: "/" for the root, and every control
// character a '?', so that no name can forge a line or drive the terminal.
void Shown(const char* path, char (&shown)[kMaxTrustPath + 1]) {
  size_t n = 0;
  if (path[0] == '\0') shown[n++] = '/';
  for (; path[n] != '\0' && n < kMaxTrustPath; ++n) {
    const unsigned char c = static_cast<unsigned char>(path[n]);
    shown[n] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  shown[n] = '\0';
}

IoResult Refuse(Distrust kind, const char* path, const char* owner) {
  char shown[kMaxTrustPath + 1];
  Shown(path, shown);
  return backend::NotTrusted(kind, shown, owner);
}

IoResult RefuseForeignOwner(Distrust kind, const char* path, uid_t owner) {
  char name[kMaxUserName + 1];
  NameOfUser(owner, name, sizeof name);
  return Refuse(kind, path, name);
}

// A group's write, found in the mode bits or in an ACL entry: root accepts
// none; a user only that of a private group of theirs.
IoResult JudgeGroupWrite(gid_t group, const char* path, bool inAcl) {
  const GroupVerdict verdict =
      geteuid() == 0 ? GroupVerdict::Shared : GroupOfUserAlone(geteuid(), group);
  if (verdict == GroupVerdict::UsersAlone) return kIoOk;
  if (verdict == GroupVerdict::Unknown) return Refuse(Distrust::GroupUnknown, path, nullptr);
  if (!inAcl) return Refuse(Distrust::WritableByGroup, path, nullptr);
  char name[kMaxUserName + 1];
  NameOfGroup(group, name, sizeof name);
  return Refuse(Distrust::AclGroupWrite, path, name);
}

}  // namespace

IoResult Judge(const struct stat& st, const char* path, Role role) {
  if (role == Role::Link) {
    return TrustedOwner(st.st_uid) ? IoResult{kIoOk}
                                   : RefuseForeignOwner(Distrust::ForeignLink, path, st.st_uid);
  }
  if (!TrustedOwner(st.st_uid)) {
    const Distrust kind = role == Role::InstallFolder  ? Distrust::FolderOfAnotherUser
                          : role == Role::FileInFolder ? Distrust::FileOfAnotherUser
                                                       : Distrust::OnTheWayOfAnotherUser;
    return RefuseForeignOwner(kind, path, st.st_uid);
  }
  // A sticky folder of root's, as /tmp: others may add entries, and the
  // next entry on the way is judged as its own.
  if (role == Role::OnTheWay && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
      st.st_uid == 0) {
    return kIoOk;
  }
  if ((st.st_mode & S_IWOTH) != 0) return Refuse(Distrust::WritableByOthers, path, nullptr);
  // Where an ACL has named entries the group's mode bits are its mask, which
  // bounds every entry but the owner's and the others': without the group's
  // write bit no entry can grant write, and there is nothing to read.
  if ((st.st_mode & S_IWGRP) == 0) return kIoOk;
  AclWriters writers;
  switch (ReadAccessAcl(path[0] == '\0' ? "/" : path, st, &writers)) {
    case AclFound::Unreadable:
      return Refuse(Distrust::AclUnreadable, path, nullptr);
    case AclFound::None:
      return JudgeGroupWrite(st.st_gid, path, false);
    case AclFound::Found:
      break;
  }
  for (size_t i = 0; i < writers.Count; ++i) {
    const AclWriter& writer = writers.Items[i];
    IoResult verdict = kIoOk;
    switch (writer.Who) {
      case AclWho::NamedUser:
        if (writer.Id != geteuid()) {
          char name[kMaxUserName + 1];
          NameOfUser(writer.Id, name, sizeof name);
          verdict = Refuse(Distrust::AclUserWrite, path, name);
        }
        break;
      case AclWho::OwningGroup:
        verdict = JudgeGroupWrite(st.st_gid, path, false);
        break;
      case AclWho::NamedGroup:
        verdict = JudgeGroupWrite(writer.Id, path, true);
        break;
    }
    if (verdict != kIoOk) return verdict;
  }
  return kIoOk;
}

IoResult JudgeFoundFile(const char* path, const struct stat& st, Role role, bool mixedOwners) {
  if (mixedOwners) return Refuse(Distrust::MixedSpellings, path, nullptr);
  if (const IoResult distrust = Judge(st, path, role)) return distrust;
  // A second name elsewhere is a way into the file that no folder of the
  // installation shows: the run would write into whatever else it is.
  if (st.st_nlink > 1) return Refuse(Distrust::SeveralNames, path, nullptr);
  return kIoOk;
}

}  // namespace hosted

// The hosted backend's judgement of whom the run trusts.
//
// The run writes into the folder's files for whoever runs it, root above
// all. What a user other than the running one (and root) can change, that
// user could turn into a way to have the run write elsewhere: a name swapped
// for a link to a system file between two steps, a file of theirs under the
// program's name. Such a folder, link or file is reported to the core
// (backend::NotTrusted), which refuses the run before anything is touched;
// what the run does accept it still uses with care (folder.cpp, files.cpp).
//
// Owns nothing but these rules; calls the user database and
// backend::NotTrusted, nothing else of the backend. POSIX.1-2008 calls
// only. The statically linked program cannot count on the host's NSS
// modules: a group that cannot be looked up is not the user's own.
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "posix_internal.h"

namespace hosted {
namespace {

// Whether a group is the running user's own (a user-private group): it is
// the user's primary group, it bears the user's name and it lists no other
// member. Only then is a group's write permission no one else's. Looked up
// only for a folder or file that the group can write.
bool GroupIsMine(gid_t group) {
  const struct passwd* user = getpwuid(geteuid());
  if (user == nullptr || user->pw_gid != group || user->pw_name == nullptr) return false;
  char name[256];
  CopyName(name, user->pw_name);
  const struct group* entry = getgrgid(group);
  if (entry == nullptr || entry->gr_name == nullptr || strcmp(entry->gr_name, name) != 0) {
    return false;
  }
  for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (strcmp(*member, name) != 0) return false;
  }
  return true;
}

// The name of the user `owner`, or null where the user database has none.
const char* UserName(uid_t owner) {
  const struct passwd* user = getpwuid(owner);
  return user != nullptr ? user->pw_name : nullptr;
}

// Whether a user besides the running one and root can change a folder or
// file; where one can, the problem is noted for the core's refusal
// (`subject` names it) and kIoNotTrusted returned, otherwise 0.
IoResult JudgeWriters(const struct stat& st, const char* subject) {
  if (!TrustedOwner(st.st_uid)) {
    return backend::NotTrusted(Distrust::ForeignOwner, subject, UserName(st.st_uid));
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    return backend::NotTrusted(Distrust::WritableByOthers, subject, nullptr);
  }
  if ((st.st_mode & S_IWGRP) != 0 && !GroupIsMine(st.st_gid)) {
    return backend::NotTrusted(Distrust::WritableByGroup, subject, nullptr);
  }
  return kIoOk;
}

}  // namespace

bool TrustedOwner(uid_t owner) { return owner == geteuid() || owner == 0; }

IoResult JudgeFolder(const struct stat& st) { return JudgeWriters(st, "this folder"); }

IoResult JudgeForeignLink(const char* path, const struct stat& link) {
  return backend::NotTrusted(Distrust::ForeignLink, path, UserName(link.st_uid));
}

IoResult JudgeFoundFile(const char* path, const struct stat& st, bool mixedOwners) {
  if (mixedOwners) return backend::NotTrusted(Distrust::MixedSpellings, path, nullptr);
  // Another user's file with other names: a name of theirs elsewhere lets
  // them change it.
  if (st.st_nlink > 1 && st.st_uid != geteuid()) {
    return backend::NotTrusted(Distrust::SeveralNames, path, UserName(st.st_uid));
  }
  return JudgeWriters(st, path);
}

}  // namespace hosted

// The walk along the whole way to each file, and the rule it judges by
// (path_walk.h). POSIX.1-2008 calls; on Linux O_PATH, openat2 where the
// kernel has it, and lgetxattr for the ACL (acl.cpp).
#include "path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "acl.h"
#include "posix_errors.h"
#include "user_database.h"

#if defined(__linux__) && defined(O_PATH) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
#define QV_HAVE_OPENAT2 1
#endif
#endif

namespace trust {

namespace {

template <typename Call>
int Retrying(Call call) {
  for (;;) {
    const int result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// As many links as the kernel itself follows in one name.
constexpr int kMaxLinks = 40;

// --- The rule -------------------------------------------------------------------

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// What is judged, which decides what a folder may be and how a refusal is
// worded.
enum class Role {
  OnTheWay,       // a folder above the installation folder, on a -C path or a link's way
  InstallFolder,  // the installation folder itself
  FileInFolder,   // setup.qv or qv.exe in the installation folder
  FileElsewhere,  // the file a link leads to in another folder
  Link,
};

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

int Refuse(Distrust kind, const char* path, const char* owner) {
  char shown[kMaxTrustPath + 1];
  Shown(path, shown);
  backend::NotTrusted(kind, shown, owner);
  return kDistrusted;
}

int RefuseForeignOwner(Distrust kind, const char* path, uid_t owner) {
  char name[kMaxUserName + 1];
  NameOfUser(owner, name, sizeof name);
  return Refuse(kind, path, name);
}

// A group's write, found in the mode bits or in an ACL entry: root accepts
// none; a user only that of a private group of theirs.
int JudgeGroupWrite(gid_t group, const char* path, bool inAcl) {
  const GroupVerdict verdict =
      geteuid() == 0 ? GroupVerdict::Shared : GroupOfUserAlone(geteuid(), group);
  if (verdict == GroupVerdict::UsersAlone) return 0;
  if (verdict == GroupVerdict::Unknown) return Refuse(Distrust::GroupUnknown, path, nullptr);
  if (!inAcl) return Refuse(Distrust::WritableByGroup, path, nullptr);
  char name[kMaxUserName + 1];
  NameOfGroup(group, name, sizeof name);
  return Refuse(Distrust::AclGroupWrite, path, name);
}

// Judges the entry at `path` (absolute; "" for the root) that `st`
// describes: 0, or kDistrusted with the problem noted.
int Judge(const struct stat& st, const char* path, Role role) {
  if (role == Role::Link) {
    return TrustedOwner(st.st_uid) ? 0 : RefuseForeignOwner(Distrust::ForeignLink, path, st.st_uid);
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
    return 0;
  }
  if ((st.st_mode & S_IWOTH) != 0) return Refuse(Distrust::WritableByOthers, path, nullptr);
  // Where an ACL has named entries the group's mode bits are its mask, which
  // bounds every entry but the owner's and the others': without the group's
  // write bit no entry can grant write, and there is nothing to read.
  if ((st.st_mode & S_IWGRP) == 0) return 0;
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
    int verdict = 0;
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
    if (verdict != 0) return verdict;
  }
  return 0;
}

// --- Entries, one at a time ------------------------------------------------------

#ifdef QV_HAVE_OPENAT2
bool Openat2Missing = false;
#endif

// Opens the entry `name` of `folder` and looks at it: 0 or an errno. A link is
// the link itself. `fd` names the entry only (O_PATH); without O_PATH it is a
// folder's descriptor, and -1 for anything else.
int OpenEntry(int folder, const char* name, int* fd, struct stat* st) {
#ifdef O_PATH
  *fd = -1;
#ifdef QV_HAVE_OPENAT2
  // The kernel then refuses any link, the /proc kind too, wherever it stands.
  if (!Openat2Missing) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    *fd = Retrying(
        [&] { return static_cast<int>(syscall(SYS_openat2, folder, name, &how, sizeof how)); });
    // A kernel before 5.6, or a filter that refuses calls it does not know.
    if (*fd < 0 && (errno == ENOSYS || errno == EPERM)) Openat2Missing = true;
  }
  if (*fd < 0 && Openat2Missing) {
    *fd = Retrying([&] { return openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  }
#else
  *fd = Retrying([&] { return openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
#endif
  if (*fd < 0) return errno;
  if (Retrying([&] { return fstat(*fd, st); }) != 0) {
    const int err = errno;
    close(*fd);
    *fd = -1;
    return err;
  }
  return 0;
#else
  *fd = -1;
  if (Retrying([&] { return fstatat(folder, name, st, AT_SYMLINK_NOFOLLOW); }) != 0) return errno;
  if (!S_ISDIR(st->st_mode)) return 0;
  *fd = Retrying(
      [&] { return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (*fd < 0) return errno;
  struct stat opened;
  if (Retrying([&] { return fstat(*fd, &opened); }) != 0 || opened.st_dev != st->st_dev ||
      opened.st_ino != st->st_ino) {
    close(*fd);
    *fd = -1;
    return ENOENT;  // replaced between the look and the open
  }
  return 0;
#endif
}

int OpenFolder(int folder, const char* name) {
#ifdef O_PATH
  return Retrying([&] { return openat(folder, name, O_PATH | O_DIRECTORY | O_CLOEXEC); });
#else
  return Retrying([&] { return openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
#endif
}

// What the link `name` in `folder` holds (opened as `fd` where not -1), as a
// string: its length, or -1 with errno.
ssize_t ReadLink(int folder, const char* name, int fd, char (&text)[kMaxPath + 1]) {
  ssize_t n = -1;
#ifdef O_PATH
  // Through the descriptor: the very link that was judged.
  if (fd >= 0) n = readlinkat(fd, "", text, kMaxPath);
#else
  (void)fd;
#endif
  if (n < 0) n = readlinkat(folder, name, text, kMaxPath);
  if (n < 0) return -1;
  if (n == 0 || static_cast<size_t>(n) >= kMaxPath) {
    errno = n == 0 ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  text[n] = '\0';
  return n;
}

// --- The walk ---------------------------------------------------------------------

// Where a walk stands: a folder reached from / (or from the installation
// folder, which was), and its absolute path, "" for the root.
struct Walk {
  int fd = -1;
  bool owns = false;
  struct stat st;  // of the folder where it stands
  char path[kMaxPath + 1] = "";
  size_t length = 0;
  int links = 0;
};

void Leave(Walk* w) {
  if (w->owns && w->fd >= 0) close(w->fd);
  w->fd = -1;
  w->owns = false;
}

// `path` with "/" and `name` added into `out`: false where it is too long.
bool Joined(const char* path, size_t length, const char* name, char (&out)[kMaxPath + 1]) {
  const size_t nameLength = strlen(name);
  if (length + 1 + nameLength > kMaxPath) return false;
  memmove(out, path, length);
  out[length] = '/';
  memcpy(out + length + 1, name, nameLength + 1);
  return true;
}

// Stands the walk at the root, judged as a folder on the way.
int StartAtRoot(Walk* w) {
  const int fd = OpenFolder(AT_FDCWD, "/");
  struct stat st;
  if (fd < 0) return errno;
  if (Retrying([&] { return fstat(fd, &st); }) != 0) {
    const int err = errno;
    close(fd);
    return err;
  }
  if (Judge(st, "", Role::OnTheWay) != 0) {
    close(fd);
    return kDistrusted;
  }
  Leave(w);
  w->fd = fd;
  w->owns = true;
  w->st = st;
  w->path[0] = '\0';
  w->length = 0;
  return 0;
}

// Walks `text` from where `w` stands, judging every folder on the way and
// every link, which it reads and follows itself. With `look` null every
// component must lead to a folder, and `w` ends standing in the last, which
// is left for the caller to judge;
// otherwise the last component is the entry, handed to `look` with the
// folder that holds it. 0, an errno, or kDistrusted.
int WalkText(Walk* w, const char* text, Look* look) {
  char rest[kMaxPath + 1];
  const size_t textLength = strlen(text);
  if (textLength > kMaxPath) return ENAMETOOLONG;
  memcpy(rest, text, textLength + 1);
  size_t at = 0;
  if (rest[0] == '/') {
    if (const int err = StartAtRoot(w)) return err;
  }
  bool viaLink = false;
  for (;;) {
    while (rest[at] == '/') ++at;
    if (rest[at] == '\0') break;
    size_t end = at;
    while (rest[end] != '\0' && rest[end] != '/') ++end;
    char name[256];
    if (end - at >= sizeof name) return ENAMETOOLONG;
    memcpy(name, rest + at, end - at);
    name[end - at] = '\0';
    at = end;
    while (rest[at] == '/') ++at;
    const bool last = rest[at] == '\0';

    if (strcmp(name, ".") == 0) continue;
    if (strcmp(name, "..") == 0) {
      // Back the way the walk came: each folder above was judged on the way
      // down. The parent of the root is the root.
      if (w->length == 0) continue;
      const int fd = OpenFolder(w->fd, "..");
      struct stat st;
      if (fd < 0) return errno;
      if (Retrying([&] { return fstat(fd, &st); }) != 0) {
        const int err = errno;
        close(fd);
        return err;
      }
      Leave(w);
      w->fd = fd;
      w->owns = true;
      w->st = st;
      while (w->length > 0 && w->path[w->length - 1] != '/') --w->length;
      if (w->length > 0) --w->length;
      w->path[w->length] = '\0';
      continue;
    }

    // The last entry of a look that needs no descriptor is only looked at,
    // so that a run with no descriptor free can still check and erase.
    int fd = -1;
    struct stat st;
    if (!last || look == nullptr || look->wantFd) {
      if (const int err = OpenEntry(w->fd, name, &fd, &st)) return err;
    } else if (Retrying([&] { return fstatat(w->fd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      return errno;
    }
    char path[kMaxPath + 1];
    if (!Joined(w->path, w->length, name, path)) {
      if (fd >= 0) close(fd);
      return ENAMETOOLONG;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[kMaxPath + 1];
      const int verdict = Judge(st, path, Role::Link);
      const ssize_t n =
          verdict == 0 && ++w->links <= kMaxLinks ? ReadLink(w->fd, name, fd, target) : -1;
      const int err = errno;
      if (fd >= 0) close(fd);
      if (verdict != 0) return verdict;
      if (w->links > kMaxLinks) return ELOOP;
      if (n < 0) return err;
      // The rest of the way: what the link holds, then what came after it.
      const size_t after = strlen(rest + at);
      if (static_cast<size_t>(n) + 1 + after > kMaxPath) return ENAMETOOLONG;
      memmove(rest + n + 1, rest + at, after + 1);
      memcpy(rest, target, static_cast<size_t>(n));
      rest[n] = after > 0 ? '/' : '\0';
      at = 0;
      viaLink = true;
      if (rest[0] == '/') {
        if (const int rooted = StartAtRoot(w)) return rooted;
      }
      continue;
    }
    if (S_ISDIR(st.st_mode) && (!last || look == nullptr)) {
      // The folder a walk to a folder ends in is judged by whoever uses it:
      // as the installation folder, or as a folder on the way on.
      if (!last && Judge(st, path, Role::OnTheWay) != 0) {
        close(fd);
        return kDistrusted;
      }
      Leave(w);
      w->fd = fd;
      w->owns = true;
      w->st = st;
      w->length = strlen(path);
      memcpy(w->path, path, w->length + 1);
      continue;
    }
    if (!last || look == nullptr) {
      if (fd >= 0) close(fd);
      return ENOTDIR;
    }
    look->st = st;
    look->fd = fd;
    look->folderFd = w->fd;
    look->ownsFolder = w->owns;
    w->owns = false;
    look->viaLink = viaLink;
    memcpy(look->leaf, name, strlen(name) + 1);
    memcpy(look->path, path, strlen(path) + 1);
    return 0;
  }
  if (look == nullptr) return 0;
  // The way ended in a folder: that folder is the entry.
  look->st = w->st;
  look->folderFd = w->fd;
  look->ownsFolder = w->owns;
  w->owns = false;
  look->viaLink = viaLink;
  memcpy(look->leaf, ".", 2);
  memcpy(look->path, w->path, w->length + 1);
  return 0;
}

// The working folder, walked from / by the path the system gives for it.
int WalkToWorkingFolder(Walk* w) {
  char cwd[kMaxPath + 1];
  if (getcwd(cwd, sizeof cwd) == nullptr) return errno;
  if (cwd[0] != '/') return ENOENT;  // outside the process's root
  return WalkText(w, cwd, nullptr);
}

// Where the last -C led, and from the first file operation on the
// installation folder (its descriptor then the backend's).
Walk Given;
bool GivenDistrusted = false;
char InstallPath[kMaxPath + 1];
size_t InstallLength = 0;
struct stat InstallFolderStat;

}  // namespace

IoResult EnterGivenDirectory(const char* path) {
  if (GivenDistrusted) return kIoOk;
  Given.links = 0;
  int err = 0;
  if (path[0] != '/') {
    // The folder this path starts from is on its way.
    if (Given.fd < 0) err = WalkToWorkingFolder(&Given);
    if (err == 0) err = Judge(Given.st, Given.path, Role::OnTheWay);
  }
  if (err == 0) err = WalkText(&Given, path, nullptr);
  if (err == 0 && Retrying([] { return fchdir(Given.fd); }) != 0) err = errno;
  if (err == kDistrusted) {
    // Refused at the first file operation, before anything is touched.
    GivenDistrusted = true;
    return kIoOk;
  }
  return err == 0 ? IoResult{kIoOk} : FromErrno(err, PosixCall::Open);
}

IoResult EnterInstallFolder(int* fd, struct stat* st) {
  if (GivenDistrusted) return kIoNotTrusted;
  if (Given.fd < 0) {
    Given.links = 0;
    const int err = WalkToWorkingFolder(&Given);
    if (err == kDistrusted) return kIoNotTrusted;
    if (err != 0) return FromErrno(err, PosixCall::Open);
    // The path the system gave must still lead to the working folder.
    struct stat here;
    if (Retrying([&] { return fstatat(AT_FDCWD, ".", &here, 0); }) != 0) {
      return FromErrno(errno, PosixCall::Open);
    }
    if (here.st_dev != Given.st.st_dev || here.st_ino != Given.st.st_ino) return kIoFileChanged;
  }
  *st = Given.st;
  if (Judge(*st, Given.path, Role::InstallFolder) != 0) return kIoNotTrusted;
  InstallLength = Given.length;
  InstallFolderStat = Given.st;
  memcpy(InstallPath, Given.path, Given.length + 1);
  *fd = Given.fd;
  Given.owns = false;  // the backend's from now on
  return kIoOk;
}

int LookAt(int folderFd, const char* name, bool withFd, Look* look) {
  look->wantFd = withFd;
  look->fd = -1;
  look->folderFd = -1;
  look->ownsFolder = false;
  look->viaLink = false;
  Walk w;
  w.fd = folderFd;
  w.st = InstallFolderStat;
  w.length = InstallLength;
  memcpy(w.path, InstallPath, InstallLength + 1);
  const int err = WalkText(&w, name, look);
  Leave(&w);
  return err;
}

void CloseLook(Look* look) {
  if (look->fd >= 0) close(look->fd);
  if (look->ownsFolder && look->folderFd >= 0) close(look->folderFd);
  look->fd = -1;
  look->folderFd = -1;
  look->ownsFolder = false;
}

IoResult JudgeFile(const Look& look, bool mixedOwners) {
  if (mixedOwners) {
    Refuse(Distrust::MixedSpellings, look.path, nullptr);
    return kIoNotTrusted;
  }
  const size_t leafLength = strlen(look.leaf);
  const size_t pathLength = strlen(look.path);
  const bool inFolder = pathLength == InstallLength + 1 + leafLength &&
                        memcmp(look.path, InstallPath, InstallLength) == 0;
  if (Judge(look.st, look.path, inFolder ? Role::FileInFolder : Role::FileElsewhere) != 0) {
    return kIoNotTrusted;
  }
  // A second name elsewhere is a way into the file that no folder of the
  // installation shows: the run would write into whatever else it is.
  if (look.st.st_nlink > 1) {
    Refuse(Distrust::SeveralNames, look.path, nullptr);
    return kIoNotTrusted;
  }
  return kIoOk;
}

}  // namespace trust

// The hosted backend's walk along the whole way to each name: every name
// resolved one component at a time from the root or from the installation
// folder, every folder on the way and every link judged (trust.cpp), every
// link read and followed here, never by the system.
//
// Owns where the last -C led and the installation folder's path; calls
// trust.cpp for the rule. POSIX.1-2008 calls, and where the system has them
// (kHavePathDescriptors, OpenRefusingLinks) O_PATH descriptors and openat2.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "../platform.h"
#include "posix_errors.h"
#include "posix_internal.h"

namespace hosted {

namespace {

// As many links as the kernel itself follows in one name.
constexpr int kMaxLinks = 40;

// --- Entries, one at a time ------------------------------------------------------

// Whether openat2 was found missing: asked once, then openat alone.
bool Openat2Missing = false;

// Opens the entry `name` of `folder` and looks at it: 0 or an errno. A link is
// the link itself. `fd` names the entry only (O_PATH); without path
// descriptors it is a folder's descriptor, and -1 for anything else.
int OpenEntry(int folder, const char* name, int* fd, struct stat* st) {
  *fd = -1;
  if (kHavePathDescriptors) {
    if (!Openat2Missing) {
      *fd = Retrying([&] { return OpenRefusingLinks(folder, name); });
      // A kernel before 5.6, or a filter that refuses calls it does not know.
      if (*fd < 0 && (errno == ENOSYS || errno == EPERM)) Openat2Missing = true;
    }
    if (*fd < 0 && Openat2Missing) {
      *fd = Retrying([&] { return openat(folder, name, kOPath | O_NOFOLLOW | O_CLOEXEC); });
    }
    if (*fd < 0) return errno;
    if (Retrying([&] { return fstat(*fd, st); }) != 0) {
      const int err = errno;
      close(*fd);
      *fd = -1;
      return err;
    }
    return 0;
  }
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
}

// Opens the folder `name` in `folder` ("/" or "..") and looks at it: 0 with
// `*fd` and `*st` set, or the errno of the open or the look (nothing left
// open).
int OpenFolder(int folder, const char* name, int* fd, struct stat* st) {
  const int flags = (kHavePathDescriptors ? kOPath : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
  *fd = Retrying([&] { return openat(folder, name, flags); });
  if (*fd < 0) return errno;
  if (Retrying([&] { return fstat(*fd, st); }) != 0) {
    const int err = errno;
    close(*fd);
    *fd = -1;
    return err;
  }
  return 0;
}

// What the link `name` in `folder` holds (opened as `fd` where not -1), as a
// string: its length, or -1 with errno.
ssize_t ReadLink(int folder, const char* name, int fd, char (&text)[kMaxWalkPath + 1]) {
  ssize_t n = -1;
  // Through the descriptor: the very link that was judged.
  if (kHavePathDescriptors && fd >= 0) n = readlinkat(fd, "", text, kMaxWalkPath);
  if (n < 0) n = readlinkat(folder, name, text, kMaxWalkPath);
  if (n < 0) return -1;
  if (n == 0 || static_cast<size_t>(n) >= kMaxWalkPath) {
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
  char path[kMaxWalkPath + 1] = "";
  size_t length = 0;
  int links = 0;
};

void Leave(Walk* w) {
  if (w->owns && w->fd >= 0) close(w->fd);
  w->fd = -1;
  w->owns = false;
}

// Stands the walk in the folder open as `fd`, which it owns from here on.
void StandIn(Walk* w, int fd, const struct stat& st) {
  Leave(w);
  w->fd = fd;
  w->owns = true;
  w->st = st;
}

// `path` with "/" and `name` added into `out`: false where it is too long.
bool Joined(const char* path, size_t length, const char* name, char (&out)[kMaxWalkPath + 1]) {
  const size_t nameLength = strlen(name);
  if (length + 1 + nameLength > kMaxWalkPath) return false;
  memmove(out, path, length);
  out[length] = '/';
  memcpy(out + length + 1, name, nameLength + 1);
  return true;
}

// Stands the walk at the root, judged as a folder on the way.
int StartAtRoot(Walk* w) {
  int fd = -1;
  struct stat st = {};
  if (const int err = OpenFolder(AT_FDCWD, "/", &fd, &st)) return err;
  if (Judge(st, "", Role::OnTheWay) != kIoOk) {
    close(fd);
    return kDistrusted;
  }
  StandIn(w, fd, st);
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
  char rest[kMaxWalkPath + 1];
  const size_t textLength = strlen(text);
  if (textLength > kMaxWalkPath) return ENAMETOOLONG;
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
      int fd = -1;
      struct stat st = {};
      if (const int err = OpenFolder(w->fd, "..", &fd, &st)) return err;
      StandIn(w, fd, st);
      while (w->length > 0 && w->path[w->length - 1] != '/') --w->length;
      if (w->length > 0) --w->length;
      w->path[w->length] = '\0';
      continue;
    }

    // The last entry of a look that needs no descriptor is only looked at,
    // so that a run with no descriptor free can still check and erase.
    int fd = -1;
    struct stat st = {};
    if (!last || look == nullptr || look->wantFd) {
      if (const int err = OpenEntry(w->fd, name, &fd, &st)) return err;
    } else if (Retrying([&] { return fstatat(w->fd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      return errno;
    }
    char path[kMaxWalkPath + 1];
    if (!Joined(w->path, w->length, name, path)) {
      if (fd >= 0) close(fd);
      return ENAMETOOLONG;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[kMaxWalkPath + 1];
      const bool trusted = Judge(st, path, Role::Link) == kIoOk;
      const ssize_t n = trusted && ++w->links <= kMaxLinks ? ReadLink(w->fd, name, fd, target) : -1;
      const int err = errno;
      if (fd >= 0) close(fd);
      if (!trusted) return kDistrusted;
      if (w->links > kMaxLinks) return ELOOP;
      if (n < 0) return err;
      // The rest of the way: what the link holds, then what came after it.
      const size_t after = strlen(rest + at);
      if (static_cast<size_t>(n) + 1 + after > kMaxWalkPath) return ENAMETOOLONG;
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
      if (!last && Judge(st, path, Role::OnTheWay) != kIoOk) {
        close(fd);
        return kDistrusted;
      }
      StandIn(w, fd, st);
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
  char cwd[kMaxWalkPath + 1];
  if (getcwd(cwd, sizeof cwd) == nullptr) return errno;
  if (cwd[0] != '/') return ENOENT;  // outside the process's root
  return WalkText(w, cwd, nullptr);
}

// Where the last -C led, and from the first file operation on the
// installation folder (its descriptor then the backend's).
Walk Given;
bool GivenDistrusted = false;
char InstallPath[kMaxWalkPath + 1];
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
    if (err == 0 && Judge(Given.st, Given.path, Role::OnTheWay) != kIoOk) err = kDistrusted;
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
  if (const IoResult distrust = Judge(*st, Given.path, Role::InstallFolder)) return distrust;
  InstallLength = Given.length;
  InstallFolderStat = Given.st;
  memcpy(InstallPath, Given.path, Given.length + 1);
  *fd = Given.fd;
  Given.owns = false;  // the backend's from now on
  return kIoOk;
}

int WalkToEntry(int folderFd, const char* name, bool withFd, Look* look) {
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

void WalkCloseLook(Look* look) {
  if (look->fd >= 0) close(look->fd);
  if (look->ownsFolder && look->folderFd >= 0) close(look->folderFd);
  look->fd = -1;
  look->folderFd = -1;
  look->ownsFolder = false;
}

IoResult JudgeFile(const Look& look, bool mixedOwners) {
  const size_t leafLength = strlen(look.leaf);
  const size_t pathLength = strlen(look.path);
  const bool inFolder = pathLength == InstallLength + 1 + leafLength &&
                        memcmp(look.path, InstallPath, InstallLength) == 0;
  return JudgeFoundFile(look.path, look.st, inFolder ? Role::FileInFolder : Role::FileElsewhere,
                        mixedOwners);
}

}  // namespace hosted

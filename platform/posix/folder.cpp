// The hosted backend's installation folder, the names in it and what they
// lead to.
//
// Owns the folder's descriptor, opened once at the first file operation
// (after the command line, which may have changed the working folder):
// every name is looked up relative to it, so that a folder renamed or
// replaced meanwhile is not followed. Names are DOS names: the exact
// spelling first, otherwise the entry equal to it ignoring ASCII case. A
// link is never followed by the system itself: each is looked at and
// followed only where the running user or root made it.
//
// Calls trust.cpp for the judgements, through posix_internal.h. POSIX.1-2008
// calls, and where the system has them (kHavePathDescriptors) O_PATH
// descriptors and /proc/self/fd to open through them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../platform.h"
#include "posix_errors.h"
#include "posix_internal.h"

namespace hosted {
namespace {

struct Folder {
  int Fd = -1;    // -1 before it is opened
  int Error = 0;  // the errno of an open that failed
  // Whether /proc/self/fd reopens a descriptor of the folder: where it does,
  // a file is looked at through a descriptor that names no data (O_PATH)
  // and opened through that descriptor, so that the file opened is the one
  // looked at, and a FIFO or device swapped in is never opened at all.
  bool ReopenThroughProc = false;
};
Folder TheFolder;

// "/proc/self/fd/" and the descriptor's number.
void ProcPath(int fd, char (&path)[32]) {
  static const char kPrefix[] = "/proc/self/fd/";
  memcpy(path, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && n < sizeof digits);
  size_t at = sizeof kPrefix - 1;
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
}

bool EqualIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

}  // namespace

IoResult EnterFolder() {
  if (TheFolder.Fd >= 0) return kIoOk;
  if (TheFolder.Error != 0) return FromErrno(TheFolder.Error, PosixCall::Open);
  int fd = Retrying([] { return openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  // A folder that may be searched but not read is still entered; looking
  // for another spelling of a name then fails with its own code.
  if (fd < 0 && errno == EACCES && kHavePathDescriptors) {
    fd = Retrying([] { return openat(AT_FDCWD, ".", kOPath | O_DIRECTORY | O_CLOEXEC); });
  }
  struct stat st;
  if (fd < 0 || Retrying([&] { return fstat(fd, &st); }) != 0) {
    TheFolder.Error = errno;
    if (fd >= 0) close(fd);
    return FromErrno(TheFolder.Error, PosixCall::Open);
  }
  if (const IoResult distrust = JudgeFolder(st)) {
    close(fd);
    return distrust;
  }
  TheFolder.Fd = fd;
  if (kHavePathDescriptors) {
    char proc[32];
    ProcPath(fd, proc);
    struct stat again;
    TheFolder.ReopenThroughProc =
        stat(proc, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino;
  }
  return kIoOk;
}

int FolderFd() { return TheFolder.Fd; }

// Without a directory that can be read whole (too many open files to open
// it, a read that fails half-way) the entry cannot be looked for, and the
// name itself, or a spelling met before the failure, would wrongly be the
// answer: the errno is the answer then.
int ResolveName(const char* name, char (&path)[256], bool* mixedOwners) {
  CopyName(path, name);
  if (mixedOwners != nullptr) *mixedOwners = false;
  struct stat st;
  if (Retrying([&] { return fstatat(TheFolder.Fd, name, &st, AT_SYMLINK_NOFOLLOW); }) == 0 ||
      strchr(name, '/') != nullptr) {
    return 0;
  }
  const int fd =
      Retrying([] { return openat(TheFolder.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    close(fd);
    return err;
  }
  bool found = false;
  uid_t owner = 0;
  int err = 0;
  for (;;) {
    // readdir gives null at the end and on a failure alike; only errno
    // tells them apart.
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    if (!EqualIgnoringCase(entry->d_name, name)) continue;
    if (Retrying([&] { return fstatat(TheFolder.Fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW); }) !=
        0) {
      continue;  // gone meanwhile
    }
    if (found && st.st_uid != owner && mixedOwners != nullptr) *mixedOwners = true;
    owner = st.st_uid;
    if (found && strcmp(entry->d_name, path) >= 0) continue;
    CopyName(path, entry->d_name);
    found = true;
  }
  closedir(dir);
  return err;
}

int LookAt(const char* name, bool withFd, Look* look) {
  const int folder = TheFolder.Fd;
  if (kHavePathDescriptors && withFd) {
    int fd = Retrying([&] { return openat(folder, name, kOPath | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return errno;
    for (int pass = 0;; ++pass) {
      if (Retrying([&] { return fstat(fd, &look->st); }) != 0) {
        const int err = errno;
        close(fd);
        return err;
      }
      if (!S_ISLNK(look->st.st_mode) || pass > 0) break;
      close(fd);
      if (!TrustedOwner(look->st.st_uid)) {
        look->foreignLink = true;
        return 0;
      }
      look->viaLink = true;
      fd = Retrying([&] { return openat(folder, name, kOPath | O_CLOEXEC); });
      if (fd < 0) return errno;
    }
    look->fd = fd;
    return 0;
  }
  if (Retrying([&] { return fstatat(folder, name, &look->st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return errno;
  }
  if (!S_ISLNK(look->st.st_mode)) return 0;
  if (!TrustedOwner(look->st.st_uid)) {
    look->foreignLink = true;
    return 0;
  }
  look->viaLink = true;
  if (Retrying([&] { return fstatat(folder, name, &look->st, 0); }) != 0) return errno;
  return 0;
}

void CloseLook(Look* look) {
  if (look->fd >= 0) close(look->fd);
  look->fd = -1;
}

int OpenLooked(const char* name, const Look& look, int flags) {
  if (TheFolder.ReopenThroughProc && look.fd >= 0) {
    char proc[32];
    ProcPath(look.fd, proc);
    return Retrying([&] { return open(proc, flags); });
  }
  const int byName = flags | (look.viaLink ? 0 : O_NOFOLLOW);
  return Retrying([&] { return openat(TheFolder.Fd, name, byName); });
}

}  // namespace hosted

using namespace hosted;

IoResult EnterDirectory(const char* path) {
  if (Retrying([&] { return chdir(path); }) != 0) return FromErrno(errno, PosixCall::Open);
  return kIoOk;
}

// The working directory as getcwd gives it, and a relative path behind it
// with a '/'; "." is the working directory itself.
IoResult AbsolutePath(const char* path, char (&out)[kMaxPath + 1]) {
  out[0] = '\0';
  size_t n = 0;
  if (path[0] != '/') {
    if (getcwd(out, sizeof out) == nullptr) {
      // A path longer than the room: as the system says of a name too long.
      const int err = errno == ERANGE ? ENAMETOOLONG : errno;
      out[0] = '\0';
      return FromErrno(err, PosixCall::Open);
    }
    if (strcmp(path, ".") == 0) return kIoOk;
    n = strlen(out);
    if (n > 0 && out[n - 1] != '/') out[n++] = '/';
  }
  const size_t length = strlen(path);
  if (n + length > kMaxPath) {
    out[0] = '\0';
    return FromErrno(ENAMETOOLONG, PosixCall::Open);
  }
  memcpy(out + n, path, length + 1);
  return kIoOk;
}

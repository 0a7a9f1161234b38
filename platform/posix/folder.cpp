// The hosted backend's installation folder, the names in it and what they
// lead to.
//
// Owns the folder's descriptor, reached once at the first file operation
// (after the command line, which may have changed the working folder) by
// the walk from / (path_walk.cpp): every name is looked up relative to it,
// so that a folder renamed or replaced meanwhile is not followed. Names are
// DOS names: the exact spelling first, otherwise the entry equal to it
// ignoring ASCII case. A link is never followed by the system itself: the
// walk reads each and follows it only where the rule lets it.
//
// Calls path_walk.cpp for the way to each name, through posix_internal.h.
// POSIX.1-2008 calls, and where the system has them (kHavePathDescriptors)
// O_PATH descriptors and /proc/self/fd to open through them.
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
  int Fd = -1;               // -1 before it is entered
  IoResult Failure = kIoOk;  // the I/O result of an entry that failed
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
  if (TheFolder.Failure != kIoOk) return TheFolder.Failure;
  // Reached from / and judged on the whole way; a refusal is given again.
  struct stat st;
  int fd = -1;
  if (const IoResult entered = EnterInstallFolder(&fd, &st)) {
    if (entered != kIoNotTrusted) TheFolder.Failure = entered;
    return entered;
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
  return WalkToEntry(TheFolder.Fd, name, withFd, look);
}

void CloseLook(Look* look) { WalkCloseLook(look); }

int OpenLooked(const Look& look, int flags) {
  if (TheFolder.ReopenThroughProc && look.fd >= 0) {
    char proc[32];
    ProcPath(look.fd, proc);
    return Retrying([&] { return open(proc, flags); });
  }
  return Retrying([&] { return openat(look.folderFd, look.leaf, flags | O_NOFOLLOW); });
}

}  // namespace hosted

using namespace hosted;

// The way to DIR walked and judged (path_walk.cpp), never followed by chdir.
IoResult EnterDirectory(const char* path) { return EnterGivenDirectory(path); }

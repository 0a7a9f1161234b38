// The hosted run's trust, judged along the whole way to each file.
//
// The system never follows a link for the run: every name is resolved here
// one component at a time (openat with O_NOFOLLOW, openat2 refusing links
// where the kernel has it), and every link met is read here and followed only
// when it and every folder on its way pass the rule. The installation folder
// is reached from / down, and so is a -C path. The rule, for whoever runs
// the program:
//   - a folder or file must belong to root or the running user, and nobody
//     else may be able to write it: no write bit for others, no write for a
//     group that anybody else can be in (root accepts no group at all), no
//     ACL entry that grants write to another user or to such a group;
//   - a folder on the way (not the installation folder) may be writable by
//     all where it is sticky and root's, as /tmp: the next entry on the way
//     must then be root's or the user's, which the rule asks of it anyway;
//   - a link must be root's or the running user's;
//   - setup.qv and qv.exe must have one name only, also for root.
// What fails the rule is noted for the core's refusal (backend::NotTrusted),
// with the absolute path judged, and the run touches nothing.
//
// Linux first. Without O_PATH (other systems) an entry that is no folder is
// looked at with fstatat, and a folder on the way must be readable.
#ifndef QVUPGRADE_PLATFORM_POSIX_PATH_WALK_H
#define QVUPGRADE_PLATFORM_POSIX_PATH_WALK_H

#include <stddef.h>
#include <sys/stat.h>

#include "../platform.h"

namespace trust {

// The longest absolute path a walk keeps.
constexpr size_t kMaxPath = 4095;

// A walk's answer where it met what the rule refuses; the problem is noted.
// Every other answer is 0 or an errno.
constexpr int kDistrusted = -1;

// What a name leads to: the entry itself (never a link), the folder that
// holds it and the entry's absolute path, every link on the way replaced by
// where it leads.
struct Look {
  struct stat st;
  int fd = -1;              // the entry, opened only to name it (O_PATH), or -1
  int folderFd = -1;        // the folder that holds it
  bool ownsFolder = false;  // folderFd is the look's own, not the installation folder's
  bool viaLink = false;     // a link was followed on the way
  bool wantFd = true;       // the entry is to be opened (O_PATH), not only looked at
  char leaf[256];           // the entry's name in folderFd; "." for that folder itself
  char path[kMaxPath + 1];  // absolute
};

// -C DIR: walks `path` (absolute, or relative to the folder the last one
// entered, or to the working folder at first) and makes it the working
// folder. 0, or the I/O result of a walk that fails (2, 3, 5 as chdir would
// give). What the rule refuses on the way is kept for the first file
// operation, which refuses the run; from then on this does nothing.
IoResult EnterGivenDirectory(const char* path);

// The installation folder, at the first file operation: the one the last -C
// entered, or the working folder walked from /, judged on the whole way and
// itself (not even a sticky one may be writable by others). Its descriptor
// goes to `fd`, to name entries in only; `st` describes it. 0,
// kIoNotTrusted, kIoFileChanged where the working folder is no longer where
// its path leads, or the I/O result of a failure.
IoResult EnterInstallFolder(int* fd, struct stat* st);

// Looks at `name` relative to the installation folder `folderFd`: 0, an
// errno, or kDistrusted where a link or a folder on its way fails the rule.
// `withFd`: the entry is opened to be named (Look::fd, where the system has
// O_PATH); otherwise only looked at, which takes no descriptor where the
// name is no link.
// The entry itself is not judged (JudgeFile does that at the first open).
// CloseLook gives back what it holds, also after a failure.
int LookAt(int folderFd, const char* name, bool withFd, Look* look);
void CloseLook(Look* look);

// The first open's judgement of the regular file that `look` found: its
// owner and who else can write it, its names (one only), and where the name
// looked for had spellings of several owners (`mixedOwners`). 0 or
// kIoNotTrusted.
IoResult JudgeFile(const Look& look, bool mixedOwners);

}  // namespace trust

#endif  // QVUPGRADE_PLATFORM_POSIX_PATH_WALK_H

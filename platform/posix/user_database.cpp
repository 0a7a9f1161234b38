// The hosted backend's look at who can be in a group: a group's write
// permission is no other user's only where nobody but the running user can
// be in the group. The C library's user and group database, scanned whole,
// failing closed where it cannot be. Asked only for a folder or file that a
// group can write, and never for root, who accepts no group's write at all.
//
// Owns the verdicts of the run; calls nothing else of the backend.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "posix_internal.h"

namespace hosted {

namespace {

// The end of a scan: getgrent and getpwent give null both at the end and on
// a failure, and set errno only for the failure (ENOENT too means the end
// in some C libraries).
bool ScanEndedCleanly() { return errno == 0 || errno == ENOENT; }

// The text of /etc/nsswitch.conf into `text`: its length, 0 where there is
// none, -1 where it cannot be read whole.
ssize_t ReadNsswitch(char* text, size_t size) {
  const int fd = open("/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  size_t length = 0;
  for (;;) {
    const ssize_t n = read(fd, text + length, size - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || length + static_cast<size_t>(n) == size) {
      close(fd);
      if (n < 0 || (n > 0 && length + static_cast<size_t>(n) == size)) return -1;
      return static_cast<ssize_t>(length);
    }
    length += static_cast<size_t>(n);
  }
}

// Whether the scan below sees every user and group there is.
bool DatabaseReadableWhole() {
  if (!LinkedStatically()) return true;
  static char conf[16384];
  const ssize_t length = ReadNsswitch(conf, sizeof conf);
  if (length < 0) return false;
  return SourcesAreFilesOnly(conf, static_cast<size_t>(length), "passwd") &&
         SourcesAreFilesOnly(conf, static_cast<size_t>(length), "group");
}

GroupVerdict ScanGroup(uid_t user, gid_t group) {
  char name[256];
  const struct passwd* entry = getpwuid(user);
  if (entry == nullptr || entry->pw_name == nullptr) return GroupVerdict::Unknown;
  if (entry->pw_gid != group) return GroupVerdict::Shared;
  const size_t nameLength = strnlen(entry->pw_name, sizeof name - 1);
  memcpy(name, entry->pw_name, nameLength);
  name[nameLength] = '\0';
  if (!DatabaseReadableWhole()) return GroupVerdict::Unknown;

  // Every group entry of that id: one named like the user, and members of
  // none but the user.
  bool named = false;
  bool shared = false;
  size_t entries = 0;
  setgrent();
  for (;;) {
    errno = 0;
    const struct group* g = getgrent();
    if (g == nullptr) break;
    ++entries;
    if (g->gr_gid != group) continue;
    if (g->gr_name != nullptr && strcmp(g->gr_name, name) == 0) named = true;
    for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (strcmp(*member, name) != 0) shared = true;
    }
  }
  // A source that cannot be opened (a file the user may not read) ends the
  // scan as cleanly as the end does, with nothing read: a database without
  // a single group is not the database whole.
  const bool groupsWhole = ScanEndedCleanly() && entries > 0;
  endgrent();
  if (!groupsWhole) return GroupVerdict::Unknown;
  if (shared || !named) return GroupVerdict::Shared;

  // Nobody else has it as primary group.
  entries = 0;
  setpwent();
  for (;;) {
    errno = 0;
    const struct passwd* p = getpwent();
    if (p == nullptr) break;
    ++entries;
    if (p->pw_gid == group && p->pw_uid != user) shared = true;
  }
  const bool usersWhole = ScanEndedCleanly() && entries > 0;
  endpwent();
  if (!usersWhole) return GroupVerdict::Unknown;
  return shared ? GroupVerdict::Shared : GroupVerdict::UsersAlone;
}

struct KnownVerdict {
  gid_t Group;
  GroupVerdict Verdict;
};
KnownVerdict Known[8];
size_t KnownCount = 0;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Writes `value` in decimal into `out`.
void Digits(unsigned long value, char* out, size_t size) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t at = 0;
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
  out[at] = '\0';
}

void CopyCut(const char* from, char* to, size_t size) {
  const size_t length = strnlen(from, size - 1);
  memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

GroupVerdict GroupOfUserAlone(uid_t user, gid_t group) {
  for (size_t i = 0; i < KnownCount; ++i) {
    if (Known[i].Group == group) return Known[i].Verdict;
  }
  const GroupVerdict verdict = ScanGroup(user, group);
  if (KnownCount < sizeof Known / sizeof Known[0]) Known[KnownCount++] = {group, verdict};
  return verdict;
}

bool SourcesAreFilesOnly(const char* conf, size_t length, const char* database) {
  const size_t nameLength = strlen(database);
  size_t at = 0;
  while (at < length) {
    size_t end = at;
    while (end < length && conf[end] != '\n') ++end;
    size_t i = at;
    while (i < end && IsBlank(conf[i])) ++i;
    if (end - i > nameLength && memcmp(conf + i, database, nameLength) == 0 &&
        conf[i + nameLength] == ':') {
      i += nameLength + 1;
      // The sources, up to a comment; actions in brackets are no sources.
      while (i < end && conf[i] != '#') {
        while (i < end && IsBlank(conf[i])) ++i;
        if (i == end || conf[i] == '#') break;
        const size_t word = i;
        if (conf[i] == '[') {
          while (i < end && conf[i] != ']') ++i;
          if (i < end) ++i;
          continue;
        }
        while (i < end && !IsBlank(conf[i]) && conf[i] != '#' && conf[i] != '[') ++i;
        if (i - word != 5 || memcmp(conf + word, "files", 5) != 0) return false;
      }
    }
    at = end + 1;
  }
  return true;
}

void NameOfUser(uid_t id, char* name, size_t size) {
  const struct passwd* entry = getpwuid(id);
  if (entry != nullptr && entry->pw_name != nullptr) {
    CopyCut(entry->pw_name, name, size);
  } else {
    Digits(id, name, size);
  }
}

void NameOfGroup(gid_t id, char* name, size_t size) {
  const struct group* entry = getgrgid(id);
  if (entry != nullptr && entry->gr_name != nullptr) {
    CopyCut(entry->gr_name, name, size);
  } else {
    Digits(id, name, size);
  }
}

}  // namespace hosted

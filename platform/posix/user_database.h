// Who can be in a group, as the hosted run's trust needs it: a group's write
// permission is no other user's only where nobody but the running user can be
// in the group. Asked only for a folder or file that a group can write, and
// never for root, who accepts no group's write at all.
#ifndef QVUPGRADE_PLATFORM_POSIX_USER_DATABASE_H
#define QVUPGRADE_PLATFORM_POSIX_USER_DATABASE_H

#include <stddef.h>
#include <sys/types.h>

namespace trust {

enum class GroupVerdict : unsigned char {
  UsersAlone,  // the user's own private group: nobody else is in it
  Shared,      // somebody else is or can be in it
  Unknown,     // the user database could not be read whole: treated as Shared
};

// Whether `group` is `user`'s private group: the user's primary group, a
// group entry of that id bears the user's name, no entry of that id (under
// any name) lists a member other than the user, and no other user has it as
// primary group. The whole database is scanned (getgrent, getpwent); where
// it cannot be read whole, Unknown. A program linked statically cannot load
// the C library's modules for other sources of users: there the database is
// whole only where /etc/nsswitch.conf names the files alone for users and
// groups. The verdicts of one run are kept.
GroupVerdict GroupOfUserAlone(uid_t user, gid_t group);

// Whether the nsswitch.conf text `conf` (`length` bytes) names no source but
// "files" for `database` ("passwd", "group"); a database it does not name
// is read from the files. Touches no file.
bool SourcesAreFilesOnly(const char* conf, size_t length, const char* database);

// The name of user `id` into `name` (the id in digits where the database has
// none); cut to the buffer.
void NameOfUser(uid_t id, char* name, size_t size);
// The same for group `id`.
void NameOfGroup(gid_t id, char* name, size_t size);

}  // namespace trust

#endif  // QVUPGRADE_PLATFORM_POSIX_USER_DATABASE_H

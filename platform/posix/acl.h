// The access ACL of a folder or file, as the hosted run judges who can
// write it: read from its extended attribute system.posix_acl_access, never
// through a library, since the program depends on nothing beyond the C
// library and the system's calls.
//
// The attribute's value is a header of 4 bytes, the version 2, then one
// entry of 8 bytes for each line of the ACL: the tag (2 bytes), the
// permissions (2 bytes, read 4, write 2, execute 1) and the user or group id
// (4 bytes), every field little-endian whatever the machine.
#ifndef QVUPGRADE_PLATFORM_POSIX_ACL_H
#define QVUPGRADE_PLATFORM_POSIX_ACL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

namespace trust {

// Who an entry that grants write stands for.
enum class AclWho : uint8_t {
  NamedUser,    // a user:ID entry
  OwningGroup,  // the group:: entry, the file's own group
  NamedGroup,   // a group:ID entry
};

struct AclWriter {
  AclWho Who;
  uint32_t Id;  // the user or group id; the file's group for OwningGroup (0 here)
};

// More writers than this in one ACL is more than any the run needs to read:
// such an ACL counts as unreadable, and is refused.
constexpr size_t kMaxAclWriters = 32;

// The entries that grant write once the mask is applied. The owner's entry
// (user::) and the others' entry (other::) are the mode bits, judged there.
struct AclWriters {
  size_t Count;
  AclWriter Items[kMaxAclWriters];
};

// The writers of the ACL in `data` (`size` bytes, the attribute's value).
// False where the value is no version-2 ACL with exactly one owner, owning
// group and others entry, a mask wherever named entries stand, and known
// tags only; or where it holds more than kMaxAclWriters writers. Touches no
// file.
bool WritersOfAccessAcl(const uint8_t* data, size_t size, AclWriters* out);

enum class AclFound : uint8_t {
  None,        // no access ACL beyond the mode bits (or none this system keeps)
  Found,       // `out` holds its writers
  Unreadable,  // there is one, and it could not be read whole or understood
};

// Reads the access ACL of the entry at the absolute `path` (a final link is
// not followed) and makes sure that the entry is still the one `st` describes.
// Linux only: elsewhere None.
AclFound ReadAccessAcl(const char* path, const struct stat& st, AclWriters* out);

}  // namespace trust

#endif  // QVUPGRADE_PLATFORM_POSIX_ACL_H

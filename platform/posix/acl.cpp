// The hosted backend's reading of the access ACL of a folder or file, as the
// rule judges who can write it: from its extended attribute
// (system.posix_acl_access, AccessAclValue), never through a library, since
// the program depends on nothing beyond the C library and the system's
// calls.
//
// Owns the buffer the value is read into; calls nothing else of the
// backend.
#include <errno.h>
#include <sys/stat.h>

#include "posix_internal.h"

namespace hosted {

namespace {

// The tags of the entries, and the write permission.
constexpr uint16_t kUserObj = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
constexpr uint16_t kGroup = 0x08;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
constexpr uint16_t kWrite = 0x02;

constexpr uint32_t kVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;

uint16_t Little16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Little32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool WritersOfAccessAcl(const uint8_t* data, size_t size, AclWriters* out) {
  out->Count = 0;
  if (size < kHeaderSize || (size - kHeaderSize) % kEntrySize != 0) return false;
  if (Little32(data) != kVersion) return false;
  const size_t entries = (size - kHeaderSize) / kEntrySize;
  // First the form: which entries there are, and the mask.
  size_t owners = 0;
  size_t owningGroups = 0;
  size_t others = 0;
  size_t masks = 0;
  size_t named = 0;
  uint16_t mask = 0;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* entry = data + kHeaderSize + i * kEntrySize;
    switch (Little16(entry)) {
      case kUserObj:
        ++owners;
        break;
      case kGroupObj:
        ++owningGroups;
        break;
      case kOther:
        ++others;
        break;
      case kMask:
        ++masks;
        mask = Little16(entry + 2);
        break;
      case kUser:
      case kGroup:
        ++named;
        break;
      default:
        return false;
    }
  }
  if (owners != 1 || owningGroups != 1 || others != 1 || masks > 1) return false;
  if (named > 0 && masks == 0) return false;
  // Without a mask (no named entries) the owning group's entry is the
  // group's mode bits, granted as they stand.
  const uint16_t limit = masks == 1 ? mask : 0xFFFF;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* entry = data + kHeaderSize + i * kEntrySize;
    const uint16_t tag = Little16(entry);
    if (tag != kUser && tag != kGroupObj && tag != kGroup) continue;
    if ((Little16(entry + 2) & limit & kWrite) == 0) continue;
    if (out->Count == kMaxAclWriters) return false;
    AclWriter& writer = out->Items[out->Count++];
    writer.Who = tag == kUser    ? AclWho::NamedUser
                 : tag == kGroup ? AclWho::NamedGroup
                                 : AclWho::OwningGroup;
    writer.Id = tag == kGroupObj ? 0 : Little32(entry + 4);
  }
  return true;
}

namespace {

// Room for the largest value a file system keeps for one attribute.
uint8_t AclValue[65536];

}  // namespace

AclFound ReadAccessAcl(const char* path, const struct stat& st, AclWriters* out) {
  out->Count = 0;
  const ssize_t n = AccessAclValue(path, AclValue, sizeof AclValue);
  if (n < 0) {
    // No ACL beyond the mode bits, or a file system that keeps none; any
    // other failure leaves the question open, and the rule fails closed.
    return errno == ENODATA || errno == ENOTSUP ? AclFound::None : AclFound::Unreadable;
  }
  // Read by name: the entry must still be the one judged.
  struct stat again;
  if (lstat(path, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return AclFound::Unreadable;
  }
  return WritersOfAccessAcl(AclValue, static_cast<size_t>(n), out) ? AclFound::Found
                                                                   : AclFound::Unreadable;
}

}  // namespace hosted

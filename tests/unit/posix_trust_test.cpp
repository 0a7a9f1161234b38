// The hosted backend's readings for its trust that need no file: the access
// ACL's attribute value, entry by entry, and which sources nsswitch.conf
// names. A table of cases each; the process tests (posix_faults) meet the
// same rules through setfacl and a user database of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../platform/posix/posix_internal.h"

namespace {

using hosted::AclWho;
using hosted::AclWriters;

// An entry of an ACL as setfacl would write it: tag, permissions, id.
struct Entry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;
constexpr uint16_t kRwx = 7, kRx = 5, kRw = 6, kR = 4;

// The attribute's value: version 2, then the entries, little-endian.
std::vector<uint8_t> Value(const std::vector<Entry>& entries, uint32_t version = 2) {
  std::vector<uint8_t> out;
  const auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(version, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// A writer as the table gives it: "user 1000", "group 50", "owning group".
std::string Shown(const hosted::AclWriter& writer) {
  switch (writer.Who) {
    case AclWho::NamedUser:
      return "user " + std::to_string(writer.Id);
    case AclWho::NamedGroup:
      return "group " + std::to_string(writer.Id);
    case AclWho::OwningGroup:
      return "owning group";
  }
  return "?";
}

struct AclRow {
  const char* name;
  std::vector<uint8_t> value;
  bool readable;
  std::vector<std::string> writers;  // in the order of the entries
};

void PrintTo(const AclRow& row, std::ostream* os) { *os << row.name; }

const Entry kOwner{kUserObj, kRwx, 0};
const Entry kOthers{kOther, kR, 0};

std::vector<AclRow> AclRows() {
  return {
      {"minimal_acl_without_group_write", Value({kOwner, {kGroupObj, kRx, 0}, kOthers}), true, {}},
      {"minimal_acl_with_group_write",
       Value({kOwner, {kGroupObj, kRw, 0}, kOthers}),
       true,
       {"owning group"}},
      {"named_user_with_write_under_a_mask_with_write",
       Value({kOwner, {kUser, kRwx, 65534}, {kGroupObj, kRx, 0}, {kMask, kRwx, 0}, kOthers}),
       true,
       {"user 65534"}},
      {"named_user_with_write_under_a_mask_without",
       Value({kOwner, {kUser, kRwx, 65534}, {kGroupObj, kRx, 0}, {kMask, kRx, 0}, kOthers}),
       true,
       {}},
      {"mask_with_write_and_no_entry_that_writes",
       Value({kOwner, {kUser, kRx, 65534}, {kGroupObj, kRx, 0}, {kMask, kRwx, 0}, kOthers}),
       true,
       {}},
      {"named_group_and_owning_group_with_write",
       Value({kOwner, {kGroupObj, kRwx, 0}, {kGroup, kRw, 50}, {kMask, kRwx, 0}, kOthers}),
       true,
       {"owning group", "group 50"}},
      // Ids are four bytes, little-endian, whatever the machine.
      {"an_id_above_65535",
       Value({kOwner, {kUser, kRw, 0x01020304}, {kGroupObj, kR, 0}, {kMask, kRw, 0}, kOthers}),
       true,
       {"user 16909060"}},
      // What is no ACL of the known form is unreadable, and refused.
      {"version_1", Value({kOwner, {kGroupObj, kRx, 0}, kOthers}, 1), false, {}},
      {"a_cut_entry",
       [] {
         std::vector<uint8_t> v = Value({kOwner, {kGroupObj, kRx, 0}, kOthers});
         v.pop_back();
         return v;
       }(),
       false,
       {}},
      {"header_only", Value({}), false, {}},
      {"no_owning_group", Value({kOwner, kOthers}), false, {}},
      {"two_owners", Value({kOwner, kOwner, {kGroupObj, kRx, 0}, kOthers}), false, {}},
      {"named_entry_without_a_mask",
       Value({kOwner, {kUser, kRwx, 65534}, {kGroupObj, kRx, 0}, kOthers}),
       false,
       {}},
      {"an_unknown_tag", Value({kOwner, {kGroupObj, kRx, 0}, {0x40, kRwx, 0}, kOthers}), false, {}},
  };
}

class AccessAclValue : public testing::TestWithParam<AclRow> {};

TEST_P(AccessAclValue, GivesTheWritersAfterTheMask) {
  const AclRow& row = GetParam();
  AclWriters writers{};
  const bool readable = hosted::WritersOfAccessAcl(row.value.data(), row.value.size(), &writers);
  ASSERT_EQ(readable, row.readable);
  if (!readable) return;
  std::vector<std::string> got;
  for (size_t i = 0; i < writers.Count; ++i) got.push_back(Shown(writers.Items[i]));
  EXPECT_EQ(got, row.writers);
}

INSTANTIATE_TEST_SUITE_P(Rows, AccessAclValue, testing::ValuesIn(AclRows()),
                         [](const testing::TestParamInfo<AclRow>& info) {
                           return std::string(info.param.name);
                         });

// More writers than the run reads: unreadable, and so refused.
TEST(AccessAclValue, WithMoreWritersThanKeptIsUnreadable) {
  std::vector<Entry> entries = {kOwner, {kGroupObj, kR, 0}, {kMask, kRwx, 0}, kOthers};
  for (uint32_t id = 0; id <= hosted::kMaxAclWriters; ++id) entries.push_back({kUser, kRw, id});
  const std::vector<uint8_t> value = Value(entries);
  AclWriters writers{};
  EXPECT_FALSE(hosted::WritersOfAccessAcl(value.data(), value.size(), &writers));
}

struct SourcesRow {
  const char* name;
  const char* conf;
  bool passwdFilesOnly;
  bool groupFilesOnly;
};

void PrintTo(const SourcesRow& row, std::ostream* os) { *os << row.name; }

const SourcesRow kSourcesRows[] = {
    {"files_alone", "passwd: files\ngroup: files\n", true, true},
    {"files_and_systemd", "passwd:         files systemd\ngroup:          files systemd\n", false,
     false},
    {"one_database_with_another_source", "passwd: files\ngroup: files ldap\n", true, false},
    {"actions_are_no_sources", "passwd: files [NOTFOUND=return]\ngroup:files\n", true, true},
    {"a_comment_behind_the_sources", "passwd: files # sss\ngroup: files\n", true, true},
    {"a_commented_line", "# passwd: sss\npasswd: files\ngroup: files\n", true, true},
    {"compat_is_no_files", "passwd: compat\ngroup: compat\n", false, false},
    {"a_database_not_named", "hosts: files dns\n", true, true},
    {"another_database_named_alike", "passwdx: sss\ngroups: ldap\npasswd: files\n", true, true},
    {"indented_and_without_a_final_line_end", "  passwd:\tfiles\n\tgroup: files nis", true, false},
};

class NsswitchSources : public testing::TestWithParam<SourcesRow> {};

TEST_P(NsswitchSources, AreFilesOnlyWhereNothingElseIsNamed) {
  const SourcesRow& row = GetParam();
  const std::string conf = row.conf;
  EXPECT_EQ(hosted::SourcesAreFilesOnly(conf.data(), conf.size(), "passwd"), row.passwdFilesOnly);
  EXPECT_EQ(hosted::SourcesAreFilesOnly(conf.data(), conf.size(), "group"), row.groupFilesOnly);
}

INSTANTIATE_TEST_SUITE_P(Rows, NsswitchSources, testing::ValuesIn(kSourcesRows),
                         [](const testing::TestParamInfo<SourcesRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

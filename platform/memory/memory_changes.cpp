// Outside changes: what another process or user does to the installation
// between two file operations of a run. Apply and Changed work on any
// Directory; ApplyDueChanges lands the changes a test asked for on the run
// under way, over its files, the files it holds open and its disk. Calls the
// directory model and the disk.
#include <algorithm>
#include <set>

#include "memory_internal.h"

namespace memory {

const char* ChangeName(Change change) {
  switch (change) {
    case Change::Rewrite:
      return "rewritten in place";
    case Change::RewriteSameTimes:
      return "rewritten in place, its times unmoved";
    case Change::RenameOver:
      return "renamed over";
    case Change::Remove:
      return "removed";
    case Change::LinkOther:
      return "linked to the other file";
    case Change::PlantLink:
      return "a link planted by another user";
    case Change::PlantCase:
      return "another user's entry of another case";
  }
  return "?";
}

void Apply(Directory& dir, const OutsideChange& change, uint32_t fresh) {
  const std::string key = KeyOf(dir, change.name);
  File* entry = key.empty() ? nullptr : &dir.at(key);
  const std::string spelling = entry != nullptr ? entry->name : change.name;
  switch (change.kind) {
    case Change::Rewrite:
    case Change::RewriteSameTimes:
      if (entry == nullptr) {
        Put(dir, File{spelling, change.bytes, false, false, fresh, 0});
        return;
      }
      // Every name of the file shows the new bytes.
      for (auto& [k, file] : dir) {
        if (&file == entry) continue;
        if (entry->identity != 0 && file.identity == entry->identity) file.bytes = change.bytes;
      }
      entry->bytes = change.bytes;
      return;
    case Change::RenameOver:
      dir.erase(key);
      dir[key.empty() ? Key(spelling) : key] = File{spelling, change.bytes, false, false, fresh, 0};
      return;
    case Change::Remove:
      if (entry != nullptr) dir.erase(key);
      return;
    case Change::LinkOther: {
      const std::string otherKey = KeyOf(dir, change.other);
      if (otherKey.empty()) return;
      File& other = dir.at(otherKey);
      if (other.identity == 0) other.identity = fresh;
      File link = other;
      link.name = spelling;
      dir.erase(key);
      dir[key.empty() ? Key(spelling) : key] = link;
      return;
    }
    case Change::PlantLink:
      dir.erase(key);
      dir[key.empty() ? Key(spelling) : key] =
          File{spelling, change.bytes, false, false, fresh, kOtherUser, true};
      return;
    case Change::PlantCase:
      PutBeside(dir, File{change.name, change.bytes, false, false, fresh, kOtherUser});
      return;
  }
}

Directory Changed(const Directory& dir, const OutsideChange& change) {
  Directory out = dir;
  uint32_t fresh = 1;
  for (const auto& [key, file] : out) fresh = std::max(fresh, file.identity + 1);
  Apply(out, change, fresh);
  return Normalized(out);
}

namespace {

// An outside change: on the directory, and on the disk at once (the other
// process has made it durable), over any volatile write of the run to the
// names it touched. A file the run holds open and that loses its last name
// stays the run's as an orphan.
void MakeChange(const OutsideChange& change) {
  const Directory before = TheRun.files;
  Apply(TheRun.files, change, TheRun.nextIdentity++);
  ++TheRun.outcome.changesMade;
  // Every file whose bytes or names changed has its change time moved, but
  // for a rewrite within the clock's resolution.
  if (change.kind != Change::RewriteSameTimes) {
    std::set<uint32_t> moved;
    for (const auto& [key, file] : before) {
      const auto now = TheRun.files.find(key);
      if (now == TheRun.files.end() || now->second != file) moved.insert(file.identity);
    }
    for (const auto& [key, file] : TheRun.files) {
      const auto was = before.find(key);
      if (was == before.end() || was->second != file) moved.insert(file.identity);
    }
    for (const uint32_t identity : moved) ++TheRun.changeTimes[identity];
  }
  for (const OpenFileState& open : TheRun.opens) {
    if (!open.isOpen || TheRun.orphans.count(open.identity) != 0) continue;
    bool named = false;
    for (const auto& [key, file] : TheRun.files) named |= file.identity == open.identity;
    if (named) continue;
    for (const auto& [key, file] : before) {
      if (file.identity == open.identity) TheRun.orphans[open.identity] = file;
    }
  }
  std::vector<std::string> keys;
  for (const auto& [key, file] : before) keys.push_back(key);
  for (const auto& [key, file] : TheRun.files) keys.push_back(key);
  for (const std::string& key : keys) {
    const auto now = TheRun.files.find(key);
    const auto was = before.find(key);
    if (now != TheRun.files.end() && was != before.end() && now->second == was->second) continue;
    DropVolatile(TheRun.disk, key);
    if (now == TheRun.files.end()) {
      TheRun.disk.files.erase(key);
    } else {
      TheRun.disk.files[key] = now->second;
    }
  }
}

}  // namespace

void ApplyDueChanges(uint32_t number) {
  for (const OutsideChange& change : TheRun.settings.changes) {
    if (change.before == number) MakeChange(change);
  }
}

}  // namespace memory

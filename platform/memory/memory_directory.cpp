// The memory backend's directory model: names keyed without regard to case,
// the lookup of a name as the hosted system makes it (the exact spelling
// first), and the directory as a test writes it. Pure functions of a
// Directory; they call nothing else of the backend and touch no run state.
#include "memory_internal.h"

namespace memory {

std::string Key(const std::string& name) {
  std::string key = name;
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return key;
}

void Put(Directory& dir, const File& file) { dir[Key(file.name)] = file; }

void PutBeside(Directory& dir, const File& file) {
  const std::string key = Key(file.name);
  dir[dir.count(key) == 0 ? key : key + '\0' + file.name] = file;
}

std::string KeyOf(const Directory& dir, const std::string& name) {
  std::string exact;
  std::string folded;
  ForEachMatch(dir, name, [&](const Directory::value_type& entry) {
    if (entry.second.name == name) exact = entry.first;
    if (folded.empty() || entry.second.name < dir.at(folded).name) folded = entry.first;
  });
  return exact.empty() ? folded : exact;
}

const File* Lookup(const Directory& dir, const std::string& name) {
  const std::string key = KeyOf(dir, name);
  return key.empty() ? nullptr : &dir.at(key);
}

Directory Normalized(const Directory& dir) {
  std::map<uint32_t, int> names;
  for (const auto& [key, file] : dir) ++names[file.identity];
  std::map<uint32_t, uint32_t> number;
  // Entries whose names differ only in case: the first spelling in byte
  // order takes the lower-case key, the others theirs behind a NUL.
  std::map<std::string, std::map<std::string, File>> byKey;
  for (const auto& [key, file] : dir) byKey[Key(file.name)][file.name] = file;
  Directory out;
  for (auto& [key, spellings] : byKey) {
    for (auto& [spelling, file] : spellings) {
      if (file.identity == 0 || names[file.identity] < 2) {
        file.identity = 0;
      } else {
        const auto [it, added] =
            number.emplace(file.identity, static_cast<uint32_t>(number.size() + 1));
        file.identity = it->second;
      }
      std::string place = key;
      if (out.count(key) != 0) (place += '\0') += spelling;
      out[place] = file;
    }
  }
  return out;
}

}  // namespace memory

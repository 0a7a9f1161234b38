// The disk and power cuts: what a power cut would leave of the files, as
// the volatile writes since each file was last made durable. Pure functions
// of a Disk; the operations call AddVolatile and DropVolatile on the run's
// disk. Calls nothing else of the backend.
#include <algorithm>

#include "memory_internal.h"

namespace memory {

void AddVolatile(Disk& disk, const std::string& key, uint64_t offset, const uint8_t* data,
                 uint64_t length, uint32_t write) {
  while (length > 0) {
    const uint64_t sectorEnd = (offset / kSectorSize + 1) * kSectorSize;
    const uint64_t part = sectorEnd - offset < length ? sectorEnd - offset : length;
    disk.pending.push_back(VolatileWrite{key, offset, Bytes(data, data + part), write});
    offset += part;
    data += part;
    length -= part;
  }
}

void DropVolatile(Disk& disk, const std::string& key) {
  std::vector<VolatileWrite> left;
  for (VolatileWrite& w : disk.pending) {
    if (w.key != key) left.push_back(std::move(w));
  }
  disk.pending = std::move(left);
}

Disk WrittenOver(const Directory& onDisk, const Directory& written) {
  Disk disk{onDisk, {}};
  uint32_t write = 0;
  for (const auto& [key, file] : written) {
    auto it = disk.files.find(key);
    if (it == disk.files.end()) {
      File empty = file;
      empty.bytes.clear();
      it = disk.files.emplace(key, empty).first;
    }
    if (it->second.bytes == file.bytes) continue;
    AddVolatile(disk, key, 0, file.bytes.data(), file.bytes.size(), ++write);
  }
  return disk;
}

Directory AfterPowerCut(const Disk& disk, uint64_t kept) {
  Directory dir = disk.files;
  for (size_t i = 0; i < disk.pending.size() && i < 64; ++i) {
    if ((kept >> i & 1) == 0) continue;
    const VolatileWrite& w = disk.pending[i];
    const auto it = dir.find(w.key);
    if (it == dir.end()) continue;  // erased: the erasure took its pending writes along
    Bytes& bytes = it->second.bytes;
    if (bytes.size() < w.offset + w.bytes.size()) bytes.resize(w.offset + w.bytes.size(), 0);
    std::copy(w.bytes.begin(), w.bytes.end(), bytes.begin() + static_cast<ptrdiff_t>(w.offset));
  }
  return dir;
}

}  // namespace memory

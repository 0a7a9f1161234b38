// The file operations of platform.h on the run's directory: DOS file
// semantics, names looked up as the hosted system looks them up, the way to
// each file and the file judged as the hosted program judges them (links
// followed one at a time, never another user's; no file of another user's,
// none of several names), and CheckSameFile's
// two looks by identity. Every operation starts with Begin() and ends with
// Done() (run recording and faults), which may end the run inside it; no
// operation keeps a local that needs destroying, so that the end hook may
// jump out of any of them. Calls the directory model, the disk and the run
// recording.
#include <string.h>

#include <algorithm>

#include "../common/backend_hooks.h"
#include "memory_internal.h"

namespace memory {

OpenFileState* Opened(const FileVar& file) {
  if (!file.IsOpen || file.Handle < 0 || static_cast<size_t>(file.Handle) >= TheRun.opens.size()) {
    return nullptr;
  }
  return &TheRun.opens[static_cast<size_t>(file.Handle)];
}

Directory::iterator EntryOf(const char* name) {
  return TheRun.files.find(KeyOf(TheRun.files, name));
}

namespace {

// Writes past this size fail as a full disk, so that no position the core
// might compute makes the memory disk allocate gigabytes.
constexpr uint64_t kDiskLimit = 64u << 20;

// The file of an identity: under a name, or held without one.
File* FileOf(uint32_t identity) {
  for (auto& [key, file] : TheRun.files) {
    if (file.identity == identity) return &file;
  }
  const auto it = TheRun.orphans.find(identity);
  return it == TheRun.orphans.end() ? nullptr : &it->second;
}

// The first entry that leads to the file of `identity`; TheRun.files.end()
// when none.
Directory::iterator FirstEntryOf(uint32_t identity) {
  auto it = TheRun.files.begin();
  while (it != TheRun.files.end() && it->second.identity != identity) ++it;
  return it;
}

// The file an open file variable stands for.
File* FileOf(const OpenFileState* open) {
  return open == nullptr ? nullptr : FileOf(open->identity);
}

}  // namespace

FileIdentity LookAtFile(uint32_t identity) {
  const File* f = FileOf(identity);
  const uint64_t size = f == nullptr ? 0 : f->bytes.size();
  const uint64_t time = TheRun.changeTimes[identity];
  return FileIdentity{1, identity, true, size, time, time};
}

namespace {

// After a write into the file of `identity`: every name of it shows the
// same bytes.
void Spread(uint32_t identity) {
  const File* source = FileOf(identity);
  if (source == nullptr) return;
  const Bytes bytes = source->bytes;
  for (auto& [key, file] : TheRun.files) {
    if (file.identity == identity) file.bytes = bytes;
  }
}

// Where an entry leads, as the hosted program follows links itself, one at
// a time: a file is where it leads. A link of the user's leads to the first
// entry of its identity, in the directory's order, that is not a link; where
// there is none, to a file elsewhere, which its own entry stands for, on a
// way through the other links of its identity. Another user's link, the
// entry itself or one on that way, is never followed.
struct Way {
  const File* end;          // the file: an entry here, or the link standing for one elsewhere
  const File* foreignLink;  // another user's link on the way; null when none
  size_t names;             // the file's names: its entries that are not links
};

Way WayOf(const File& found) {
  if (found.link && found.owner != 0) return Way{&found, &found, 1};
  if (found.identity == 0) return Way{&found, nullptr, 1};
  const File* end = found.link ? nullptr : &found;
  const File* foreignLink = nullptr;
  size_t names = found.link ? 0 : 1;
  for (const auto& [key, entry] : TheRun.files) {
    if (&entry == &found || entry.identity != found.identity) continue;
    if (!entry.link) {
      if (end == nullptr) end = &entry;
      ++names;
    } else if (entry.owner != 0 && foreignLink == nullptr) {
      foreignLink = &entry;
    }
  }
  // A file here: the other links of its identity lead to it too, and are
  // on no way of this entry's.
  if (end != nullptr) return Way{end, nullptr, names};
  return Way{&found, foreignLink, 1};
}

// Whether the first open of `name` may take the file that the entry it
// leads to, `found`, leads to by `way`, judged as the hosted program judges
// it: the exact spelling alone where there is one, so that other spellings
// matter only where it is absent. Not where another user's link is on the
// way (ForeignLink, judged before this), nor where the spellings of the name
// belong to different users and none is exact (MixedSpellings), nor where
// the file is another user's (ForeignOwner), nor where it has other names,
// whoever owns it (SeveralNames): a write into it would be a write into
// whatever else those name. kIoOk, or kIoNotTrusted with the problem noted
// under the name judged: the spelling found, or the file a link leads to.
IoResult Judge(const char* name, const File& found, const Way& way) {
  if (found.name != name) {
    bool mixedOwners = false;
    ForEachMatch(TheRun.files, name, [&](const Directory::value_type& entry) {
      mixedOwners |= entry.second.owner != found.owner;
    });
    if (mixedOwners) {
      return backend::NotTrusted(Distrust::MixedSpellings, found.name.c_str(), nullptr);
    }
  }
  const char* path = way.end->name.c_str();
  if (way.end->owner != 0) return backend::NotTrusted(Distrust::ForeignOwner, path, nullptr);
  if (way.names > 1) return backend::NotTrusted(Distrust::SeveralNames, path, nullptr);
  return kIoOk;
}

}  // namespace

}  // namespace memory

using namespace memory;

IoResult OpenFile(FileVar& file, uint16_t recordSize, Access access) {
  const bool fail = Begin(Op::Open, file);
  Current().recordSize = recordSize;
  file.IsOpen = false;
  if (fail) return Done(TheRun.settings.failCode, true);
  const auto entry = EntryOf(file.Name);
  if (entry == TheRun.files.end()) return Done(kIoFileNotFound, false);
  const File& found = entry->second;
  Current().identity = found.identity;
  const Way way = WayOf(found);
  // Another user's link is never followed, the entry itself or one on its
  // way: not trusted at the first open of a file, before the run has
  // changed anything; at a reopen, of the spelling the first open found,
  // the run may have written already, and a link there is a file that
  // changed under it. Then, as on the hosted system, a directory is refused
  // before it is judged, and a read-only file after.
  if (way.foreignLink != nullptr) {
    if (file.Found.Known) return Done(kIoFileChanged, false);
    return Done(backend::NotTrusted(Distrust::ForeignLink, way.foreignLink->name.c_str(), nullptr),
                false);
  }
  if (found.directory || way.end->directory) return Done(kIoAccessDenied, false);
  if (!file.Found.Known) {
    if (const IoResult distrust = Judge(file.Name, found, way)) return Done(distrust, false);
  }
  if (way.end->readOnly) return Done(kIoAccessDenied, false);
  TheRun.opens.push_back(OpenFileState{found.identity, 0, true});
  file.Handle = static_cast<intptr_t>(TheRun.opens.size() - 1);
  file.RecordSize = recordSize;
  file.Mode = access;
  file.IsOpen = true;
  // The spelling found names the same file from here on, as on the hosted
  // system.
  const size_t length = std::min(found.name.size(), kMaxFileName);
  memcpy(file.Name, found.name.data(), length);
  file.Name[length] = '\0';
  if (!file.Found.Known) file.Found = LookAtFile(found.identity);
  Current().handle = static_cast<int32_t>(file.Handle);
  return Done(kIoOk, false);
}

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  const bool fail = Begin(Op::ReadRecords, file);
  Current().count = count;
  if (fail) return Done(TheRun.settings.failCode, true);
  OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  const File* f = FileOf(open);
  const uint64_t want = static_cast<uint64_t>(count) * file.RecordSize;
  const uint64_t size = f == nullptr ? 0 : f->bytes.size();
  const uint64_t have = open->position >= size ? 0 : size - open->position;
  const uint64_t got = have < want ? have : want;
  if (got > 0) {
    memcpy(buffer, f->bytes.data() + open->position, got);
    const uint8_t* read = f->bytes.data() + open->position;
    Current().data.assign(read, read + got);
  }
  open->position += got;
  return Done(got < want ? kIoReadShort : kIoOk, false);
}

IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  const bool fail = Begin(Op::WriteRecords, file);
  Current().count = count;
  OpenFileState* open = Opened(file);
  const uint64_t want = static_cast<uint64_t>(count) * file.RecordSize;
  uint64_t put = want;
  IoResult result = kIoOk;
  if (fail) {
    // A short write puts part of the data down before the disk is full;
    // any other fault puts down nothing.
    result = TheRun.settings.failCode;
    put = result == kIoWriteShort && open != nullptr ? want / 2 : 0;
  } else if (open == nullptr) {
    return Done(kIoFileNotOpen, false);
  } else if (file.Mode == Access::ReadOnly) {
    return Done(kIoAccessDenied, false);
  } else if (open->position + want > kDiskLimit) {
    put = open->position >= kDiskLimit ? 0 : kDiskLimit - open->position;
    result = kIoWriteShort;
  }
  File* f = FileOf(open);
  if (f != nullptr) Current().data = f->bytes;
  // Whether the file is as the run last saw it: only then does the file
  // variable take what its own write leaves, and a change made before the
  // write stays one.
  const bool asSeen = f != nullptr && StillAsSeen(file.Found, LookAtFile(open->identity));
  if (f != nullptr && put > 0) {
    if (f->bytes.size() < open->position + put) f->bytes.resize(open->position + put, 0);
    memcpy(f->bytes.data() + open->position, buffer, put);
    Spread(open->identity);
    // On the disk under the file's first name; a file without a name any
    // more has nothing there that a power cut could leave.
    const auto name = FirstEntryOf(open->identity);
    if (name != TheRun.files.end()) {
      AddVolatile(TheRun.disk, name->first, open->position, static_cast<const uint8_t*>(buffer),
                  put, ++TheRun.writesMade);
    }
    open->position += put;
    // The run's own write moves the time too.
    ++TheRun.changeTimes[open->identity];
    if (asSeen) file.Found = LookAtFile(open->identity);
  }
  return Done(result, fail);
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  const bool fail = Begin(Op::ReadChunk, file);
  if (fail) return Done(TheRun.settings.failCode, true);
  OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  const File* f = FileOf(open);
  const uint64_t size = f == nullptr ? 0 : f->bytes.size();
  if (open->position >= size) return Done(kIoReadShort, false);
  const uint64_t left = size - open->position;
  const uint32_t n =
      left < TheRun.settings.chunkSize ? static_cast<uint32_t>(left) : TheRun.settings.chunkSize;
  // A buffer of exactly n bytes, so that a read past the chunk is caught by
  // the address sanitizer.
  TheRun.chunk.reset(new uint8_t[n]);
  memcpy(TheRun.chunk.get(), f->bytes.data() + open->position, n);
  open->position += n;
  *data = TheRun.chunk.get();
  *length = n;
  Current().count = n;
  return Done(kIoOk, false);
}

IoResult SeekFile(FileVar& file, uint32_t position) {
  const bool fail = Begin(Op::Seek, file);
  Current().count = position;
  if (fail) return Done(TheRun.settings.failCode, true);
  OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  open->position = static_cast<uint64_t>(position) * file.RecordSize;
  return Done(kIoOk, false);
}

IoResult FileAtEnd(FileVar& file, bool* atEnd) {
  const bool fail = Begin(Op::AtEnd, file);
  if (fail) return Done(TheRun.settings.failCode, true);
  OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  const File* f = FileOf(open);
  *atEnd = f == nullptr || open->position >= f->bytes.size();
  return Done(kIoOk, false);
}

IoResult CloseFile(FileVar& file) {
  const bool fail = Begin(Op::Close, file);
  OpenFileState* open = Opened(file);
  const bool wasOpen = open != nullptr;
  if (wasOpen) open->isOpen = false;
  file.IsOpen = false;  // closed afterwards, also when the close reports an error
  if (fail) return Done(TheRun.settings.failCode, true);
  return Done(wasOpen ? kIoOk : kIoFileNotOpen, false);
}

// The file as the system shows it goes onto the disk, whoever wrote it, under
// every name it has; a failed commit puts nothing there.
IoResult CommitFile(FileVar& file) {
  const bool fail = Begin(Op::Commit, file);
  if (fail) return Done(TheRun.settings.failCode, true);
  const OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  for (const auto& [key, f] : TheRun.files) {
    if (f.identity != open->identity) continue;
    TheRun.disk.files[key] = f;
    DropVolatile(TheRun.disk, key);
  }
  return Done(kIoOk, false);
}

IoResult EraseFile(FileVar& file) {
  const bool fail = Begin(Op::Erase, file);
  if (fail) return Done(TheRun.settings.failCode, true);
  const auto entry = EntryOf(file.Name);
  if (entry == TheRun.files.end()) return Done(kIoFileNotFound, false);
  const File& found = entry->second;
  Current().identity = found.identity;
  Current().data = found.bytes;
  // The name is removed only while it leads to the file the run found, on a
  // way the run follows, as the run last saw it.
  if (file.Found.Known && (WayOf(found).foreignLink != nullptr ||
                           !StillAsSeen(file.Found, LookAtFile(found.identity)))) {
    return Done(kIoFileChanged, false);
  }
  if (found.readOnly || found.directory) return Done(kIoAccessDenied, false);
  for (const OpenFileState& open : TheRun.opens) {
    // DOS refuses to delete a file that is open (a sharing violation).
    if (open.isOpen && open.identity == found.identity) return Done(kIoAccessDenied, false);
  }
  // On the disk at once, with whatever of the file had not reached it.
  TheRun.disk.files.erase(entry->first);
  DropVolatile(TheRun.disk, entry->first);
  TheRun.files.erase(entry);
  return Done(kIoOk, false);
}

// The name still leads to the file first found, and the open file is that
// file: the look of the hosted system, by identity.
namespace backend {

// The look by name is the operation the sweeps count, fail and crash after.
IoResult IdentityOfName(FileVar& file, FileIdentity* named) {
  const bool fail = Begin(Op::CheckSame, file);
  if (fail) return Done(TheRun.settings.failCode, true);
  const File* found = Lookup(TheRun.files, file.Name);
  // A name that leads through another user's link leads to no file the run
  // follows.
  if (found != nullptr && WayOf(*found).foreignLink == nullptr) {
    Current().identity = found->identity;
    *named = LookAtFile(found->identity);
  }
  return Done(kIoOk, false);
}

IoResult IdentityOfOpenFile(FileVar& file, FileIdentity* open) {
  const OpenFileState* state = Opened(file);
  if (state != nullptr) *open = LookAtFile(state->identity);
  return kIoOk;
}

// No other process here asks for the file while the run writes: the sweeps
// land their changes between operations, and the looks must see them.
void KeepWritersOut(FileVar& /*file*/) {}

}  // namespace backend

// The memory backend has no handles to run short of.
IoResult ReserveFileHandles() { return kIoOk; }

// The memory backend has one directory: "." leads to it, any other path
// nowhere.
IoResult EnterDirectory(const char* path) {
  return path[0] == '.' && path[1] == '\0' ? IoResult{kIoOk} : IoResult{kIoPathNotFound};
}

// The one directory is named /install; a relative path goes behind it.
IoResult AbsolutePath(const char* path, char (&out)[kMaxPath + 1]) {
  static const char kFolder[] = "/install";
  std::string full = path[0] == '/' ? std::string(path) : std::string(kFolder);
  if (path[0] != '/' && strcmp(path, ".") != 0) full += std::string("/") + path;
  if (full.size() > kMaxPath) {
    out[0] = '\0';
    return kIoPathNotFound;
  }
  memcpy(out, full.c_str(), full.size() + 1);
  return kIoOk;
}

// The memory backend: files in memory, an 80x25 text screen as a grid of
// characters, and fault injection by countdown. For tests only: hosted C++
// with the standard library, single-threaded, one run per Reset().
//
// Every file operation is counted (AssignFile is not: it cannot fail), and
// every screen write. The run ends in the exit sequence, which records the
// outcome and hands over to the end hook instead of ending the process
// itself, so that a test can run the core in a forked child or in-process.
#include "memory_platform.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "../common/backend_hooks.h"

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

namespace {

// The keys of the entries that equal `name` ignoring case: the lower-case
// name itself and those behind it that continue with a NUL, next to each
// other in the map's order.
template <typename Dir, typename Fn>
void ForEachMatch(Dir& dir, const std::string& name, Fn fn) {
  const std::string key = Key(name);
  for (auto it = dir.lower_bound(key); it != dir.end(); ++it) {
    if (it->first != key && it->first.compare(0, key.size() + 1, key + '\0') != 0) break;
    fn(*it);
  }
}

// The key of the entry `name` leads to; "" when none.
std::string KeyOf(const Directory& dir, const std::string& name) {
  std::string exact;
  std::string folded;
  ForEachMatch(dir, name, [&](const Directory::value_type& entry) {
    if (entry.second.name == name) exact = entry.first;
    if (folded.empty() || entry.second.name < dir.at(folded).name) folded = entry.first;
  });
  return exact.empty() ? folded : exact;
}

}  // namespace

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

const char* ChangeName(Change change) {
  switch (change) {
    case Change::Rewrite:
      return "rewritten in place";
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

// Adds a write of `data` at `offset` to the volatile writes, one entry for
// each sector it touches.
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

}  // namespace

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

const char* OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "OpenFile";
    case Op::ReadRecords:
      return "ReadRecords";
    case Op::WriteRecords:
      return "WriteRecords";
    case Op::ReadChunk:
      return "ReadChunk";
    case Op::Seek:
      return "SeekFile";
    case Op::AtEnd:
      return "FileAtEnd";
    case Op::Close:
      return "CloseFile";
    case Op::Erase:
      return "EraseFile";
    case Op::Commit:
      return "CommitFile";
    case Op::CheckSame:
      return "CheckSameFile";
    case Op::ScreenClear:
      return "ScreenClear";
    case Op::ScreenWrite:
      return "ScreenWrite";
  }
  return "?";
}

void Screen::Clear() {
  memset(cells, ' ', sizeof cells);
  row = column = 0;
}

void Screen::Put(char ch) {
  if (ch == '\r') {
    column = 0;
    return;
  }
  if (ch != '\n') {
    cells[row][column] = ch;
    if (++column < kColumns) return;
    column = 0;  // the right edge: on to the next row at once
  }
  if (++row == kRows) {
    memmove(cells[0], cells[1], sizeof cells - sizeof cells[0]);
    memset(cells[kRows - 1], ' ', kColumns);
    row = kRows - 1;
  }
}

void Screen::Put(const std::string& text) {
  for (char ch : text) Put(ch);
}

std::vector<std::string> Screen::Rows() const {
  std::vector<std::string> rows;
  for (const auto& r : cells) rows.emplace_back(r, kColumns);
  return rows;
}

namespace {

// Writes past this size fail as a full disk, so that no position the core
// might compute makes the memory disk allocate gigabytes.
constexpr uint64_t kDiskLimit = 64u << 20;

struct OpenFileState {
  uint32_t identity = 0;  // the file it opened
  uint64_t position = 0;
  bool isOpen = true;
};

Directory Files;
// The files the run holds open that have no name any more (renamed over or
// removed meanwhile), by identity: an open file stays the file it opened.
std::map<uint32_t, File> Orphans;
uint32_t NextIdentity = 1;
Disk TheDisk;
uint32_t WritesMade = 0;  // numbers the writes of the run for their volatile parts
Config Settings;
Outcome State;
Screen TheScreen;
std::vector<OpenFileState> Opens;  // indexed by FileVar::Handle
std::unique_ptr<uint8_t[]> Chunk;  // exactly the bytes of the last chunk
EndHook Hook = nullptr;

volatile sig_atomic_t BreakFlag = 0;
volatile sig_atomic_t TerminateFlag = 0;
struct sigaction SavedInt, SavedTerm;
bool HandlersInstalled = false;

void OnBreak(int /*signal*/) { BreakFlag = 1; }
void OnTerminate(int /*signal*/) { TerminateFlag = 1; }

[[noreturn]] void Finish(End end, int exitCode) {
  if (HandlersInstalled) {
    sigaction(SIGINT, &SavedInt, nullptr);
    sigaction(SIGTERM, &SavedTerm, nullptr);
    HandlersInstalled = false;
  }
  State.end = end;
  State.exitCode = exitCode;
  State.files = Normalized(Files);
  State.disk = TheDisk;
  State.disk.files = Normalized(TheDisk.files);
  State.screenRows = TheScreen.Rows();
  if (Hook != nullptr) Hook();
  _exit(exitCode & 0xFF);  // a hook that returned: end the process as the exit sequence would
}

// The open file a file variable stands for; null when it is not open (or
// holds a handle this run never gave out).
OpenFileState* Opened(const FileVar& file) {
  if (!file.IsOpen || file.Handle < 0 || static_cast<size_t>(file.Handle) >= Opens.size()) {
    return nullptr;
  }
  return &Opens[static_cast<size_t>(file.Handle)];
}

void ApplyDueChanges(uint32_t number);

// The entry a name leads to; Files.end() when none. (An iterator, not a
// key: the operations keep no local that needs destroying.)
Directory::iterator EntryOf(const char* name) { return Files.find(KeyOf(Files, name)); }

// Starts a file operation: lands the outside changes due before it, records
// it, counts it and says whether it is to fail. Events go straight into the
// outcome, and no operation keeps a local that needs destroying, so that
// the end hook may jump out of any of them.
bool Begin(Op op, const FileVar& file) {
  ApplyDueChanges(State.fileOps + 1);
  State.events.emplace_back();
  Event& event = State.events.back();
  event.op = op;
  event.file = file.Name;
  const OpenFileState* open = Opened(file);
  event.handle = open != nullptr ? static_cast<int32_t>(file.Handle) : -1;
  if (open != nullptr) event.position = open->position;
  if (open != nullptr) event.identity = open->identity;
  const auto named = EntryOf(file.Name);
  if (named != Files.end()) event.named = named->second.identity;
  event.fileOps = ++State.fileOps;
  if (State.fileOps > Settings.opLimit) Finish(End::Hung, -1);
  const uint32_t n = State.fileOps;
  return Settings.failAt != 0 &&
         (n == Settings.failAt || (Settings.failFromThenOn && n > Settings.failAt));
}

Event& Current() { return State.events.back(); }

// Ends a file operation: records its result, and stops the run dead when
// this is the operation a crash follows.
IoResult Done(IoResult result, bool injected) {
  Current().result = result;
  Current().injected = injected;
  if (injected) State.faultMet = true;
  if (Settings.crashAfter != 0 && State.fileOps == Settings.crashAfter) Finish(End::Crash, -1);
  return result;
}

// The file of an identity: under a name, or held without one.
File* FileOf(uint32_t identity) {
  for (auto& [key, file] : Files) {
    if (file.identity == identity) return &file;
  }
  const auto it = Orphans.find(identity);
  return it == Orphans.end() ? nullptr : &it->second;
}

// The first entry that leads to the file of `identity`; Files.end() when
// none.
Directory::iterator FirstEntryOf(uint32_t identity) {
  auto it = Files.begin();
  while (it != Files.end() && it->second.identity != identity) ++it;
  return it;
}

// The file an open file variable stands for.
File* FileOf(const OpenFileState* open) {
  return open == nullptr ? nullptr : FileOf(open->identity);
}

// After a write into the file of `identity`: every name of it shows the
// same bytes.
void Spread(uint32_t identity) {
  const File* source = FileOf(identity);
  if (source == nullptr) return;
  const Bytes bytes = source->bytes;
  for (auto& [key, file] : Files) {
    if (file.identity == identity) file.bytes = bytes;
  }
}

// An outside change: on the directory, and on the disk at once (the other
// process has made it durable), over any volatile write of the run to the
// names it touched. A file the run holds open and that loses its last name
// stays the run's as an orphan.
void MakeChange(const OutsideChange& change) {
  const Directory before = Files;
  Apply(Files, change, NextIdentity++);
  ++State.changesMade;
  for (const OpenFileState& open : Opens) {
    if (!open.isOpen || Orphans.count(open.identity) != 0) continue;
    bool named = false;
    for (const auto& [key, file] : Files) named |= file.identity == open.identity;
    if (named) continue;
    for (const auto& [key, file] : before) {
      if (file.identity == open.identity) Orphans[open.identity] = file;
    }
  }
  std::vector<std::string> keys;
  for (const auto& [key, file] : before) keys.push_back(key);
  for (const auto& [key, file] : Files) keys.push_back(key);
  for (const std::string& key : keys) {
    const auto now = Files.find(key);
    const auto was = before.find(key);
    if (now != Files.end() && was != before.end() && now->second == was->second) continue;
    DropVolatile(TheDisk, key);
    if (now == Files.end()) {
      TheDisk.files.erase(key);
    } else {
      TheDisk.files[key] = now->second;
    }
  }
}

void ApplyDueChanges(uint32_t number) {
  for (const OutsideChange& change : Settings.changes) {
    if (change.before == number) MakeChange(change);
  }
}

// Whether the first open of `name` may take the entry it leads to, `found`,
// judged as the hosted program judges it: the exact spelling alone where
// there is one, so that other spellings matter only where it is absent.
// Not where another user made the name (ForeignLink, judged before this),
// nor where the spellings of the name belong to different users and none is
// exact (MixedSpellings), nor where another user's file has other names
// (SeveralNames) or is another user's at all (ForeignOwner). kIoOk, or
// kIoNotTrusted with the problem noted under the spelling found.
IoResult Judge(const char* name, const File& found) {
  const char* path = found.name.c_str();
  if (found.name != name) {
    bool mixedOwners = false;
    ForEachMatch(Files, name, [&](const Directory::value_type& entry) {
      mixedOwners |= entry.second.owner != found.owner;
    });
    if (mixedOwners) return backend::NotTrusted(Distrust::MixedSpellings, path, nullptr);
  }
  if (found.owner == 0) return kIoOk;
  size_t names = 0;
  for (const auto& [key, entry] : Files) names += entry.identity == found.identity ? 1 : 0;
  if (names > 1) return backend::NotTrusted(Distrust::SeveralNames, path, nullptr);
  return backend::NotTrusted(Distrust::ForeignOwner, path, nullptr);
}

void RaiseDueInterrupt(uint32_t writeNumber) {
  if (Settings.interrupt == Interrupt::None || Settings.interruptAt != writeNumber) return;
  (void)raise(Settings.interrupt == Interrupt::Break ? SIGINT : SIGTERM);
}

void ShowOnScreen(const char* text, size_t length) {
  State.screenStream.append(text, length);
  for (size_t i = 0; i < length; ++i) TheScreen.Put(text[i]);
}

// Acts on a break or a termination request noted since the last look, as
// the screen layer does at the end of every write and in the exit sequence.
void ExamineBreak() {
  if (BreakFlag != 0) {
    BreakFlag = 0;
    ShowOnScreen("^C\r\n", 4);
    Finish(End::Exit, 255);
  }
  if (TerminateFlag != 0) {
    TerminateFlag = 0;
    Finish(End::Exit, 255);
  }
}

// One screen write: `count` copies of `length` characters.
void ScreenEvent(const char* text, size_t length, uint32_t count) {
  const uint32_t number = ++State.screenWrites;
  RaiseDueInterrupt(number);
  State.events.emplace_back();
  Event& event = State.events.back();
  event.op = Op::ScreenWrite;
  event.fileOps = State.fileOps;
  for (uint32_t i = 0; i < count; ++i) {
    ShowOnScreen(text, length);
    event.text.append(text, length);
  }
  ExamineBreak();
}

}  // namespace

void Reset(const Directory& files, const Config& config) {
  // Every file gets an identity of its own, above those the test gave to
  // the files with several names; the disk's files keep theirs.
  Files = files;
  Orphans.clear();
  NextIdentity = 1;
  for (const auto& [key, file] : files) NextIdentity = std::max(NextIdentity, file.identity + 1);
  for (auto& [key, file] : Files) {
    if (file.identity == 0) file.identity = NextIdentity++;
  }
  TheDisk = config.diskGiven ? config.disk : Disk{Files, {}};
  WritesMade = 0;
  Settings = config;
  State = Outcome{};
  Opens.clear();
  Chunk.reset();
  BreakFlag = 0;
  TerminateFlag = 0;
  TheScreen.Clear();
  TheScreen.Put(config.screenBefore);
}

const Outcome& Result() { return State; }

const Directory& CurrentFiles() { return Files; }

const Disk& CurrentDisk() { return TheDisk; }

void SetEndHook(EndHook hook) { Hook = hook; }

}  // namespace memory

using namespace memory;

IoResult OpenFile(FileVar& file, uint16_t recordSize) {
  const bool fail = Begin(Op::Open, file);
  Current().recordSize = recordSize;
  file.IsOpen = false;
  if (fail) return Done(Settings.failCode, true);
  const auto entry = EntryOf(file.Name);
  if (entry == Files.end()) return Done(kIoFileNotFound, false);
  const File& found = entry->second;
  Current().identity = found.identity;
  // Another user's link is never followed: not trusted at the first open of
  // a file, before the run has changed anything; at a reopen, of the
  // spelling the first open found, the run may have written already, and a
  // link there is a file that changed under it. Then, as on the hosted
  // system, a directory is refused before it is judged, and a read-only
  // file after.
  if (found.link && found.owner != 0) {
    if (file.Found.Known) return Done(kIoFileChanged, false);
    return Done(backend::NotTrusted(Distrust::ForeignLink, found.name.c_str(), nullptr), false);
  }
  if (found.directory) return Done(kIoAccessDenied, false);
  if (!file.Found.Known) {
    if (const IoResult distrust = Judge(file.Name, found)) return Done(distrust, false);
  }
  if (found.readOnly) return Done(kIoAccessDenied, false);
  Opens.push_back(OpenFileState{found.identity, 0, true});
  file.Handle = static_cast<intptr_t>(Opens.size() - 1);
  file.RecordSize = recordSize;
  file.IsOpen = true;
  // The spelling found names the same file from here on, as on the hosted
  // system.
  const size_t length = std::min(found.name.size(), kMaxFileName);
  memcpy(file.Name, found.name.data(), length);
  file.Name[length] = '\0';
  if (!file.Found.Known) file.Found = FileIdentity{1, found.identity, true};
  Current().handle = static_cast<int32_t>(file.Handle);
  return Done(kIoOk, false);
}

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  const bool fail = Begin(Op::ReadRecords, file);
  Current().count = count;
  if (fail) return Done(Settings.failCode, true);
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
    result = Settings.failCode;
    put = result == kIoWriteShort && open != nullptr ? want / 2 : 0;
  } else if (open == nullptr) {
    return Done(kIoFileNotOpen, false);
  } else if (open->position + want > kDiskLimit) {
    put = open->position >= kDiskLimit ? 0 : kDiskLimit - open->position;
    result = kIoWriteShort;
  }
  File* f = FileOf(open);
  if (f != nullptr) Current().data = f->bytes;
  if (f != nullptr && put > 0) {
    if (f->bytes.size() < open->position + put) f->bytes.resize(open->position + put, 0);
    memcpy(f->bytes.data() + open->position, buffer, put);
    Spread(open->identity);
    // On the disk under the file's first name; a file without a name any
    // more has nothing there that a power cut could leave.
    const auto name = FirstEntryOf(open->identity);
    if (name != Files.end()) {
      AddVolatile(TheDisk, name->first, open->position, static_cast<const uint8_t*>(buffer), put,
                  ++WritesMade);
    }
    open->position += put;
  }
  return Done(result, fail);
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  const bool fail = Begin(Op::ReadChunk, file);
  if (fail) return Done(Settings.failCode, true);
  OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  const File* f = FileOf(open);
  const uint64_t size = f == nullptr ? 0 : f->bytes.size();
  if (open->position >= size) return Done(kIoReadShort, false);
  const uint64_t left = size - open->position;
  const uint32_t n = left < Settings.chunkSize ? static_cast<uint32_t>(left) : Settings.chunkSize;
  // A buffer of exactly n bytes, so that a read past the chunk is caught by
  // the address sanitizer.
  Chunk.reset(new uint8_t[n]);
  memcpy(Chunk.get(), f->bytes.data() + open->position, n);
  open->position += n;
  *data = Chunk.get();
  *length = n;
  Current().count = n;
  return Done(kIoOk, false);
}

IoResult SeekFile(FileVar& file, uint32_t position) {
  const bool fail = Begin(Op::Seek, file);
  Current().count = position;
  if (fail) return Done(Settings.failCode, true);
  OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  open->position = static_cast<uint64_t>(position) * file.RecordSize;
  return Done(kIoOk, false);
}

IoResult FileAtEnd(FileVar& file, bool* atEnd) {
  const bool fail = Begin(Op::AtEnd, file);
  if (fail) return Done(Settings.failCode, true);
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
  if (fail) return Done(Settings.failCode, true);
  return Done(wasOpen ? kIoOk : kIoFileNotOpen, false);
}

// The file as the system shows it goes onto the disk, whoever wrote it, under
// every name it has; a failed commit puts nothing there.
IoResult CommitFile(FileVar& file) {
  const bool fail = Begin(Op::Commit, file);
  if (fail) return Done(Settings.failCode, true);
  const OpenFileState* open = Opened(file);
  if (open == nullptr) return Done(kIoFileNotOpen, false);
  for (const auto& [key, f] : Files) {
    if (f.identity != open->identity) continue;
    TheDisk.files[key] = f;
    DropVolatile(TheDisk, key);
  }
  return Done(kIoOk, false);
}

IoResult EraseFile(FileVar& file) {
  const bool fail = Begin(Op::Erase, file);
  if (fail) return Done(Settings.failCode, true);
  const auto entry = EntryOf(file.Name);
  if (entry == Files.end()) return Done(kIoFileNotFound, false);
  const File& found = entry->second;
  Current().identity = found.identity;
  // The name is removed only while it leads to the file the run found.
  if (file.Found.Known && found.identity != file.Found.Index) return Done(kIoFileChanged, false);
  if (found.readOnly || found.directory) return Done(kIoAccessDenied, false);
  for (const OpenFileState& open : Opens) {
    // DOS refuses to delete a file that is open (a sharing violation).
    if (open.isOpen && open.identity == found.identity) return Done(kIoAccessDenied, false);
  }
  // On the disk at once, with whatever of the file had not reached it.
  TheDisk.files.erase(entry->first);
  DropVolatile(TheDisk, entry->first);
  Files.erase(entry);
  return Done(kIoOk, false);
}

// The name still leads to the file first found, and the open file is that
// file: the look of the hosted system, by identity.
namespace backend {

// The look by name is the operation the sweeps count, fail and crash after.
IoResult IdentityOfName(FileVar& file, FileIdentity* named) {
  const bool fail = Begin(Op::CheckSame, file);
  if (fail) return Done(Settings.failCode, true);
  const File* found = Lookup(Files, file.Name);
  if (found != nullptr) {
    Current().identity = found->identity;
    *named = FileIdentity{1, found->identity, true};
  }
  return Done(kIoOk, false);
}

IoResult IdentityOfOpenFile(FileVar& file, FileIdentity* open) {
  const OpenFileState* state = Opened(file);
  if (state != nullptr) *open = FileIdentity{1, state->identity, true};
  return kIoOk;
}

}  // namespace backend

void ScreenClear() {
  State.screenStream += '\f';
  TheScreen.Clear();
  State.events.emplace_back();
  State.events.back().op = Op::ScreenClear;
  State.events.back().fileOps = State.fileOps;
}

void ScreenWrite(const char* text, size_t length) { ScreenEvent(text, length, 1); }

void ScreenWriteRepeat(char ch, uint32_t count) { ScreenEvent(&ch, 1, count); }

ArgumentRules CommandLineRules() { return Settings.rules; }

// The memory backend has one directory: "." leads to it, any other path
// nowhere.
IoResult EnterDirectory(const char* path) {
  return path[0] == '.' && path[1] == '\0' ? IoResult{kIoOk} : IoResult{kIoPathNotFound};
}

IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  (stream == StandardStream::Output ? State.standardOutput : State.standardError)
      .append(text, length);
  return kIoOk;
}

void StartPlatform() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnBreak;
  sigaction(SIGINT, &action, &SavedInt);
  action.sa_handler = OnTerminate;
  sigaction(SIGTERM, &action, &SavedTerm);
  HandlersInstalled = true;
}

namespace backend {

// An interrupt due at the screen write after the last one arrives here, in
// the exit sequence, where a real one could arrive too.
void ExamineBreakAtExit() {
  RaiseDueInterrupt(State.screenWrites + 1);
  ExamineBreak();
}

// The report stands for all that the run wrote to standard output.
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  if (report != nullptr) State.standardOutput.assign(report, reportLength);
  memory::Finish(End::Exit, exitCode);
}

}  // namespace backend

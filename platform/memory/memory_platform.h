// The memory backend's controls: what a test sets before a run and reads
// after it.
//
// The memory backend implements every function of platform.h for tests only.
// Its directory is a table of files held in memory, its screen an 80x25
// character grid that wraps and scrolls as the DOS text screen does. It
// counts file operations and screen writes, and a test can make it fail the
// Nth file operation with a given code (once, or from then on), stop the run
// dead right after the Nth file operation (a crash), or raise Ctrl-Break or
// SIGTERM before the Kth screen write.
//
// Another process may change the files between any two file operations of a
// run (OutsideChange): rewrite one in place, rename another file over it,
// remove it, link its name to the other file, or, as another user, plant a
// link in its place or an entry of another case spelling beside it. Files
// have identities, as inodes are, so that a file the run holds open stays
// the file it opened, and the looks of platform.h (CheckSameFile, SameFile,
// the erasure only of the file found) answer as the hosted system does.
//
// Beside the files as the system shows them it keeps the disk: what a power
// cut would leave. A write is volatile until its file is committed
// (CommitFile); an erasure is on the disk at once, as a journalling file
// system may commit it before the data written earlier. A power cut keeps
// any subset of the volatile writes, and of a write that crosses a sector
// boundary any of its sectors (a torn write): AfterPowerCut.
//
// A run ends in the exit sequence, which records the outcome and calls the
// end hook; the hook must not return (a forked child exits, an in-process
// driver jumps back out).
//
// The one header tests include. The backend's files, one per concern, share
// memory_internal.h, which lists them.
#ifndef QVUPGRADE_PLATFORM_MEMORY_MEMORY_PLATFORM_H
#define QVUPGRADE_PLATFORM_MEMORY_MEMORY_PLATFORM_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "../platform.h"

namespace memory {

using Bytes = std::vector<uint8_t>;

// One directory entry. A read-only file or a directory cannot be opened for
// reading and writing (5), nor for reading alone (5, the answer an open for
// writing gets), nor erased (5). Each file has a change time that moves
// with every write into it and every change of its names (a count here):
// the run's looks compare it, with the size.
struct File {
  std::string name;  // the spelling in the directory
  Bytes bytes;
  bool readOnly = false;
  bool directory = false;
  // Which file the entry leads to. Entries of the same nonzero identity are
  // one file under several names (a hard link, or a link the system
  // follows): they hold the same bytes, and a write through one shows in
  // all. 0: a file that no other entry leads to.
  uint32_t identity = 0;
  // Whose the entry is: 0 the user running the program (or root); any other
  // number another user, who made the name (a planted link) or can write the
  // file it leads to. The first open of a file does not trust a file of
  // another user's, whether the name or a link of the user's leads to it
  // (kIoNotTrusted), as the hosted program judges; nor a file with more than
  // one name (entries of its identity that are not links), whoever owns it.
  uint32_t owner = 0;
  // The entry is a symbolic link of its owner. A link of the user's leads to
  // the first entry of its identity, in the directory's order, that is not a
  // link; where there is none, to a file elsewhere that the link's own entry
  // stands for, on a way through the other links of its identity. One of
  // another user's is never followed, where the name leads to it or a link
  // of the user's leads through it: the first open does not trust it, a
  // reopen finds the file changed, and the name leads to no file.
  bool link = false;
};

inline bool operator==(const File& a, const File& b) {
  return a.name == b.name && a.bytes == b.bytes && a.readOnly == b.readOnly &&
         a.directory == b.directory && a.identity == b.identity && a.owner == b.owner &&
         a.link == b.link;
}
inline bool operator!=(const File& a, const File& b) { return !(a == b); }

// The directory, keyed by the name in lower case: names match without regard
// to case, as DOS names do. A second entry whose name differs from one there
// only in case (which a system that tells case apart can hold) is keyed by
// the lower-case name, a NUL and its own spelling.
using Directory = std::map<std::string, File>;

std::string Key(const std::string& name);
void Put(Directory& dir, const File& file);
// Adds `file` beside an entry whose name differs from its own only in case.
void PutBeside(Directory& dir, const File& file);

// The entry a name leads to, as the hosted system looks it up: the exact
// spelling first, otherwise the first entry, in byte order, that equals the
// name ignoring case. Null when none.
const File* Lookup(const Directory& dir, const std::string& name);

// The directory as a test writes it: identities 0 for a file with one name,
// 1, 2, ... for the files with several, in the order of their first entry;
// of names that differ only in case, the first in byte order keyed by the
// lower-case name.
Directory Normalized(const Directory& dir);

// The user that another user's entries belong to in the tests.
constexpr uint32_t kOtherUser = 65534;

// What another process does to the installation between two file
// operations of a run.
enum class Change : uint8_t {
  Rewrite,  // writes `bytes` over the file in place: the same file, other bytes, its
            // change time moved
  // The same within the clock's resolution: its times do not move, so that
  // only the bytes can tell, or the size where `bytes` is of another length.
  RewriteSameTimes,
  RenameOver,  // renames another file, of `bytes`, over the name
  Remove,      // removes the name
  LinkOther,   // makes the name another name of the file `other` names
  PlantLink,   // another user puts a link to a file of `bytes` in the name's place
  PlantCase,   // another user adds an entry of `bytes` spelt `name`, beside the one
               // whose name differs from it only in case
};

const char* ChangeName(Change change);

struct OutsideChange {
  uint32_t before = 0;  // lands right before file operation number `before` (1-based)
  Change kind = Change::Rewrite;
  std::string name;   // the name changed
  std::string other;  // LinkOther: the name of the file it comes to lead to
  Bytes bytes;
};

// The directory after `change`, as the system shows it; a new file gets the
// identity `fresh` (a number no file of `dir` has). A rewrite or a link of
// a name that is not there creates it, as a copy or a link would; removing
// or linking to a name that is not there changes nothing.
void Apply(Directory& dir, const OutsideChange& change, uint32_t fresh);

// The same on a directory as a test writes it: the result normalized.
Directory Changed(const Directory& dir, const OutsideChange& change);

// A write that has reached the system but not the disk: the part of one
// write that falls into one sector.
constexpr uint64_t kSectorSize = 512;
struct VolatileWrite {
  std::string key;  // the file's directory key
  uint64_t offset = 0;
  Bytes bytes;
  uint32_t write = 0;  // which write it is part of: the sectors of one write share it
};

inline bool operator==(const VolatileWrite& a, const VolatileWrite& b) {
  return a.key == b.key && a.offset == b.offset && a.bytes == b.bytes && a.write == b.write;
}

// The disk: every file as it was last made durable (or as it stood when the
// disk was set up), and the volatile writes since, in the order made.
struct Disk {
  Directory files;
  std::vector<VolatileWrite> pending;
};

// Puts `written` on the disk `onDisk` as volatile writes: each file of
// `written` whose bytes differ from the disk's is written over from offset
// 0 and not yet committed (a file copied into place without a sync). A file
// the disk lacks is there, empty: its creation is durable, its data is not.
Disk WrittenOver(const Directory& onDisk, const Directory& written);

// The files after a power cut that keeps the volatile writes whose bit is
// set in `kept` (bit i: disk.pending[i]; the first 64 only) and loses the
// others. A kept sector past the end of the file on the disk grows it,
// zeros in any gap.
Directory AfterPowerCut(const Disk& disk, uint64_t kept);

enum class Op : uint8_t {
  Open,
  ReadRecords,
  WriteRecords,
  ReadChunk,
  Seek,
  AtEnd,
  Close,
  Erase,
  Commit,
  CheckSame,
  // Screen events: not file operations, recorded for the order of events.
  ScreenClear,
  ScreenWrite,
};

const char* OpName(Op op);

// One event of a run, in the order it happened.
struct Event {
  Op op = Op::Open;
  std::string file;         // the file variable's name (file operations)
  int32_t handle = -1;      // which open of the run the file variable holds
  uint16_t recordSize = 0;  // Open: the record size asked for
  uint64_t position = 0;    // byte position before the operation
  uint32_t count = 0;       // records asked for / bytes delivered by ReadChunk
  IoResult result = 0;      // what the operation returned
  bool injected = false;    // the result is an injected fault
  std::string text;         // ScreenWrite: the characters written
  uint32_t fileOps = 0;     // file operations so far, this one included
  uint32_t identity = 0;    // the file it acted on: the one found, read or written
  uint32_t named = 0;       // the file the file variable's name led to then (0: none)
  Bytes data;               // ReadRecords: the bytes read; WriteRecords: the file before;
                            // EraseFile: the file erased
};

enum class Interrupt : uint8_t { None, Break, Terminate };

struct Config {
  // Bytes ReadChunk delivers at most; 1 makes the scan byte by byte.
  uint32_t chunkSize = 4096;

  // Fail file operation number failAt (1-based; 0: never) with failCode,
  // and every later one too when failFromThenOn.
  uint32_t failAt = 0;
  IoResult failCode = 0;
  bool failFromThenOn = false;

  // End the run dead right after file operation number crashAfter has
  // taken effect (0: never).
  uint32_t crashAfter = 0;

  // Raise the interrupt just before screen write number interruptAt
  // (1-based), or in the exit sequence when the run ends after
  // interruptAt - 1 writes.
  Interrupt interrupt = Interrupt::None;
  uint32_t interruptAt = 0;

  // What the screen shows before the run: rendered without being recorded.
  std::string screenBefore;

  // The disk before the run; without it, every file given is on the disk.
  bool diskGiven = false;
  Disk disk;

  // What other processes do to the files during the run, in the order
  // given; several may land before one operation.
  std::vector<OutsideChange> changes;

  // A run that makes more file operations than this is stopped as hung.
  uint32_t opLimit = 1u << 22;
};

enum class End : uint8_t { NotEnded, Exit, Crash, Hung };

struct Outcome {
  End end = End::NotEnded;
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;            // what WriteStandardStream sent there
  std::string screenStream;             // every character written; '\f' for a clearing
  std::vector<std::string> screenRows;  // the 25 rows of 80 characters at the end
  Directory files;                      // normalized
  Disk disk;  // what a power cut at the end of the run would find (normalized)
  std::vector<Event> events;
  uint32_t fileOps = 0;
  uint32_t screenWrites = 0;
  bool faultMet = false;     // an injected fault was returned
  uint32_t changesMade = 0;  // outside changes that landed
};

// Sets up the directory and the controls for the next run and clears the
// outcome. Call before StartPlatform().
void Reset(const Directory& files, const Config& config);

// The outcome so far; complete once the end hook is called.
const Outcome& Result();

// The directory as it stands now, during a run (identities as the run
// numbers them).
const Directory& CurrentFiles();

// The disk as it stands now, during a run.
const Disk& CurrentDisk();

// Called when the run has ended (exit, crash or hang); must not return.
using EndHook = void (*)();
void SetEndHook(EndHook hook);

// The 80x25 text screen: characters wrap at the right edge at once, a line
// feed below the last row scrolls the screen up, a carriage return goes to
// the start of the row.
struct Screen {
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  char cells[kRows][kColumns];
  int row = 0;
  int column = 0;
  void Clear();
  void Put(char ch);
  void Put(const std::string& text);
  std::vector<std::string> Rows() const;
};

}  // namespace memory

#endif  // QVUPGRADE_PLATFORM_MEMORY_MEMORY_PLATFORM_H

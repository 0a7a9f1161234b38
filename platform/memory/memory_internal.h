// What the files of the memory backend share and nothing else includes: the
// state of the run under way and the ways into each concern that the others
// call. Each file says at its top what it owns and what it may call:
//   memory_directory.cpp  the directory model (names, lookup, normalizing)
//   memory_changes.cpp    outside changes, on a directory and on the run
//   memory_disk.cpp       the disk and power cuts
//   memory_screen.cpp     the screen grid and platform.h's screen writes
//   memory_run.cpp        run recording and faults, Ctrl-Break and SIGTERM,
//                         the exit sequence; owns TheRun
//   memory_files.cpp      platform.h's file operations
// For tests only: hosted C++ with the standard library, single-threaded,
// one run per Reset().
#ifndef QVUPGRADE_PLATFORM_MEMORY_MEMORY_INTERNAL_H
#define QVUPGRADE_PLATFORM_MEMORY_MEMORY_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memory_platform.h"

namespace memory {

// --- The directory model ----------------------------------------------------

// Calls `fn` on each entry whose name equals `name` ignoring case: the
// lower-case name itself and those behind it that continue with a NUL, next
// to each other in the map's order.
template <typename Dir, typename Fn>
void ForEachMatch(Dir& dir, const std::string& name, Fn fn) {
  const std::string key = Key(name);
  for (auto it = dir.lower_bound(key); it != dir.end(); ++it) {
    if (it->first != key && it->first.compare(0, key.size() + 1, key + '\0') != 0) break;
    fn(*it);
  }
}

// The key of the entry `name` leads to, as Lookup() finds it; "" when none.
std::string KeyOf(const Directory& dir, const std::string& name);

// --- The disk ---------------------------------------------------------------

// Adds a write of `length` bytes of `data` at `offset` into the file of
// directory key `key` to the disk's volatile writes, one for each sector it
// touches; `write` numbers the write they are part of.
void AddVolatile(Disk& disk, const std::string& key, uint64_t offset, const uint8_t* data,
                 uint64_t length, uint32_t write);

// Drops the volatile writes to the file of `key`: it has been made durable,
// erased, or changed by another process that made its change durable.
void DropVolatile(Disk& disk, const std::string& key);

// --- The run under way ------------------------------------------------------

// An open of the run, indexed by FileVar::Handle.
struct OpenFileState {
  uint32_t identity = 0;  // the file it opened
  uint64_t position = 0;
  bool isOpen = true;
};

// Set up by Reset() in memory_run.cpp, its owner; changed by the file
// operations (files, orphans, disk, opens, chunk), by the outside changes
// (files, orphans, disk, nextIdentity) and by the recording (outcome).
// Globals, not locals, so that the end hook may jump out of any operation.
struct RunState {
  Directory files;  // as the system shows them
  // The files the run holds open that have no name any more (renamed over
  // or removed meanwhile), by identity: an open file stays the file it
  // opened.
  std::map<uint32_t, File> orphans;
  uint32_t nextIdentity = 1;  // the identity the next new file gets
  // The change time of each file, by identity: a count that every write
  // into it and every outside change of it moves on (0 until the first).
  std::map<uint32_t, uint64_t> changeTimes;
  Disk disk;
  uint32_t writesMade = 0;  // numbers the writes of the run for their volatile parts
  std::vector<OpenFileState> opens;
  std::unique_ptr<uint8_t[]> chunk;  // exactly the bytes of the last chunk
  Config settings;
  Outcome outcome;
};

extern RunState TheRun;

// --- Run recording and faults -----------------------------------------------

// Starts a file operation on `file`: lands the outside changes due before
// it, records it as the current event, counts it and says whether it is to
// fail with the injected code. May end the run (a hang).
bool Begin(Op op, const FileVar& file);

// The event of the operation under way.
Event& Current();

// Ends a file operation: records its result, and stops the run dead when
// this is the operation a crash follows. Returns `result`.
IoResult Done(IoResult result, bool injected);

// Raises the interrupt the test asked for before screen write number
// `writeNumber`, if that is the one.
void RaiseDueInterrupt(uint32_t writeNumber);

// Acts on a break or a termination request noted since the last look, as
// the screen layer does at the end of every write and in the exit sequence:
// "^C" and a line end for a break, then the end of the run with 255.
void ExamineBreak();

// Records the outcome and hands over to the end hook; never returns.
[[noreturn]] void Finish(End end, int exitCode);

// --- Outside changes --------------------------------------------------------

// Lands on the run the outside changes due right before file operation
// number `number`.
void ApplyDueChanges(uint32_t number);

// --- The screen -------------------------------------------------------------

// Clears the run's screen and shows `before` on it, unrecorded.
void ResetScreen(const std::string& before);

// Shows `length` characters on the run's screen and records them.
void ShowOnScreen(const char* text, size_t length);

// The screen's 25 rows now.
std::vector<std::string> ScreenRows();

// --- The file operations ----------------------------------------------------

// The open a file variable stands for; null when it is not open (or holds a
// handle this run never gave out).
OpenFileState* Opened(const FileVar& file);

// What a look at the file of `identity` finds: which file, its size and its
// change time (as both of the times the interface keeps).
FileIdentity LookAtFile(uint32_t identity);

// The entry a name leads to in the run's directory; TheRun.files.end() when
// none. (An iterator, not a key: the operations keep no local that needs
// destroying.)
Directory::iterator EntryOf(const char* name);

}  // namespace memory

#endif  // QVUPGRADE_PLATFORM_MEMORY_MEMORY_INTERNAL_H

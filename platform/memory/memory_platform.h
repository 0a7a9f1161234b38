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
// reading and writing (5), nor erased (5).
struct File {
  std::string name;  // the spelling in the directory
  Bytes bytes;
  bool readOnly = false;
  bool directory = false;
};

inline bool operator==(const File& a, const File& b) {
  return a.name == b.name && a.bytes == b.bytes && a.readOnly == b.readOnly &&
         a.directory == b.directory;
}
inline bool operator!=(const File& a, const File& b) { return !(a == b); }

// The directory, keyed by the name in lower case: names match without regard
// to case, as DOS names do.
using Directory = std::map<std::string, File>;

std::string Key(const std::string& name);
void Put(Directory& dir, const File& file);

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

  // A run that makes more file operations than this is stopped as hung.
  uint32_t opLimit = 1u << 22;

  // The arguments the program reads: those of the hosted build unless a
  // test says otherwise.
  ArgumentRules rules = {true, false, true};
};

enum class End : uint8_t { NotEnded, Exit, Crash, Hung };

struct Outcome {
  End end = End::NotEnded;
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;            // what WriteStandardStream sent there
  std::string screenStream;             // every character written; '\f' for a clearing
  std::vector<std::string> screenRows;  // the 25 rows of 80 characters at the end
  Directory files;
  Disk disk;  // what a power cut at the end of the run would find
  std::vector<Event> events;
  uint32_t fileOps = 0;
  uint32_t screenWrites = 0;
  bool faultMet = false;  // an injected fault was returned
};

// Sets up the directory and the controls for the next run and clears the
// outcome. Call before StartPlatform().
void Reset(const Directory& files, const Config& config);

// The outcome so far; complete once the end hook is called.
const Outcome& Result();

// The directory as it stands now, during a run.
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

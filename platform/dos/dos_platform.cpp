// The DOS backend: real mode, DOS 3.0 or later, a 386 or later, no C
// library; a .COM program, CS = DS = ES = SS (entry.S, com.ld).
//
// Files are DOS handles (INT 21h 3Dh, 3Fh, 40h, 42h, 3Eh, 41h); their codes
// are passed on as DOS gives them, 100, 101 and 103 added here, critical
// errors turned into 150 + n (dos_errors.h). The screen is the PC text
// screen: the video services (INT 10h) for the mode, the cursor, clearing
// and scrolling, video memory (REP STOSW through ES) for the characters.
// The run-time error report goes to standard output a character at a time
// (INT 21h 06h, which does not look for Ctrl-C).
// Ctrl-Break (INT 1Bh), DOS's Ctrl-C (INT 23h) and critical errors (INT 24h)
// are answered by the handlers in entry.S, installed at start-up and put
// back in the exit sequence: DOS itself restores 23h and 24h at the end of a
// process, but not 1Bh, which would be left pointing into freed memory.
#include <stddef.h>
#include <stdint.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "dos_calls.h"
#include "dos_errors.h"

extern "C" {
// Set by the handlers in entry.S.
extern volatile uint8_t BreakFlag;
extern volatile uint8_t TerminateFlag;
extern volatile uint8_t CriticalPending;
extern volatile uint8_t CriticalNumber;
void BreakHandler();
void TerminateHandler();
void CriticalHandler();
}

namespace {

using dos::Dos;
using dos::Near;
using dos::Regs;
using dos::Video;

// A DOS file service. Carry gives the failure's I/O result: DOS's code, or
// 150 + n when the INT 24h handler answered a critical error during the call.
IoResult FileCall(Regs& r, DosCall call = DosCall::Other) {
  CriticalPending = 0;
  const bool failed = Dos(r);
  const bool critical = CriticalPending != 0;
  CriticalPending = 0;
  if (!failed) return kIoOk;
  return DosFailureResult(r.ax, critical, CriticalNumber, call);
}

uint16_t Handle(const FileVar& file) { return static_cast<uint16_t>(file.Handle); }

// Moves `total` bytes through INT 21h 3Fh or 40h in pieces that fit CX. A
// piece that moves fewer bytes than asked ends the transfer with
// `shortResult`; a transfer of nothing calls no service, since a write of 0
// bytes would cut the file at the position.
IoResult Transfer(FileVar& file, uint8_t function, uint8_t* buffer, uint32_t total,
                  IoResult shortResult) {
  if (!file.IsOpen) return kIoFileNotOpen;
  while (total > 0) {
    const uint16_t piece = static_cast<uint16_t>(total < 0x8000 ? total : 0x8000);
    Regs r = {static_cast<uint16_t>(function << 8), Handle(file), piece, Near(buffer)};
    const IoResult result = FileCall(r);
    if (result != kIoOk) return result;
    if (r.ax < piece) return shortResult;
    buffer += piece;
    total -= piece;
  }
  return kIoOk;
}

// INT 21h 42h: moves the position (AL = 0 from the start, 1 from here, 2
// from the end) and gives the new one.
IoResult Seek(const FileVar& file, uint8_t from, uint32_t offset, uint32_t* position) {
  Regs r = {static_cast<uint16_t>(0x4200 | from), Handle(file), static_cast<uint16_t>(offset >> 16),
            static_cast<uint16_t>(offset)};
  const IoResult result = FileCall(r);
  if (result == kIoOk && position != nullptr) *position = static_cast<uint32_t>(r.dx) << 16 | r.ax;
  return result;
}

// The scan's read buffer. Each read costs DOS a fixed amount on top of the
// bytes it moves, so the buffer is large; it must leave room for the rest
// of the program and its stack in one 64 KiB segment. Every read fills it
// before the scan looks at it, so the entry code need not clear it (which
// would cost a step per byte at every start).
constexpr uint16_t kChunkSize = 16384;
__attribute__((section(".noinit"))) uint8_t ChunkBuffer[kChunkSize];

// --- Interrupt vectors --------------------------------------------------

struct Vector {
  uint16_t Offset, Segment;
};
Vector Saved1B, Saved23, Saved24;
bool HandlersInstalled;

uint16_t CodeSegment() {
  uint16_t cs = 0;
  asm volatile("mov %%cs, %0" : "=r"(cs));
  return cs;
}

Vector GetVector(uint8_t number) {
  uint16_t bx = 0;
  uint16_t es = 0;
  uint16_t ax = static_cast<uint16_t>(0x3500 | number);
  asm volatile("push %%es\n\tint $0x21\n\tmov %%es, %1\n\tpop %%es"
               : "+a"(ax), "=r"(es), "=b"(bx)
               :
               : "memory");
  return Vector{bx, es};
}

void SetVector(uint8_t number, Vector v) {
  uint16_t ax = static_cast<uint16_t>(0x2500 | number);
  asm volatile("push %%ds\n\tmov %2, %%ds\n\tint $0x21\n\tpop %%ds"
               : "+a"(ax)
               : "d"(v.Offset), "r"(v.Segment)
               : "memory");
}

void Install(uint8_t number, void (*handler)(), Vector& saved) {
  saved = GetVector(number);
  SetVector(number, Vector{Near(reinterpret_cast<const void*>(handler)), CodeSegment()});
}

void RestoreHandlers() {
  if (!HandlersInstalled) return;
  SetVector(0x1B, Saved1B);
  SetVector(0x23, Saved23);
  SetVector(0x24, Saved24);
  HandlersInstalled = false;
}

// --- The text screen ----------------------------------------------------

struct TextScreen {
  uint16_t Segment;    // of video memory: B000h in mode 7, B800h otherwise
  uint16_t PageStart;  // offset of the active page in video memory
  uint8_t Page;
  uint8_t Columns, Rows;
  uint8_t Row, Column;  // the cursor
  uint8_t Attribute;    // the one under the cursor at start, blink bit cleared
};
TextScreen Screen;

void LoadFs(uint16_t segment) { asm volatile("mov %0, %%fs" : : "r"(segment) : "memory"); }

// The BIOS data area at 0040h: the page offset (4Eh) and the last row's
// number (84h, kept by EGA and later BIOSes, 0 on older ones).
uint16_t BiosWord(uint16_t offset) {
  LoadFs(0x40);
  uint16_t value = 0;
  asm volatile("movw %%fs:(%1), %0" : "=r"(value) : "b"(offset) : "memory");
  return value;
}

// Puts `count` copies of `ch` from the cursor on along its row, which has
// room for them, leaving the cursor where it was. REP STOSW stores a cell a
// step; ES is loaded with the video segment afresh for every call, since a
// resident program may have changed the segment registers meanwhile, and is
// put back afterwards.
void PutCells(uint8_t ch, uint8_t count) {
  uint16_t offset =
      static_cast<uint16_t>(Screen.PageStart + (Screen.Row * Screen.Columns + Screen.Column) * 2);
  uint16_t cells = count;
  const uint16_t cell = static_cast<uint16_t>(Screen.Attribute << 8 | ch);
  asm volatile("push %%es\n\tmov %3, %%es\n\trep stosw\n\tpop %%es"
               : "+D"(offset), "+c"(cells)
               : "a"(cell), "r"(Screen.Segment)
               : "memory");
}

uint16_t LowerRightCorner() {
  return static_cast<uint16_t>((Screen.Rows - 1) << 8 | (Screen.Columns - 1));
}

// INT 10h 06h over the whole window: AL lines up, 0 for all of them.
void ScrollWindow(uint8_t lines) {
  Regs r = {static_cast<uint16_t>(0x0600 | lines), static_cast<uint16_t>(Screen.Attribute << 8), 0,
            LowerRightCorner()};
  Video(r);
}

void PlaceCursor() {
  Regs r = {0x0200, static_cast<uint16_t>(Screen.Page << 8), 0,
            static_cast<uint16_t>(Screen.Row << 8 | Screen.Column)};
  Video(r);
}

void NextLine() {
  if (Screen.Row + 1 < Screen.Rows) {
    ++Screen.Row;
  } else {
    ScrollWindow(1);
  }
}

// Writes `count` copies of `ch` at the cursor and moves it on: a carriage
// return to the start of the row, a line feed down a row; other characters
// a row at a time, wrapping at the right edge.
void PutRun(char ch, uint32_t count) {
  if (ch == '\r') {
    Screen.Column = 0;
  } else if (ch == '\n') {
    for (uint32_t i = 0; i < count; ++i) NextLine();
  } else {
    while (count > 0) {
      const uint8_t room = static_cast<uint8_t>(Screen.Columns - Screen.Column);
      const uint8_t n = count < room ? static_cast<uint8_t>(count) : room;
      PutCells(static_cast<uint8_t>(ch), n);
      count -= n;
      Screen.Column = static_cast<uint8_t>(Screen.Column + n);
      if (Screen.Column == Screen.Columns) {
        Screen.Column = 0;
        NextLine();
      }
    }
  }
}

void PutText(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) PutRun(text[i], 1);
  PlaceCursor();
}

bool IsTextMode(uint8_t mode) { return mode <= 3 || mode == 7; }

void StartScreen() {
  Regs r = {0x0F00, 0, 0, 0};
  Video(r);
  if (!IsTextMode(static_cast<uint8_t>(r.ax))) {
    Regs set = {0x0003, 0, 0, 0};  // 80x25 colour text; blanks the screen
    Video(set);
    r = Regs{0x0F00, 0, 0, 0};
    Video(r);
  }
  const uint8_t mode = static_cast<uint8_t>(r.ax);
  Screen.Columns = static_cast<uint8_t>(r.ax >> 8);
  if (Screen.Columns == 0) Screen.Columns = 80;
  Screen.Page = static_cast<uint8_t>(r.bx >> 8);
  Screen.PageStart = BiosWord(0x4E);
  const uint8_t lastRow = static_cast<uint8_t>(BiosWord(0x84));
  Screen.Rows = lastRow != 0 ? static_cast<uint8_t>(lastRow + 1) : 25;
  Screen.Segment = mode == 7 ? 0xB000 : 0xB800;

  Regs cursor = {0x0300, static_cast<uint16_t>(Screen.Page << 8), 0, 0};
  Video(cursor);
  Screen.Row = static_cast<uint8_t>(cursor.dx >> 8);
  Screen.Column = static_cast<uint8_t>(cursor.dx);
  if (Screen.Row >= Screen.Rows) Screen.Row = static_cast<uint8_t>(Screen.Rows - 1);
  if (Screen.Column >= Screen.Columns) Screen.Column = static_cast<uint8_t>(Screen.Columns - 1);

  Regs under = {0x0800, static_cast<uint16_t>(Screen.Page << 8), 0, 0};
  Video(under);
  Screen.Attribute = static_cast<uint8_t>((under.ax >> 8) & 0x7F);
}

// INT 16h: reads keystrokes while the BIOS reports one waiting.
void DiscardKeystrokes() {
  for (;;) {
    uint16_t ax = 0x0100;
    bool empty = false;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(empty) : : "memory");
    if (empty) return;
    ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "memory");
  }
}

// --- The standard handles -----------------------------------------------

// A parent may hand over standard input, output or error closed: its entry
// in the handle table free. DOS's open takes the lowest free entry, so
// qv.exe could then become handle 1, and the report, which DOS's character
// output writes to handle 1, would land in it. Each of handles 0 to 2 that
// is not open (IOCTL answers "invalid handle") is taken by opening NUL, for
// reading as 0, for writing as 1 and 2; NUL swallows what is written to it.
// Should DOS hand back another number, the handle is duplicated onto the
// free one (INT 21h 46h). Should NUL not open (DOS's file table is full),
// the run goes on: the program's own opens then meet the same full table.
void TakeStandardHandles() {
  constexpr uint16_t kInvalidHandle = 6;
  static const char kNul[] = "NUL";
  for (uint16_t handle = 0; handle <= 2; ++handle) {
    Regs info = {0x4400, handle, 0, 0};
    if (!Dos(info) || info.ax != kInvalidHandle) continue;
    Regs open = {static_cast<uint16_t>(handle == 0 ? 0x3D00 : 0x3D01), 0, 0, Near(kNul)};
    if (Dos(open) || open.ax == handle) continue;
    Regs force = {0x4600, open.ax, handle, 0};
    Dos(force);
    Regs close = {0x3E00, open.ax, 0, 0};
    Dos(close);
  }
}

// --- The exit sequence --------------------------------------------------

// Acts on a break noted since the last look: waiting keystrokes go, "^C"
// and a line end are written at the cursor and the run ends with 255. DOS's
// own Ctrl-C ends it with 255 too, without "^C": DOS has echoed it already.
void ExamineBreak() {
  if (BreakFlag != 0) {
    BreakFlag = 0;
    DiscardKeystrokes();
    PutText(kBreakEcho, kBreakEchoLength);
    backend::Finish(kExitBreak, nullptr, 0);
  }
  if (TerminateFlag != 0) backend::Finish(kExitBreak, nullptr, 0);
}

}  // namespace

IoResult OpenFile(FileVar& file, uint16_t recordSize) {
  // AL = 02h: read and write access, compatibility sharing mode.
  Regs r = {0x3D02, 0, 0, Near(file.Name)};
  const IoResult result = FileCall(r);
  if (result != kIoOk) return result;
  const uint16_t handle = r.ax;
  // A device of that name (NUL, CON, a printer) is no file to read or write.
  Regs info = {0x4400, handle, 0, 0};
  if (FileCall(info) == kIoOk && (info.dx & 0x80) != 0) {
    Regs close = {0x3E00, handle, 0, 0};
    Dos(close);
    return kIoAccessDenied;
  }
  file.Handle = handle;
  file.RecordSize = recordSize;
  file.IsOpen = true;
  return kIoOk;
}

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  return Transfer(file, 0x3F, static_cast<uint8_t*>(buffer),
                  static_cast<uint32_t>(count) * file.RecordSize, kIoReadShort);
}

IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  // DOS only reads the buffer of a write.
  return Transfer(file, 0x40, static_cast<uint8_t*>(const_cast<void*>(buffer)),
                  static_cast<uint32_t>(count) * file.RecordSize, kIoWriteShort);
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  if (!file.IsOpen) return kIoFileNotOpen;
  Regs r = {0x3F00, Handle(file), kChunkSize, Near(ChunkBuffer)};
  const IoResult result = FileCall(r);
  if (result != kIoOk) return result;
  if (r.ax == 0) return kIoReadShort;
  *data = ChunkBuffer;
  *length = r.ax;
  return kIoOk;
}

uint32_t FindBytePair(const uint8_t* data, uint32_t length, uint8_t ch) {
  // REPNE SCASW compares a word at a time: the pairs at even distances, at
  // about the cost per word that a byte search has per byte. Everything in
  // the segment lies below 64 KiB, so the count of words fits CX.
  uint16_t words = static_cast<uint16_t>(length / 2);
  if (words == 0) return length;
  uint16_t at = Near(data);
  bool found = false;
  asm volatile("repne scasw"
               : "+D"(at), "+c"(words), "=@ccz"(found)
               : "a"(static_cast<uint16_t>(ch * 0x0101u))
               : "memory");
  // DI stands one word past the pair that stopped the search.
  if (!found) return length;
  return static_cast<uint16_t>(at - 2 - Near(data));
}

IoResult SeekFile(FileVar& file, uint32_t position) {
  if (!file.IsOpen) return kIoFileNotOpen;
  return Seek(file, 0, position * file.RecordSize, nullptr);
}

IoResult FileAtEnd(FileVar& file, bool* atEnd) {
  if (!file.IsOpen) return kIoFileNotOpen;
  uint32_t position = 0;
  uint32_t size = 0;
  IoResult result = Seek(file, 1, 0, &position);
  if (result == kIoOk) result = Seek(file, 2, 0, &size);
  if (result == kIoOk) result = Seek(file, 0, position, nullptr);
  if (result == kIoOk) *atEnd = position >= size;
  return result;
}

// INT 21h 68h (DOS 3.3 and later) writes the file's buffers and directory
// entry to the disk; what an older DOS answers, dos_errors.h says.
IoResult CommitFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  Regs r = {0x6800, Handle(file), 0, 0};
  return FileCall(r, DosCall::Commit);
}

IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  Regs r = {0x3E00, Handle(file), 0, 0};
  return FileCall(r);
}

IoResult EraseFile(FileVar& file) {
  Regs r = {0x4100, 0, 0, Near(file.Name)};
  return FileCall(r);
}

// A single-tasking DOS runs nothing else while the run lasts: no other
// process can rename, replace or rewrite a file under it, and DOS has no
// links, so that two names never lead to one file. No file variable finds a
// file here (Found stays unknown), and every one is still the file the run
// examined: CheckSameFile answers 0 without a look.
IoResult CheckSameFile(FileVar& /*file*/) { return kIoOk; }

void ScreenClear() {
  ScrollWindow(0);
  Screen.Row = 0;
  Screen.Column = 0;
  PlaceCursor();
}

void ScreenWrite(const char* text, size_t length) {
  PutText(text, length);
  ExamineBreak();
}

void ScreenWriteRepeat(char ch, uint32_t count) {
  PutRun(ch, count);
  PlaceCursor();
  ExamineBreak();
}

// Through the handle services (INT 21h 40h), so that a redirection takes the
// text along; each '\n' goes out as CR LF.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const uint16_t handle = stream == StandardStream::Output ? 1 : 2;
  char piece[128];
  while (length > 0) {
    size_t n = 0;
    while (length > 0 && n + 2 <= sizeof piece) {
      if (*text == '\n') piece[n++] = '\r';
      piece[n++] = *text++;
      --length;
    }
    Regs r = {0x4000, handle, static_cast<uint16_t>(n), Near(piece)};
    if (const IoResult result = FileCall(r)) return result;
    if (r.ax != n) return kIoWriteShort;
  }
  return kIoOk;
}

void StartPlatform() {
  Install(0x23, TerminateHandler, Saved23);
  Install(0x24, CriticalHandler, Saved24);
  TakeStandardHandles();
  StartScreen();
  // Ctrl-Break is watched from here on.
  Install(0x1B, BreakHandler, Saved1B);
  HandlersInstalled = true;
}

namespace backend {

void ExamineBreakAtExit() { ExamineBreak(); }

// The vectors go back first, then the report goes out a character at a
// time through DOS's direct console output (INT 21h 06h), which, unlike 02h,
// does not look for a Ctrl-C waiting: the parent's Ctrl-C handler, back in
// place by then, cannot end the program in the middle of its report. (No
// character of the report is FFh, which would ask 06h for input.) Then the
// process ends (INT 21h 4Ch).
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  RestoreHandlers();
  for (size_t i = 0; i < reportLength; ++i) {
    Regs r = {0x0600, 0, 0, static_cast<uint8_t>(report[i])};
    Dos(r);
  }
  Regs r = {static_cast<uint16_t>(0x4C00 | exitCode), 0, 0, 0};
  Dos(r);
  __builtin_unreachable();
}

}  // namespace backend

// QVDRIVER.COM: runs one case of the case table inside DOS.
//
//   QVDRIVER mode attr row col ticks fn nth number close dumpfile program [args]
//
// Prepares the screen (video mode `mode`, hex; in a text mode every cell of
// row r holds 'A' + r % 26 in attribute `attr`, hex; the cursor at row, col),
// puts two keystrokes into the keyboard buffer, EXECs `program` with the
// command tail `args` (what follows the program's name) and writes what the run left to `dumpfile`:
// the exit code and its kind (INT 21h 4Dh), the video mode, the cursor, whether INT 1Bh points
// where it did before the run (at a handler of the driver's own) and whether
// INT 1Bh, 23h and 24h did so at the program's exit call, how many
// keystrokes are still waiting, and the 80x25 characters and attributes of
// video memory. With `ticks` above 0 it hooks the timer tick and issues
// INT 1Bh that many ticks after the program has installed its own INT 1Bh
// handler: a Ctrl-Break without a keyboard. With `fn` (hex) above 0 it hooks
// INT 21h and makes call `nth` of function `fn` a critical error `number`
// (Int21Hook in driver_entry.S); the dump then holds the INT 24h handler's
// answer. The number 255 stands for a Ctrl-Break (INT 1Bh) just before that
// call instead, 254 for DOS's Ctrl-C (INT 23h), 253 for "invalid function"
// as the answer to every call of `fn`, 252 for "access denied" as the
// answer to call `nth`, 251 for a Ctrl-C typed then, which DOS issues as
// INT 23h at the next call that looks for one, and 128 + n for the critical
// error n where DOS does not allow "fail". While the program runs, INT 23h
// is a handler of the driver's, the parent's, which notes that it ran. The dump ends with the log
// of the program's file calls (INT 21h 3Dh to 42h and 68h) and DOS's answers. `close` (hex) closes
// standard handles before the EXEC, so that the program inherits them closed: bit 0 handle 1, bit 1
// handle 2.
//
// Writes nothing to standard output: that is the program's, redirected by
// the batch file that runs the cases.
#include <stddef.h>
#include <stdint.h>

#include "../../../platform/dos/dos_calls.h"

extern "C" {
// entry.S
extern volatile uint16_t ExecError;
extern volatile uint16_t TicksLeft;
extern volatile uint8_t BreakFired;
extern volatile uint16_t Orig1B[2];
extern volatile uint16_t OldTick[2];
void DoExec();
void TickHandler();
void DriverBreak();
void Int21Hook();
extern volatile uint8_t FailFunction;
extern volatile uint8_t FailNumber;
extern volatile uint8_t CriticalAnswer;
extern volatile uint16_t FailCountdown;
extern volatile uint16_t OldInt21[2];
extern volatile uint8_t ExitSeen;
extern volatile uint16_t CallCount;
extern volatile uint8_t CallLog[8 * 64];
extern volatile uint16_t AtExit1B[2];
extern volatile uint16_t AtExit23[2];
extern volatile uint16_t AtExit24[2];
extern volatile uint8_t ParentCtrlC;
void ParentBreak();

// Read by DoExec.
char ExecPath[80];
struct {
  uint16_t Environment;  // 0: a copy of ours
  uint16_t TailOffset, TailSegment;
  uint16_t Fcb1Offset, Fcb1Segment;
  uint16_t Fcb2Offset, Fcb2Segment;
} ExecBlock;
}

namespace {

using dos::Dos;
using dos::Near;
using dos::Regs;
using dos::Video;

constexpr int kColumns = 80;
constexpr int kRows = 25;

uint16_t CodeSegment() {
  uint16_t cs = 0;
  asm volatile("mov %%cs, %0" : "=r"(cs));
  return cs;
}

uint16_t FarPeek(uint16_t segment, uint16_t offset) {
  uint16_t value = 0;
  asm volatile("mov %1, %%fs\n\tmovw %%fs:(%2), %0"
               : "=r"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

void FarPoke(uint16_t segment, uint16_t offset, uint16_t value) {
  asm volatile("mov %0, %%fs\n\tmovw %1, %%fs:(%2)"
               :
               : "r"(segment), "r"(value), "b"(offset)
               : "memory");
}

void GetVector(uint8_t number, uint16_t* offset, uint16_t* segment) {
  uint16_t ax = static_cast<uint16_t>(0x3500 | number);
  uint16_t bx = 0;
  uint16_t es = 0;
  asm volatile("push %%es\n\tint $0x21\n\tmov %%es, %1\n\tpop %%es"
               : "+a"(ax), "=r"(es), "=b"(bx)
               :
               : "memory");
  *offset = bx;
  *segment = es;
}

void SetVector(uint8_t number, uint16_t offset, uint16_t segment) {
  uint16_t ax = static_cast<uint16_t>(0x2500 | number);
  asm volatile("push %%ds\n\tmov %2, %%ds\n\tint $0x21\n\tpop %%ds"
               : "+a"(ax)
               : "d"(offset), "r"(segment)
               : "memory");
}

// The command tail: words separated by blanks.
struct Args {
  const char* at;
  const char* end;
  void SkipBlanks() {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
  }
  unsigned Number(unsigned base) {
    SkipBlanks();
    unsigned value = 0;
    while (at < end && *at != ' ') {
      const char ch = *at++;
      unsigned digit = 0;
      if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
      if (ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
      if (ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
      value = value * base + digit;
    }
    return value;
  }
  void Word(char* out, size_t room) {
    SkipBlanks();
    size_t n = 0;
    while (at < end && *at != ' ' && n + 1 < room) out[n++] = *at++;
    out[n] = '\0';
  }
};

bool IsTextMode(unsigned mode) { return mode <= 3 || mode == 7; }

void PrepareScreen(unsigned mode, unsigned attr, unsigned row, unsigned col) {
  Regs set = {static_cast<uint16_t>(mode & 0xFF), 0, 0, 0};
  Video(set);
  if (IsTextMode(mode)) {
    const uint16_t segment = mode == 7 ? 0xB000 : 0xB800;
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        FarPoke(segment, static_cast<uint16_t>((r * kColumns + c) * 2),
                static_cast<uint16_t>(attr << 8 | ('A' + r % 26)));
      }
    }
  }
  Regs cursor = {0x0200, 0, 0, static_cast<uint16_t>(row << 8 | col)};
  Video(cursor);
}

void PushKey(uint16_t key) {
  uint16_t ax = 0x0500;
  uint16_t cx = key;
  asm volatile("int $0x16" : "+a"(ax), "+c"(cx) : : "memory");
}

// Reads the keystrokes waiting in the buffer; gives how many there were.
uint8_t DrainKeys() {
  uint8_t n = 0;
  for (;;) {
    uint16_t ax = 0x0100;
    bool empty = false;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(empty) : : "memory");
    if (empty) return n;
    ax = 0;
    asm volatile("int $0x16" : "+a"(ax) : : "memory");
    ++n;
  }
}

// Header, then 80x25 cells of character and attribute, then the count of
// file calls and the log of the first 64.
constexpr size_t kHeaderSize = 16;
constexpr size_t kScreenSize = kRows * kColumns * 2;
uint8_t Dump[kHeaderSize + kScreenSize + 2 + sizeof CallLog];

}  // namespace

int main() {
  // The command tail at offset 80h of the program segment prefix: a length
  // byte, then the text. Read through FS, as the compiler takes a pointer
  // that low for a null pointer.
  static char tail[128];
  for (uint16_t i = 0; i < sizeof tail; i += 2) {
    const uint16_t word = FarPeek(CodeSegment(), static_cast<uint16_t>(0x80 + i));
    tail[i] = static_cast<char>(word);
    tail[i + 1] = static_cast<char>(word >> 8);
  }
  const uint8_t tailLength =
      static_cast<uint8_t>(tail[0]) < 127 ? static_cast<uint8_t>(tail[0]) : 127;
  Args args = {tail + 1, tail + 1 + tailLength};
  const unsigned mode = args.Number(16);
  const unsigned attr = args.Number(16);
  const unsigned row = args.Number(10);
  const unsigned col = args.Number(10);
  const unsigned ticks = args.Number(10);
  const unsigned failFunction = args.Number(16);
  const unsigned failNth = args.Number(10);
  const unsigned failNumber = args.Number(10);
  const unsigned closeHandles = args.Number(16);
  char dumpPath[80];
  args.Word(dumpPath, sizeof dumpPath);
  args.Word(ExecPath, sizeof ExecPath);
  // The rest of the line is the program's command tail, with the blank in
  // front of it that DOS's shell leaves there, and a carriage return.
  static char programTail[128];
  uint8_t programTailLength = 0;
  for (const char* p = args.at; p < args.end && programTailLength < 126; ++p) {
    programTail[1 + programTailLength++] = *p;
  }
  programTail[0] = static_cast<char>(programTailLength);
  programTail[1 + programTailLength] = '\r';

  PrepareScreen(mode, attr, row, col);
  DrainKeys();
  PushKey(0x1E61);  // 'a'
  PushKey(0x3062);  // 'b'

  uint16_t offset = 0;
  uint16_t segment = 0;
  uint16_t saved1B[2];
  GetVector(0x1B, &saved1B[0], &saved1B[1]);
  Orig1B[0] = Near(reinterpret_cast<const void*>(&DriverBreak));
  Orig1B[1] = CodeSegment();
  SetVector(0x1B, Orig1B[0], Orig1B[1]);
  if (ticks > 0) {
    GetVector(0x1C, &offset, &segment);
    OldTick[0] = offset;
    OldTick[1] = segment;
    TicksLeft = static_cast<uint16_t>(ticks);
    SetVector(0x1C, Near(reinterpret_cast<const void*>(&TickHandler)), CodeSegment());
  }

  uint16_t before23[2];
  uint16_t before24[2];
  uint16_t saved23[2];
  GetVector(0x23, &saved23[0], &saved23[1]);
  SetVector(0x23, Near(reinterpret_cast<const void*>(&ParentBreak)), CodeSegment());
  GetVector(0x23, &before23[0], &before23[1]);
  GetVector(0x24, &before24[0], &before24[1]);
  GetVector(0x21, &offset, &segment);
  OldInt21[0] = offset;
  OldInt21[1] = segment;
  FailFunction = static_cast<uint8_t>(failFunction);
  FailNumber = static_cast<uint8_t>(failNumber);
  FailCountdown = static_cast<uint16_t>(failFunction > 0 ? failNth : 0);
  CriticalAnswer = 0xFF;
  for (uint16_t handle = 1; handle <= 2; ++handle) {
    if (((closeHandles >> (handle - 1)) & 1) == 0) continue;
    Regs close = {0x3E00, handle, 0, 0};
    Dos(close);
  }
  SetVector(0x21, Near(reinterpret_cast<const void*>(&Int21Hook)), CodeSegment());

  ExecBlock.Environment = 0;
  ExecBlock.TailOffset = Near(programTail);
  ExecBlock.TailSegment = CodeSegment();
  ExecBlock.Fcb1Offset = 0x5C;
  ExecBlock.Fcb1Segment = CodeSegment();
  ExecBlock.Fcb2Offset = 0x6C;
  ExecBlock.Fcb2Segment = CodeSegment();
  DoExec();

  if (ticks > 0) {
    TicksLeft = 0;
    SetVector(0x1C, OldTick[0], OldTick[1]);
  }
  FailCountdown = 0;
  SetVector(0x21, OldInt21[0], OldInt21[1]);
  Regs code = {0x4D00, 0, 0, 0};
  Dos(code);
  GetVector(0x1B, &offset, &segment);
  // Bit 0: INT 1Bh as before, now; bits 1 to 3: INT 1Bh, 23h and 24h as
  // before, at the program's exit call; bit 4: that call was seen; bit 5:
  // the parent's INT 23h ran.
  uint8_t vectors = 0;
  if (offset == Orig1B[0] && segment == Orig1B[1]) vectors |= 1;
  if (AtExit1B[0] == Orig1B[0] && AtExit1B[1] == Orig1B[1]) vectors |= 2;
  if (AtExit23[0] == before23[0] && AtExit23[1] == before23[1]) vectors |= 4;
  if (AtExit24[0] == before24[0] && AtExit24[1] == before24[1]) vectors |= 8;
  if (ExitSeen != 0) vectors |= 16;
  if (ParentCtrlC != 0) vectors |= 32;
  SetVector(0x1B, saved1B[0], saved1B[1]);
  SetVector(0x23, saved23[0], saved23[1]);
  const uint8_t keys = DrainKeys();

  Regs state = {0x0F00, 0, 0, 0};
  Video(state);
  const uint8_t modeAfter = static_cast<uint8_t>(state.ax);
  Regs cursor = {0x0300, static_cast<uint16_t>(state.bx & 0xFF00), 0, 0};
  Video(cursor);

  Dump[0] = 'Q';
  Dump[1] = 'V';
  Dump[2] = 'D';
  Dump[3] = '1';
  Dump[4] = static_cast<uint8_t>(code.ax);       // exit code
  Dump[5] = static_cast<uint8_t>(code.ax >> 8);  // 0 normal, 1 Ctrl-C, 2 critical error
  Dump[6] = static_cast<uint8_t>(ExecError);
  Dump[7] = static_cast<uint8_t>(ExecError >> 8);
  Dump[8] = modeAfter;
  Dump[9] = static_cast<uint8_t>(state.ax >> 8);  // columns
  Dump[10] = static_cast<uint8_t>(cursor.dx >> 8);
  Dump[11] = static_cast<uint8_t>(cursor.dx);
  Dump[12] = vectors;
  Dump[13] = keys;
  Dump[14] = BreakFired;
  Dump[15] = CriticalAnswer;  // FFh: INT 24h never called
  const uint16_t videoSegment = modeAfter == 7 ? 0xB000 : 0xB800;
  const uint16_t pageStart = FarPeek(0x40, 0x4E);
  for (int i = 0; i < kRows * kColumns; ++i) {
    const uint16_t cell = FarPeek(videoSegment, static_cast<uint16_t>(pageStart + i * 2));
    Dump[kHeaderSize + i * 2] = static_cast<uint8_t>(cell);
    Dump[kHeaderSize + i * 2 + 1] = static_cast<uint8_t>(cell >> 8);
  }
  Dump[kHeaderSize + kScreenSize] = static_cast<uint8_t>(CallCount);
  Dump[kHeaderSize + kScreenSize + 1] = static_cast<uint8_t>(CallCount >> 8);
  for (size_t i = 0; i < sizeof CallLog; ++i) Dump[kHeaderSize + kScreenSize + 2 + i] = CallLog[i];

  Regs create = {0x3C00, 0, 0, Near(dumpPath)};
  if (Dos(create)) return 2;
  const uint16_t handle = create.ax;
  Regs write = {0x4000, handle, sizeof Dump, Near(Dump)};
  const bool failed = Dos(write) || write.ax != sizeof Dump;
  Regs close = {0x3E00, handle, 0, 0};
  Dos(close);
  return failed ? 3 : 0;
}

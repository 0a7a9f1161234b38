// QVTIME.COM: the DOS benchmark's stopwatch.
//
//   QVTIME runs outfile program
//
// EXECs `program` (empty command line) `runs` times back to back and writes
// to `outfile` one line of key = value pairs: the runs, the BIOS timer ticks
// they took together (18.2 a second, counted from a tick edge), the time per
// run in microseconds of DOS time, and the exit codes seen. The time runs
// with the emulated clock, so inside DOSBox it is DOSBox time.
#include <stddef.h>
#include <stdint.h>

#include "../../platform/dos/dos_calls.h"

extern "C" {
// qvtime_entry.S
extern volatile uint16_t ExecError;
void DoExec(const char* path, void* block);
int main();
}

namespace {

using dos::Dos;
using dos::Near;
using dos::Regs;
using dos::Video;

uint16_t CodeSegment() {
  uint16_t cs = 0;
  asm volatile("mov %%cs, %0" : "=r"(cs));
  return cs;
}

// The BIOS tick count at 0040:006C.
uint32_t Ticks() {
  uint16_t low = 0;
  uint16_t high = 0;
  asm volatile(
      "mov $0x40, %%bx\n\tmov %%bx, %%fs\n\tcli\n\tmovw %%fs:0x6C, %0\n\tmovw %%fs:0x6E, %1\n\tsti"
      : "=r"(low), "=r"(high)
      :
      : "bx", "memory");
  return (static_cast<uint32_t>(high) << 16) | low;
}

struct ExecBlock {
  uint16_t Environment;  // 0: a copy of ours
  uint16_t TailOffset, TailSegment;
  uint16_t Fcb1Offset, Fcb1Segment;
  uint16_t Fcb2Offset, Fcb2Segment;
} Block;

const char kEmptyTail[2] = {0, '\r'};

char Out[200];
size_t OutLength = 0;

void Put(const char* text) {
  while (*text != '\0' && OutLength < sizeof Out) Out[OutLength++] = *text++;
}

void PutNumber(uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && OutLength < sizeof Out) Out[OutLength++] = digits[--n];
}

// The next word of the command tail, NUL-terminated in `word`.
const char* NextWord(const char* p, char* word, size_t room) {
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = 0;
  while (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\0') {
    if (n + 1 < room) word[n++] = *p;
    ++p;
  }
  word[n] = '\0';
  return p;
}

}  // namespace

int main() {
  // The command tail: its length at PSP offset 80h, the text from 81h, CR.
  const char* tail = reinterpret_cast<const char*>(0x81);
  char runsText[8], outName[80], program[80];
  const char* p = NextWord(tail, runsText, sizeof runsText);
  p = NextWord(p, outName, sizeof outName);
  NextWord(p, program, sizeof program);
  uint32_t runs = 0;
  for (const char* d = runsText; *d >= '0' && *d <= '9'; ++d) runs = runs * 10 + (*d - '0');
  if (runs == 0 || outName[0] == '\0' || program[0] == '\0') return 2;

  const uint16_t cs = CodeSegment();
  Block.TailOffset = Near(kEmptyTail);
  Block.TailSegment = cs;
  Block.Fcb1Offset = 0x5C;
  Block.Fcb1Segment = cs;
  Block.Fcb2Offset = 0x6C;
  Block.Fcb2Segment = cs;

  // Start on a tick edge, so that the count over all runs is off by less
  // than one tick.
  const uint32_t before = Ticks();
  while (Ticks() == before) {
  }
  const uint32_t start = Ticks();
  uint16_t failures = 0;
  uint16_t lastCode = 0;
  for (uint32_t i = 0; i < runs; ++i) {
    DoExec(program, &Block);
    if (ExecError != 0) return 3;
    Regs r = {0x4D00, 0, 0, 0};
    Dos(r);
    lastCode = r.ax;
    if (r.ax != 0) ++failures;
  }
  const uint32_t ticks = Ticks() - start;

  // 1 tick = 65536 / 1193182 s = 54925.4 us.
  // In 32 bits (no 64-bit arithmetic without a C library): a count of up to
  // 7000 ticks, six minutes, fits.
  const uint32_t usPerRun = ticks < 7000 ? ticks * 549254u / (10u * runs) : 0;
  Put("runs = ");
  PutNumber(runs);
  Put("\r\nticks = ");
  PutNumber(ticks);
  Put("\r\nus_per_run = ");
  PutNumber(usPerRun);
  Put("\r\nfailed_runs = ");
  PutNumber(failures);
  Put("\r\nlast_exit = ");
  PutNumber(lastCode);
  Put("\r\n");

  Regs create = {0x3C00, 0, 0, Near(outName)};
  if (Dos(create)) return 4;
  const uint16_t handle = create.ax;
  Regs write = {0x4000, handle, static_cast<uint16_t>(OutLength), Near(Out)};
  Dos(write);
  Regs close = {0x3E00, handle, 0, 0};
  Dos(close);
  return failures == 0 ? 0 : 1;
}

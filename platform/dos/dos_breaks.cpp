// The DOS backend's break and critical-error handling: the INT 1Bh
// (Ctrl-Break), INT 23h (DOS's Ctrl-C) and INT 24h (critical error)
// vectors, pointed at the handlers in entry.S at start-up and put back in
// the exit sequence (DOS itself restores 23h and 24h at the end of a
// process, but not 1Bh, which would be left pointing into freed memory),
// and the look at what the handlers noted, which a screen write and the
// exit sequence take. It calls DOS (INT 21h 25h, 35h), the keyboard BIOS
// (INT 16h), PutText (dos_screen.cpp) and backend::Finish
// (dos_process.cpp) only.
#include <stddef.h>
#include <stdint.h>

#include "../common/backend_hooks.h"
#include "dos_internal.h"

using dos::Near;

extern "C" {
// Set by the handlers in entry.S: a Ctrl-Break, DOS's Ctrl-C.
extern volatile uint8_t BreakFlag;
extern volatile uint8_t TerminateFlag;
void BreakHandler();
void TerminateHandler();
void CriticalHandler();
}

namespace {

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

}  // namespace

void dos::TakeCtrlCAndCriticalErrors() {
  Install(0x23, TerminateHandler, Saved23);
  Install(0x24, CriticalHandler, Saved24);
}

void dos::TakeCtrlBreak() {
  Install(0x1B, BreakHandler, Saved1B);
  HandlersInstalled = true;
}

void dos::RestoreHandlers() {
  if (!HandlersInstalled) return;
  SetVector(0x1B, Saved1B);
  SetVector(0x23, Saved23);
  SetVector(0x24, Saved24);
  HandlersInstalled = false;
}

void dos::ExamineBreak() {
  if (BreakFlag != 0) {
    BreakFlag = 0;
    DiscardKeystrokes();
    dos::PutText(kBreakEcho, kBreakEchoLength);
    backend::Finish(kExitBreak, nullptr, 0);
  }
  if (TerminateFlag != 0) backend::Finish(kExitBreak, nullptr, 0);
}

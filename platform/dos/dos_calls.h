// The DOS and video BIOS services as inline calls, for QVUPG.COM and for the
// DOS programs of the tests and the benchmark. Real mode, CS = DS = ES = SS.
#ifndef QVUPGRADE_PLATFORM_DOS_DOS_CALLS_H
#define QVUPGRADE_PLATFORM_DOS_DOS_CALLS_H

#include <stdint.h>

namespace dos {

struct Regs {
  uint16_t ax, bx, cx, dx;
};

// The offset of a pointer within the program's one segment.
static inline uint16_t Near(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

// INT 21h: true when DOS came back with carry set.
static inline bool Dos(Regs& r) {
  bool carry = false;
  asm volatile("int $0x21"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(carry)
               :
               : "memory");
  return carry;
}

// INT 10h. Some video BIOSes lose BP, SI, DI or DS while scrolling; all of
// them are kept here.
static inline void Video(Regs& r) {
  asm volatile("push %%bp\n\tpush %%ds\n\tint $0x10\n\tpop %%ds\n\tpop %%bp"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx)
               :
               : "esi", "edi", "memory");
}

}  // namespace dos

#endif  // QVUPGRADE_PLATFORM_DOS_DOS_CALLS_H

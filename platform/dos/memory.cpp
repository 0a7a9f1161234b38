// The memory routines the compiler calls on its own (structure copies,
// clearing), for a build without a C library. Real mode, one segment:
// ES = DS, so the 8086 string instructions do the work.
#include <stddef.h>
#include <stdint.h>

namespace {

// The string instructions count in CX: lengths go in pieces below 64 KiB.
constexpr size_t kPiece = 0x8000;

uint16_t Near(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
  uint16_t d = Near(dest);
  uint16_t s = Near(src);
  while (n > 0) {
    uint16_t count = static_cast<uint16_t>(n < kPiece ? n : kPiece);
    n -= count;
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
  }
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  if (Near(dest) <= Near(src) || Near(dest) >= Near(src) + n) return memcpy(dest, src, n);
  // Overlapping with the destination above the source: copy from the top
  // down, then put the direction flag back as the compiled code expects it.
  uint16_t d = static_cast<uint16_t>(Near(dest) + n - 1);
  uint16_t s = static_cast<uint16_t>(Near(src) + n - 1);
  uint16_t count = static_cast<uint16_t>(n);
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
  return dest;
}

void* memset(void* dest, int value, size_t n) {
  uint16_t d = Near(dest);
  while (n > 0) {
    uint16_t count = static_cast<uint16_t>(n < kPiece ? n : kPiece);
    n -= count;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(static_cast<uint8_t>(value)) : "memory");
  }
  return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

}  // extern "C"

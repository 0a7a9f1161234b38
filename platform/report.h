// The text of the run-time error report, and the decimal numbers in it: the
// platform layer writes the report where a run ends at a failed step, the
// core puts it into a check's line, and the core's other lines give numbers
// the same way. Included through platform.h; freestanding.
#ifndef QVUPGRADE_PLATFORM_REPORT_H
#define QVUPGRADE_PLATFORM_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "locations.h"

// Room for the longest number FormatDecimal writes: 4294967295.
constexpr size_t kMaxDecimalDigits = 10;

// Writes `value` in decimal into `out` (room for kMaxDecimalDigits), with
// leading zeros up to `minDigits` (at most kMaxDecimalDigits), and returns
// the number of characters written. No terminating NUL.
inline size_t FormatDecimal(char* out, uint32_t value, size_t minDigits = 1) {
  char digits[kMaxDecimalDigits];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < minDigits && n < kMaxDecimalDigits) digits[n++] = '0';
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Room for "Runtime error NNN at SSSS:OOOO." and a line end.
constexpr size_t kReportSize = 34;

// Formats the report into `out`, without a line end, and returns its
// length: the code as exactly three decimal digits (the I/O result codes
// that end a run are below 256), the location as two groups of four
// upper-case hexadecimal digits.
//
// The texts are string literals, not static arrays of the function: those
// would sit in a group of sections of their own in each object file that
// uses the function, and the DOS program's linker, writing a flat image,
// resolves the function's references to them to 0 where it keeps the code
// from one object file and the arrays from another.
inline size_t FormatRunError(char (&out)[kReportSize], uint16_t code, At where) {
  const char* const hex = "0123456789ABCDEF";
  size_t n = 0;
  for (const char* p = "Runtime error "; *p != '\0'; ++p) out[n++] = *p;
  n += FormatDecimal(out + n, code % 1000u, 3);
  for (const char* p = " at "; *p != '\0'; ++p) out[n++] = *p;
  const uint32_t value = static_cast<uint32_t>(where);
  for (int shift = 28; shift >= 0; shift -= 4) {
    out[n++] = hex[(value >> shift) & 0xF];
    if (shift == 16) out[n++] = ':';
  }
  out[n++] = '.';
  return n;
}

#endif  // QVUPGRADE_PLATFORM_REPORT_H

// The text of the run-time error report, shared by every backend.
#ifndef QVUPGRADE_PLATFORM_REPORT_H
#define QVUPGRADE_PLATFORM_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

// Room for "Runtime error NNN at SSSS:OOOO." and CR LF.
constexpr size_t kReportSize = 34;

// Formats the report into `out` and returns its length: the code as exactly
// three decimal digits, the location as two groups of four upper-case
// hexadecimal digits.
inline size_t FormatRunError(char (&out)[kReportSize], IoResult code, At where) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kHead[] = "Runtime error ";
  size_t n = 0;
  for (const char* p = kHead; *p != '\0'; ++p) out[n++] = *p;
  out[n++] = static_cast<char>('0' + (code / 100) % 10);
  out[n++] = static_cast<char>('0' + (code / 10) % 10);
  out[n++] = static_cast<char>('0' + code % 10);
  out[n++] = ' ';
  out[n++] = 'a';
  out[n++] = 't';
  out[n++] = ' ';
  const uint32_t value = static_cast<uint32_t>(where);
  for (int shift = 28; shift >= 0; shift -= 4) {
    out[n++] = kHex[(value >> shift) & 0xF];
    if (shift == 16) out[n++] = ':';
  }
  out[n++] = '.';
  out[n++] = '\r';
  out[n++] = '\n';
  return n;
}

#endif  // QVUPGRADE_PLATFORM_REPORT_H

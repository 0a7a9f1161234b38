// Text held as C strings: the core's messages, lines and file names.
#ifndef QVUPGRADE_SUPPORT_TEXT_H
#define QVUPGRADE_SUPPORT_TEXT_H

#include <stddef.h>

// The number of characters before the terminating NUL.
inline size_t TextLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

#endif  // QVUPGRADE_SUPPORT_TEXT_H

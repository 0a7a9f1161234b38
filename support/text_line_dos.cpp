// What a line shows as it is on DOS, whose text is a code page: every byte
// one character, which the screen shows as a glyph, but for the control
// characters (00h to 1Fh), which DOS's console output acts on, and DEL. The
// DOS program links this file in place of text_line_utf8.cpp; it calls
// nothing.
#include "text_line.h"

size_t PrintableAt(const uint8_t* p, size_t /*room*/) {
  return p[0] >= 0x20 && p[0] != 0x7F ? 1 : 0;
}

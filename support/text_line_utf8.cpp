// What a line shows as it is on the builds whose text is UTF-8 (hosted,
// Windows): printable ASCII and well-formed UTF-8 characters of printable
// code points. Every program but the DOS one links this file; it calls
// nothing.
#include "text_line.h"

// 1 for printable ASCII, 2 to 4 for a well-formed UTF-8 sequence of a code
// point from U+00A0 on (the C1 controls U+0080 to U+009F act on terminals as
// ESC sequences do), not a surrogate and at most U+10FFFF; 0 for anything
// else.
size_t PrintableAt(const uint8_t* p, size_t room) {
  const uint8_t lead = p[0];
  if (lead >= 0x20 && lead < 0x7F) return 1;
  size_t size = 0;
  uint32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    point = lead & 0x07u;
  } else {
    return 0;
  }
  if (room < size) return 0;
  for (size_t k = 1; k < size; ++k) {
    if ((p[k] & 0xC0u) != 0x80u) return 0;
    point = (point << 6) | (p[k] & 0x3Fu);
  }
  const uint32_t least[5] = {0, 0, 0xA0, 0x800, 0x10000};
  if (point < least[size] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return size;
}

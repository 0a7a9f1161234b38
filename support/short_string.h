// ShortString<N>: a length byte followed by room for exactly N characters.
#ifndef QVUPGRADE_SUPPORT_SHORT_STRING_H
#define QVUPGRADE_SUPPORT_SHORT_STRING_H

#include <stddef.h>
#include <stdint.h>

template <size_t N>
struct ShortString {
  static_assert(N >= 1 && N <= 255, "a length byte holds at most 255");
  uint8_t Length;
  uint8_t Chars[N];
};

// Stores `length` bytes of `text`, keeping at most the first N. Only the
// length byte and the characters kept are written: character bytes behind
// the new length keep what they held.
template <size_t N>
void StoreText(ShortString<N>& target, const uint8_t* text, size_t length) {
  const size_t kept = length < N ? length : N;
  for (size_t i = 0; i < kept; ++i) target.Chars[i] = text[i];
  target.Length = static_cast<uint8_t>(kept);
}

// Equal when the lengths are equal and every byte is equal; no byte has a
// special meaning and case is not folded.
template <size_t N, size_t M>
bool TextEquals(const ShortString<N>& a, const ShortString<M>& b) {
  if (a.Length != b.Length) return false;
  for (size_t i = 0; i < a.Length; ++i) {
    if (a.Chars[i] != b.Chars[i]) return false;
  }
  return true;
}

#endif  // QVUPGRADE_SUPPORT_SHORT_STRING_H

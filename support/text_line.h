// One line of text built in place, no heap: the check's lines and the lines
// on standard error, each written in one write. Text from outside the
// program (an argument, a path, a stamp text) goes in escaped, so that no
// control character reaches a terminal and the line stays one line.
#ifndef QVUPGRADE_SUPPORT_TEXT_LINE_H
#define QVUPGRADE_SUPPORT_TEXT_LINE_H

#include <stddef.h>
#include <stdint.h>

#include "../platform/platform.h"

// How many bytes at `p`, `room` of them there, form one character that a
// line shows as it is: 0 for a byte to be escaped. What counts as one
// differs with what the system's text is: UTF-8 on the builds with options
// (text_line_utf8.cpp), a code page on DOS (text_line_dos.cpp), each
// program linking its own.
size_t PrintableAt(const uint8_t* p, size_t room);

// Room for N characters; what does not fit is cut, which no line of ours
// needs but for a path or a text from outside longer than any real one.
template <size_t N>
struct TextLine {
  char Text[N];
  size_t Length;

  void Clear() { Length = 0; }

  void AddChar(char ch) {
    if (Length < N) Text[Length++] = ch;
  }

  // The program's own words.
  void Add(const char* text) {
    while (*text != '\0') AddChar(*text++);
  }

  void AddNumber(uint32_t value) {
    char digits[kMaxDecimalDigits];
    const size_t n = FormatDecimal(digits, value);
    for (size_t i = 0; i < n; ++i) AddChar(digits[i]);
  }

  // "(I/O result N)": codes are shown as numbers only.
  void AddResult(uint32_t code) {
    Add("(I/O result ");
    AddNumber(code);
    Add(")");
  }

  // `length` bytes from outside as they read, with what would act on a
  // terminal written as an escape, as coreutils' quoting writes it: \a \b
  // \t \n \v \f \r and \e for their control characters, any other byte
  // that does not begin a character PrintableAt shows (another control
  // character, DEL, on the UTF-8 builds a byte that does not begin a
  // well-formed character of a printable code point) as three octal digits
  // (\033). With
  // `quote`, a '"' is written \" so that the text can stand in double
  // quotes. A backslash stands for itself: it is the separator of the
  // Windows names, which a user must recognise.
  void AddEscaped(const uint8_t* text, size_t length, bool quote) {
    for (size_t i = 0; i < length;) {
      const size_t taken = PrintableAt(text + i, length - i);
      if (taken != 0) {
        if (quote && text[i] == '"') AddChar('\\');
        for (size_t k = 0; k < taken; ++k) AddChar(static_cast<char>(text[i + k]));
        i += taken;
        continue;
      }
      AddEscape(text[i]);
      ++i;
    }
  }

  // A NUL-terminated text from outside, escaped, in double quotes.
  void AddQuoted(const char* text) {
    AddChar('"');
    AddEscaped(reinterpret_cast<const uint8_t*>(text), Length0(text), true);
    AddChar('"');
  }

  // A NUL-terminated text from outside, escaped, without quotes.
  void AddBare(const char* text) {
    AddEscaped(reinterpret_cast<const uint8_t*>(text), Length0(text), false);
  }

 private:
  static size_t Length0(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
  }

  void AddEscape(uint8_t byte) {
    char letter = '\0';
    switch (byte) {
      case 0x07:
        letter = 'a';
        break;
      case 0x08:
        letter = 'b';
        break;
      case 0x09:
        letter = 't';
        break;
      case 0x0A:
        letter = 'n';
        break;
      case 0x0B:
        letter = 'v';
        break;
      case 0x0C:
        letter = 'f';
        break;
      case 0x0D:
        letter = 'r';
        break;
      case 0x1B:
        letter = 'e';
        break;
      default:
        break;
    }
    AddChar('\\');
    if (letter != '\0') {
      AddChar(letter);
      return;
    }
    AddChar(static_cast<char>('0' + (byte >> 6)));
    AddChar(static_cast<char>('0' + ((byte >> 3) & 7)));
    AddChar(static_cast<char>('0' + (byte & 7)));
  }
};

#endif  // QVUPGRADE_SUPPORT_TEXT_LINE_H

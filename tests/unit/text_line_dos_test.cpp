// How the DOS program's lines show text from outside (a stamp text): its
// text is a code page, so every byte but a control character and DEL shows
// as it is, and those as the same escapes as on the other builds. Linked
// with the core files of the DOS program (text_line_dos.cpp).
#include <gtest/gtest.h>

#include <string>

#include "../../support/text_line.h"

namespace {

std::string Quoted(const std::string& text) {
  TextLine<512> line{};
  line.AddEscaped(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
  return std::string(line.Text, line.Length);
}

TEST(TextLineDos, ControlCharactersAsEscapes) {
  const struct {
    std::string in, quoted;
  } rows[] = {
      {"plain words 0-9 ~", "plain words 0-9 ~"},
      {std::string("a\x07\x08\t\n\v\f\r\x1b", 9) + "z", "a\\a\\b\\t\\n\\v\\f\\r\\ez"},
      {std::string("\0\x01\x1f\x7f", 4), "\\000\\001\\037\\177"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\QV\\", "C:\\QV\\"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Quoted(row.in), row.quoted) << row.quoted;
  }
}

// Bytes from 80h on are characters of the code page (in code page 437, 82h
// is an e with an acute accent, C9h a frame's corner, FFh a space), each
// one byte: none is escaped, whatever UTF-8 would make of it.
TEST(TextLineDos, CodePageCharactersAsTheyAre) {
  const std::string bytes =
      "caf\x82 \xc9\xcd\xbb \x9b\xc2\x9b\xff\xfe\x80\xc0\xaf\xed\xa0\x80\xe2\x82";
  EXPECT_EQ(Quoted(bytes), bytes);
}

}  // namespace

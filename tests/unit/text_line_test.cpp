// How the lines of the program show text from outside (an argument, a path,
// a stamp text): what a terminal would act on as an escape, the rest as it
// is, so that a line stays one line and drives no terminal.
#include "../../support/text_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Quoted(const std::string& text) {
  TextLine<512> line{};
  line.AddEscaped(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
  return std::string(line.Text, line.Length);
}

std::string Bare(const std::string& text) {
  TextLine<512> line{};
  line.AddEscaped(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
  return std::string(line.Text, line.Length);
}

TEST(TextLine, ControlCharactersAsEscapes) {
  const struct {
    std::string in, quoted;
  } rows[] = {
      {"plain words 0-9 ~", "plain words 0-9 ~"},
      {std::string("a\x07\x08\t\n\v\f\r\x1b", 9) + "z", "a\\a\\b\\t\\n\\v\\f\\r\\ez"},
      {std::string("\0\x01\x1f\x7f", 4), "\\000\\001\\037\\177"},
      {"say \"hi\"", "say \\\"hi\\\""},
      // A backslash stands for itself: Windows names are made of them.
      {"C:\\QV\\", "C:\\QV\\"},
      // Well-formed UTF-8 of printable code points as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // The C1 controls (U+009B is a terminal's one-byte escape), bytes that
      // begin no character, overlong forms, surrogates and a cut sequence.
      {"\xc2\x9b", "\\302\\233"},
      {"\xff\xfe\x80", "\\377\\376\\200"},
      {"\xc0\xaf", "\\300\\257"},
      {"\xed\xa0\x80", "\\355\\240\\200"},
      {"\xe2\x82", "\\342\\202"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Quoted(row.in), row.quoted) << row.quoted;
  }
  EXPECT_EQ(Bare("say \"hi\"\n"), "say \"hi\"\\n");
}

TEST(TextLine, WhatDoesNotFitIsCut) {
  TextLine<4> line{};
  line.AddQuoted("abcdef");
  EXPECT_EQ(std::string(line.Text, line.Length), "\"abc");
}

}  // namespace

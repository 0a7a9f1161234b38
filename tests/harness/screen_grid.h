// The screen as the program's screen stream draws it: the stream the case
// table spells ("\f" marks a clearing), shown without clearings as a hosted
// run without a terminal writes it, or on an 80x25 text screen.
#ifndef QVUPGRADE_TESTS_HARNESS_SCREEN_GRID_H
#define QVUPGRADE_TESTS_HARNESS_SCREEN_GRID_H

#include <string>
#include <vector>

namespace qvtest {

// The screen stream as a terminal-less hosted run writes it: the characters
// alone, clearings writing nothing.
std::string StreamWithoutClearing(const std::string& screen);

// An 80x25 text screen as DOS shows it: characters wrap at the right edge at
// once, the screen scrolls up at the bottom, "\f" clears it and homes the
// cursor. Rows are returned with trailing blanks removed.
struct ScreenGrid {
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  std::vector<std::string> rows = std::vector<std::string>(kRows, std::string(kColumns, ' '));
  int row = 0;
  int column = 0;
  void Put(const std::string& stream);
  std::vector<std::string> Lines() const;  // trailing blanks and empty last rows dropped
};

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_SCREEN_GRID_H

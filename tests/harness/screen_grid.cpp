#include "screen_grid.h"

namespace qvtest {

std::string StreamWithoutClearing(const std::string& screen) {
  std::string out;
  for (const char ch : screen) {
    if (ch != '\f') out += ch;
  }
  return out;
}

void ScreenGrid::Put(const std::string& stream) {
  for (const char ch : stream) {
    if (ch == '\f') {
      rows.assign(kRows, std::string(kColumns, ' '));
      row = column = 0;
      continue;
    }
    if (ch == '\r') {
      column = 0;
      continue;
    }
    if (ch != '\n') {
      rows[row][column] = ch;
      if (++column < kColumns) continue;
      column = 0;
    }
    if (++row == kRows) {
      rows.erase(rows.begin());
      rows.emplace_back(kColumns, ' ');
      row = kRows - 1;
    }
  }
}

std::vector<std::string> ScreenGrid::Lines() const {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const std::string& r : rows) out.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace qvtest

// The screen: an 80x25 character grid that wraps and scrolls as the DOS
// text screen does, the one the run writes to, and the screen functions of
// platform.h. Owns the run's grid. Each write is recorded as an event of the
// run and calls the run recording for the interrupts due before it and for
// a break noted during it.
#include <string.h>

#include "memory_internal.h"

namespace memory {

void Screen::Clear() {
  memset(cells, ' ', sizeof cells);
  row = column = 0;
}

void Screen::Put(char ch) {
  if (ch == '\r') {
    column = 0;
    return;
  }
  if (ch != '\n') {
    cells[row][column] = ch;
    if (++column < kColumns) return;
    column = 0;  // the right edge: on to the next row at once
  }
  if (++row == kRows) {
    memmove(cells[0], cells[1], sizeof cells - sizeof cells[0]);
    memset(cells[kRows - 1], ' ', kColumns);
    row = kRows - 1;
  }
}

void Screen::Put(const std::string& text) {
  for (char ch : text) Put(ch);
}

std::vector<std::string> Screen::Rows() const {
  std::vector<std::string> rows;
  for (const auto& r : cells) rows.emplace_back(r, kColumns);
  return rows;
}

namespace {

Screen TheScreen;

// One screen write: `count` copies of `length` characters.
void ScreenEvent(const char* text, size_t length, uint32_t count) {
  const uint32_t number = ++TheRun.outcome.screenWrites;
  RaiseDueInterrupt(number);
  TheRun.outcome.events.emplace_back();
  Event& event = TheRun.outcome.events.back();
  event.op = Op::ScreenWrite;
  event.fileOps = TheRun.outcome.fileOps;
  for (uint32_t i = 0; i < count; ++i) {
    ShowOnScreen(text, length);
    event.text.append(text, length);
  }
  ExamineBreak();
}

}  // namespace

void ResetScreen(const std::string& before) {
  TheScreen.Clear();
  TheScreen.Put(before);
}

std::vector<std::string> ScreenRows() { return TheScreen.Rows(); }

void ShowOnScreen(const char* text, size_t length) {
  TheRun.outcome.screenStream.append(text, length);
  for (size_t i = 0; i < length; ++i) TheScreen.Put(text[i]);
}

}  // namespace memory

using namespace memory;

void ScreenClear() {
  TheRun.outcome.screenStream += '\f';
  TheScreen.Clear();
  TheRun.outcome.events.emplace_back();
  TheRun.outcome.events.back().op = Op::ScreenClear;
  TheRun.outcome.events.back().fileOps = TheRun.outcome.fileOps;
}

void ScreenWrite(const char* text, size_t length) { ScreenEvent(text, length, 1); }

void ScreenWriteRepeat(char ch, uint32_t count) { ScreenEvent(&ch, 1, count); }

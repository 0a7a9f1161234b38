// The DOS backend's screen: the PC text screen as the run found it, through
// the video services (INT 10h: the mode, the cursor, clearing and
// scrolling), the BIOS data area (the page's offset, the rows) and video
// memory (REP STOSW through ES, a row at a time), and platform.h's screen
// writes, each followed by the look at a break. It calls the video BIOS and
// ExamineBreak (dos_breaks.cpp) only.
#include <stddef.h>
#include <stdint.h>

#include "dos_internal.h"

using dos::Regs;
using dos::Video;

namespace {

struct TextScreen {
  uint16_t Segment;    // of video memory: B000h in mode 7, B800h otherwise
  uint16_t PageStart;  // offset of the active page in video memory
  uint8_t Page;
  uint8_t Columns, Rows;
  uint8_t Row, Column;  // the cursor
  uint8_t Attribute;    // the one under the cursor at start, blink bit cleared
};
TextScreen Screen;

void LoadFs(uint16_t segment) { asm volatile("mov %0, %%fs" : : "r"(segment) : "memory"); }

// The BIOS data area at 0040h: the page offset (4Eh) and the last row's
// number (84h, kept by EGA and later BIOSes, 0 on older ones).
uint16_t BiosWord(uint16_t offset) {
  LoadFs(0x40);
  uint16_t value = 0;
  asm volatile("movw %%fs:(%1), %0" : "=r"(value) : "b"(offset) : "memory");
  return value;
}

// Puts `count` copies of `ch` from the cursor on along its row, which has
// room for them, leaving the cursor where it was. REP STOSW stores a cell a
// step; ES is loaded with the video segment afresh for every call, since a
// resident program may have changed the segment registers meanwhile, and is
// put back afterwards.
void PutCells(uint8_t ch, uint8_t count) {
  uint16_t offset =
      static_cast<uint16_t>(Screen.PageStart + (Screen.Row * Screen.Columns + Screen.Column) * 2);
  uint16_t cells = count;
  const uint16_t cell = static_cast<uint16_t>(Screen.Attribute << 8 | ch);
  asm volatile("push %%es\n\tmov %3, %%es\n\trep stosw\n\tpop %%es"
               : "+D"(offset), "+c"(cells)
               : "a"(cell), "r"(Screen.Segment)
               : "memory");
}

uint16_t LowerRightCorner() {
  return static_cast<uint16_t>((Screen.Rows - 1) << 8 | (Screen.Columns - 1));
}

// INT 10h 06h over the whole window: AL lines up, 0 for all of them.
void ScrollWindow(uint8_t lines) {
  Regs r = {static_cast<uint16_t>(0x0600 | lines), static_cast<uint16_t>(Screen.Attribute << 8), 0,
            LowerRightCorner()};
  Video(r);
}

void PlaceCursor() {
  Regs r = {0x0200, static_cast<uint16_t>(Screen.Page << 8), 0,
            static_cast<uint16_t>(Screen.Row << 8 | Screen.Column)};
  Video(r);
}

void NextLine() {
  if (Screen.Row + 1 < Screen.Rows) {
    ++Screen.Row;
  } else {
    ScrollWindow(1);
  }
}

// Writes `count` copies of `ch` at the cursor and moves it on: a carriage
// return to the start of the row, a line feed down a row; other characters
// a row at a time, wrapping at the right edge.
void PutRun(char ch, uint32_t count) {
  if (ch == '\r') {
    Screen.Column = 0;
  } else if (ch == '\n') {
    for (uint32_t i = 0; i < count; ++i) NextLine();
  } else {
    while (count > 0) {
      const uint8_t room = static_cast<uint8_t>(Screen.Columns - Screen.Column);
      const uint8_t n = count < room ? static_cast<uint8_t>(count) : room;
      PutCells(static_cast<uint8_t>(ch), n);
      count -= n;
      Screen.Column = static_cast<uint8_t>(Screen.Column + n);
      if (Screen.Column == Screen.Columns) {
        Screen.Column = 0;
        NextLine();
      }
    }
  }
}

bool IsTextMode(uint8_t mode) { return mode <= 3 || mode == 7; }

}  // namespace

void dos::PutText(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) PutRun(text[i], 1);
  PlaceCursor();
}

void dos::StartScreen() {
  Regs r = {0x0F00, 0, 0, 0};
  Video(r);
  if (!IsTextMode(static_cast<uint8_t>(r.ax))) {
    Regs set = {0x0003, 0, 0, 0};  // 80x25 colour text; blanks the screen
    Video(set);
    r = Regs{0x0F00, 0, 0, 0};
    Video(r);
  }
  const uint8_t mode = static_cast<uint8_t>(r.ax);
  Screen.Columns = static_cast<uint8_t>(r.ax >> 8);
  if (Screen.Columns == 0) Screen.Columns = 80;
  Screen.Page = static_cast<uint8_t>(r.bx >> 8);
  Screen.PageStart = BiosWord(0x4E);
  const uint8_t lastRow = static_cast<uint8_t>(BiosWord(0x84));
  Screen.Rows = lastRow != 0 ? static_cast<uint8_t>(lastRow + 1) : 25;
  Screen.Segment = mode == 7 ? 0xB000 : 0xB800;

  Regs cursor = {0x0300, static_cast<uint16_t>(Screen.Page << 8), 0, 0};
  Video(cursor);
  Screen.Row = static_cast<uint8_t>(cursor.dx >> 8);
  Screen.Column = static_cast<uint8_t>(cursor.dx);
  if (Screen.Row >= Screen.Rows) Screen.Row = static_cast<uint8_t>(Screen.Rows - 1);
  if (Screen.Column >= Screen.Columns) Screen.Column = static_cast<uint8_t>(Screen.Columns - 1);

  Regs under = {0x0800, static_cast<uint16_t>(Screen.Page << 8), 0, 0};
  Video(under);
  Screen.Attribute = static_cast<uint8_t>((under.ax >> 8) & 0x7F);
}

void ScreenClear() {
  ScrollWindow(0);
  Screen.Row = 0;
  Screen.Column = 0;
  PlaceCursor();
}

void ScreenWrite(const char* text, size_t length) {
  dos::PutText(text, length);
  dos::ExamineBreak();
}

void ScreenWriteRepeat(char ch, uint32_t count) {
  PutRun(ch, count);
  PlaceCursor();
  dos::ExamineBreak();
}

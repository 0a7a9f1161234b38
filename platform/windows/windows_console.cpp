// The screen: the console when standard error is one, otherwise the same
// characters on standard error, where a clearing writes nothing. Its text
// attribute and output mode, set for the run and put back at its end, and
// platform.h's screen functions. Win32 (KERNEL32) calls only. Owns the
// console's state; calls the streams (WriteStream) and the control
// handler's flags (ExamineBreak).
#include "windows_internal.h"

namespace {

bool OnConsole = false;  // standard error is a console screen buffer
WORD TextAttribute = 0;  // every message of the run is written in it
WORD SavedAttribute = 0;
DWORD SavedMode = 0;
bool ConsoleChanged = false;

}  // namespace

void StartConsole() {
  const HANDLE screen = ScreenHandle();
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || GetConsoleMode(screen, &SavedMode) == FALSE ||
      GetConsoleScreenBufferInfo(screen, &info) == FALSE) {
    return;
  }
  OnConsole = true;
  // The attribute under the cursor with the background's blink (intensity)
  // bit cleared; the one in use is put back at the end.
  WORD under = info.wAttributes;
  DWORD read = 0;
  if (ReadConsoleOutputAttribute(screen, &under, 1, info.dwCursorPosition, &read) == FALSE ||
      read != 1) {
    under = info.wAttributes;
  }
  TextAttribute = static_cast<WORD>(under & ~BACKGROUND_INTENSITY);
  SavedAttribute = info.wAttributes;
  // Line ends move the cursor and text wraps at the right edge, as on the
  // DOS screen.
  SetConsoleMode(screen, SavedMode | ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
  SetConsoleTextAttribute(screen, TextAttribute);
  ConsoleChanged = true;
}

void RestoreConsole() {
  if (!ConsoleChanged) return;
  SetConsoleTextAttribute(ScreenHandle(), SavedAttribute);
  SetConsoleMode(ScreenHandle(), SavedMode);
  ConsoleChanged = false;
}

void WriteScreen(const char* text, size_t length) {
  WriteStream(ScreenHandle(), OnConsole, text, length);
}

void ScreenClear() {
  if (!OnConsole) return;
  const HANDLE screen = ScreenHandle();
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(screen, &info) == FALSE) return;
  // The window, the part of the buffer on view, is the whole screen.
  const SMALL_RECT window = info.srWindow;
  const int columns = window.Right - window.Left + 1;
  const DWORD width = static_cast<DWORD>(columns);
  for (SHORT row = window.Top; row <= window.Bottom; ++row) {
    const COORD start = {window.Left, row};
    DWORD done = 0;
    FillConsoleOutputCharacterA(screen, ' ', width, start, &done);
    FillConsoleOutputAttribute(screen, TextAttribute, width, start, &done);
  }
  SetConsoleCursorPosition(screen, COORD{window.Left, window.Top});
}

void ScreenWrite(const char* text, size_t length) {
  WriteScreen(text, length);
  ExamineBreak();
}

void ScreenWriteRepeat(char ch, uint32_t count) {
  // In pieces as large as the writer thread takes at once: each piece costs
  // a hand-over.
  static char run[kHandOverSize];
  const uint32_t used = count < sizeof run ? count : static_cast<uint32_t>(sizeof run);
  for (uint32_t i = 0; i < used; ++i) run[i] = ch;
  while (count > 0) {
    const uint32_t n = count < sizeof run ? count : static_cast<uint32_t>(sizeof run);
    WriteScreen(run, n);
    count -= n;
  }
  ExamineBreak();
}

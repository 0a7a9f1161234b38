// The DOS backend's start and exit: start-up (the handlers taken, the
// standard handles made safe, the screen started) and the exit sequence's
// last steps (the vectors put back, the run-time error report through DOS's
// direct console output, the end of the process through INT 21h 4Ch). It
// calls DOS, StartScreen (dos_screen.cpp) and the handlers' part of
// dos_breaks.cpp only.
#include <stddef.h>
#include <stdint.h>

#include "../common/backend_hooks.h"
#include "dos_internal.h"

using dos::Dos;
using dos::Near;
using dos::Regs;

namespace {

// A parent may hand over standard input, output or error closed: its entry
// in the handle table free. DOS's open takes the lowest free entry, so
// qv.exe could then become handle 1, and the report, which DOS's character
// output writes to handle 1, would land in it. Each of handles 0 to 2 that
// is not open (IOCTL answers "invalid handle") is taken by opening NUL, for
// reading as 0, for writing as 1 and 2; NUL swallows what is written to it.
// Should DOS hand back another number, the handle is duplicated onto the
// free one (INT 21h 46h). Should NUL not open (DOS's file table is full),
// the run goes on: the program's own opens then meet the same full table.
void TakeStandardHandles() {
  constexpr uint16_t kInvalidHandle = 6;
  static const char kNul[] = "NUL";
  for (uint16_t handle = 0; handle <= 2; ++handle) {
    Regs info = {0x4400, handle, 0, 0};
    if (!Dos(info) || info.ax != kInvalidHandle) continue;
    Regs open = {static_cast<uint16_t>(handle == 0 ? 0x3D00 : 0x3D01), 0, 0, Near(kNul)};
    if (Dos(open) || open.ax == handle) continue;
    Regs force = {0x4600, open.ax, handle, 0};
    Dos(force);
    Regs close = {0x3E00, open.ax, 0, 0};
    Dos(close);
  }
}

}  // namespace

void StartPlatform() {
  dos::TakeCtrlCAndCriticalErrors();
  TakeStandardHandles();
  dos::StartScreen();
  // Ctrl-Break is watched from here on.
  dos::TakeCtrlBreak();
}

namespace backend {

void ExamineBreakAtExit() { dos::ExamineBreak(); }

// The vectors go back first, then the report goes out a character at a
// time through DOS's direct console output (INT 21h 06h), which, unlike 02h,
// does not look for a Ctrl-C waiting: the parent's Ctrl-C handler, back in
// place by then, cannot end the program in the middle of its report. (No
// character of the report is FFh, which would ask 06h for input.) Then the
// process ends (INT 21h 4Ch).
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  dos::RestoreHandlers();
  for (size_t i = 0; i < reportLength; ++i) {
    Regs r = {0x0600, 0, 0, static_cast<uint8_t>(report[i])};
    Dos(r);
  }
  Regs r = {static_cast<uint16_t>(0x4C00 | exitCode), 0, 0, 0};
  Dos(r);
  __builtin_unreachable();
}

}  // namespace backend

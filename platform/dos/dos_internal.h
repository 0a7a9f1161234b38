// What the files of the DOS backend share, and nothing else: the screen's
// start and its text output, which a break's "^C" takes, and the handlers
// taken, put back and looked at, which start-up, the screen writes and the
// exit sequence take. (What the handlers in entry.S note, each file that
// reads it declares.) Included
// by the backend's files only (dos_files.cpp, dos_screen.cpp,
// dos_breaks.cpp, dos_process.cpp), never by the core.
#ifndef QVUPGRADE_PLATFORM_DOS_DOS_INTERNAL_H
#define QVUPGRADE_PLATFORM_DOS_DOS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "../platform.h"
#include "dos_calls.h"
#include "dos_errors.h"

namespace dos {

// dos_screen.cpp: the text screen as the run found it (a graphics mode
// switched to mode 3), and text written at the cursor, which moves on. No
// look at a break.
void StartScreen();
void PutText(const char* text, size_t length);

// dos_breaks.cpp: DOS's Ctrl-C (INT 23h) and critical errors (INT 24h)
// answered by the program's handlers; then Ctrl-Break (INT 1Bh), watched
// from there on; the three put back as they were (once, and only after
// they were taken).
void TakeCtrlCAndCriticalErrors();
void TakeCtrlBreak();
void RestoreHandlers();

// dos_breaks.cpp: acts on a break noted since the last look: waiting
// keystrokes go, "^C" and a line end are written at the cursor and the run
// ends with 255. DOS's own Ctrl-C ends it with 255 too, without "^C": DOS
// has echoed it already.
void ExamineBreak();

}  // namespace dos

#endif  // QVUPGRADE_PLATFORM_DOS_DOS_INTERNAL_H

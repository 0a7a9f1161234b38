// Every exit code of the program, and the echo of a break: the one place
// that names them, for the core and every backend (platform.h includes it).
//
// Any other exit code is the I/O result of the checked step that failed,
// reported as "Runtime error NNN at SSSS:OOOO." (at most 255 as an exit
// code). The DOS program's entry code ends a run before any compiled code
// runs with 254 (a CPU older than the 386: above every I/O result and apart
// from the check's 0, 1 and 2) or 8 (not enough memory); those two are in
// platform/dos/entry.S, which is assembled, not compiled.
#ifndef QVUPGRADE_PLATFORM_EXIT_CODES_H
#define QVUPGRADE_PLATFORM_EXIT_CODES_H

#include <stddef.h>
#include <stdint.h>

// A run that upgraded, found nothing to do, or answered with the usage text
// or the version.
constexpr uint8_t kExitDone = 0;

// The exit codes of a check (--check): nothing to do; a run would change
// files; a run would not do its work.
constexpr uint8_t kCheckNothingToDo = 0;
constexpr uint8_t kCheckWouldChange = 1;
constexpr uint8_t kCheckWouldNotWork = 2;

// A run refused for its arguments (EX_USAGE of the BSDs' sysexits). No I/O
// result code that a run can end with on a system that refuses arguments is
// 64.
constexpr uint8_t kExitUsage = 64;

// A run whose -C DIR cannot be entered (EX_NOINPUT).
constexpr uint8_t kExitNoDirectory = 66;

// A run that refuses to use what another user can change (EX_NOPERM): the
// core ends the run with it, and one line on standard error, before anything
// is touched.
constexpr uint8_t kExitRefused = 77;

// The break: Ctrl-Break or Ctrl-C, and a request to end, on DOS and Windows
// (the hosted build ends by the signal itself instead).
constexpr uint8_t kExitBreak = 255;

// What the screen shows where a break ends the run: "^C" and a line end.
constexpr char kBreakEcho[] = "^C\r\n";
constexpr size_t kBreakEchoLength = sizeof kBreakEcho - 1;

#endif  // QVUPGRADE_PLATFORM_EXIT_CODES_H

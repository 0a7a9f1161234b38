// A checked step of the run: the first one that fails ends the run.
#ifndef QVUPGRADE_SUPPORT_FAILED_STEP_H
#define QVUPGRADE_SUPPORT_FAILED_STEP_H

#include "../platform/platform.h"

// Ends the run at the checked step `where`, failed with I/O result `code`:
// the run-time error report and `code` as exit code (RunError); in a check
// (Options.Check), a break noted is acted on first, then the check's line
// "error " and the report on standard output, and kCheckWouldNotWork. In
// failed_step_check_line.cpp, which every build links.
[[noreturn]] void StepFailed(IoResult code, At where);

// Ends the run at `where` when a checked operation failed.
inline void Check(IoResult code, At where) {
  if (code != kIoOk) StepFailed(code, where);
}

#endif  // QVUPGRADE_SUPPORT_FAILED_STEP_H

// A failed step where the command line has no --check (the DOS program):
// every run ends it with the run-time error report.
#include "failed_step.h"

void StepFailed(IoResult code, At where) { RunError(code, where); }

// The run's refusal of what another user can change: the one place where it
// is worded and carried out, on every platform.
#ifndef QVUPGRADE_SUPPORT_TRUST_H
#define QVUPGRADE_SUPPORT_TRUST_H

#include <stdint.h>

#include "../platform/platform.h"

// The result of an open, `opened`, where it is an I/O result; where the
// backend could not trust what it found (kIoNotTrusted), the refusal: one
// line on standard error, "qvupgrade: not run: ", the path, what is wrong
// and what to change, and the folder of the run, absolute; in a check, the
// line "refused " and the same reason on standard output too; then the exit
// sequence with kExitRefused (a break noted meanwhile still ends the run as
// a break ends it). Every open of the run goes through it, so that no
// refusal is mistaken for an I/O result.
IoResult Trusted(IoResult opened);

// The refusal itself, for `problem`. Nothing has been touched.
[[noreturn]] void RefuseRun(const TrustProblem& problem);

#endif  // QVUPGRADE_SUPPORT_TRUST_H

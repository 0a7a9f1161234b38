// The one map from what DOS answered to an I/O result code.
//
// Kept apart from the backend and free of DOS calls, so that a hosted unit
// test reaches it: DOSBox never raises INT 24h, so this is the only place
// where the critical-error arithmetic can be checked.
#ifndef QVUPGRADE_PLATFORM_DOS_DOS_ERRORS_H
#define QVUPGRADE_PLATFORM_DOS_DOS_ERRORS_H

#include <stdint.h>

#include "../platform.h"

// The critical-error numbers DOS gives in DI run from 0 (write-protected) to
// 12 (general failure) and a few more on later versions; the I/O result is
// 150 plus the number. A number above 31 is outside what any DOS gives and
// would not fit the one-byte exit code as 150 + n: it is a general failure.
constexpr uint8_t kLastCriticalNumber = 31;
constexpr uint8_t kCriticalGeneralFailure = 12;

inline IoResult CriticalErrorResult(uint8_t number) {
  if (number > kLastCriticalNumber) number = kCriticalGeneralFailure;
  return static_cast<IoResult>(kIoCriticalBase + number);
}

// What a DOS call was doing, where an answer means something of its own to
// that call.
enum class DosCall : uint8_t {
  Other,
  Commit,  // INT 21h 68h, which writes a file's buffers and directory entry
};

// DOS's "invalid function": the call is not one this DOS has.
constexpr uint16_t kDosInvalidFunction = 1;

// The result of a DOS call that returned with carry set: AX holds DOS's own
// error code, passed on as it is, unless the INT 24h handler answered a
// critical error during the call, whose number then decides. A carry with no
// code at all would read as success; it counts as a general failure. A DOS
// older than 3.3 has no commit and answers "invalid function"; its close
// writes what the commit would, and the run closes or releases the file
// before it ends, so there is nothing to make durable: success.
inline IoResult DosFailureResult(uint16_t dosCode, bool critical, uint8_t criticalNumber,
                                 DosCall call = DosCall::Other) {
  if (critical) return CriticalErrorResult(criticalNumber);
  if (dosCode == kIoOk) return CriticalErrorResult(kCriticalGeneralFailure);
  if (dosCode == kDosInvalidFunction && call == DosCall::Commit) return kIoOk;
  return dosCode;
}

#endif  // QVUPGRADE_PLATFORM_DOS_DOS_ERRORS_H

// The DOS backend's map from DOS answers to I/O result codes, on the host:
// DOSBox never raises INT 24h, so the critical-error arithmetic is checked
// here and nowhere else.
#include "../../platform/dos/dos_errors.h"

#include <gtest/gtest.h>

namespace {

struct CriticalCase {
  uint8_t number;
  IoResult result;
};

TEST(DosErrors, CriticalErrorNumberGives150PlusN) {
  const CriticalCase cases[] = {
      {0, 150},   // write-protected
      {2, 152},   // drive not ready
      {4, 154},   // data error
      {8, 158},   // sector not found
      {10, 160},  // write fault
      {11, 161},  // read fault
      {12, 162},  // general failure
      {15, 165},  // invalid disk change
      {31, 181},  // the highest number DOS can give
      {32, 162},  // beyond: a general failure, not a code that wraps the exit byte
      {255, 162},
  };
  for (const CriticalCase& c : cases) {
    EXPECT_EQ(CriticalErrorResult(c.number), c.result) << "critical error " << int(c.number);
  }
}

TEST(DosErrors, CriticalErrorDecidesOverTheCodeDosReturns) {
  // After "fail" DOS returns 53h (fail on INT 24h) or the call's own code.
  EXPECT_EQ(DosFailureResult(0x53, true, 0), 150);
  EXPECT_EQ(DosFailureResult(5, true, 2), 152);
  EXPECT_EQ(DosFailureResult(0x1F, true, 12), 162);
}

TEST(DosErrors, DosCodesArePassedOnAsTheyAre) {
  for (const uint16_t code : {2, 3, 4, 5, 6, 12, 15, 19, 32, 83, 255, 300}) {
    EXPECT_EQ(DosFailureResult(code, false, 7), code);
  }
}

TEST(DosErrors, CarryWithoutACodeIsNoSuccess) { EXPECT_EQ(DosFailureResult(0, false, 0), 162); }

// "Invalid function" from a DOS without a commit: nothing to make durable.
// From any other call, and with a critical error answered, the usual rules.
TEST(DosErrors, ACommitThatThisDosLacksSucceeds) {
  struct Row {
    uint16_t code;
    bool critical;
    uint8_t number;
    DosCall call;
    IoResult result;
  } rows[] = {
      {1, false, 0, DosCall::Commit, 0},   {1, false, 0, DosCall::Other, 1},
      {5, false, 0, DosCall::Commit, 5},   {6, false, 0, DosCall::Commit, 6},
      {1, true, 10, DosCall::Commit, 160}, {0, false, 0, DosCall::Commit, 162},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DosFailureResult(r.code, r.critical, r.number, r.call), r.result)
        << "code " << r.code << (r.call == DosCall::Commit ? " at a commit" : "");
  }
}

}  // namespace

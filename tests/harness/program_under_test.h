// The command that runs the program under test: the program itself, or, for
// a build for another machine, the emulator that runs it (QV_RUNNER) in
// front of it. A test binary that includes this defines QV_PROGRAM.
#ifndef QVUPGRADE_TESTS_HARNESS_PROGRAM_UNDER_TEST_H
#define QVUPGRADE_TESTS_HARNESS_PROGRAM_UNDER_TEST_H

#include <string>
#include <vector>

namespace qvtest {

inline std::vector<std::string> ProgramUnderTest() {
#ifdef QV_RUNNER
  return {QV_RUNNER, QV_PROGRAM};
#else
  return {QV_PROGRAM};
#endif
}

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_PROGRAM_UNDER_TEST_H

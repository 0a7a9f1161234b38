// The main of a cross test binary: the tests run the program built for
// another machine under its emulator. When the emulator or the program is
// missing, a run of a test exits 77, which CTest takes as skipped, saying
// why; listing the tests needs neither.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string WhyNotRunnable() {
  if (access(QV_RUNNER, X_OK) != 0) {
    return std::string(QV_RUNNER) + " is not installed (package qemu-user-static)";
  }
  if (access(QV_PROGRAM, X_OK) != 0) return QV_PROGRAM_MISSING;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    const std::string why = WhyNotRunnable();
    if (!why.empty()) {
      std::printf("skipped: %s\n", why.c_str());
      return 77;
    }
  }
  return RUN_ALL_TESTS();
}

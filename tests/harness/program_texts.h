// What the program writes, as the tests expect it: the one place that spells
// its messages. The screen streams use the harness's convention of "\f" for a
// clearing of the screen; a line end on the screen is CR LF on every build.
#ifndef QVUPGRADE_TESTS_HARNESS_PROGRAM_TEXTS_H
#define QVUPGRADE_TESTS_HARNESS_PROGRAM_TEXTS_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../../platform/locations.h"

namespace qvtest {

// The messages, without their line ends.
constexpr char kBannerText[] = "Upgrading from version 1.1 to version 1.11...";
constexpr char kDoneText[] = "Done.";
constexpr char kCorruptText[] = "QV.EXE is corrupt!";
constexpr char kNotFoundText[] = "QV.EXE not found!";
// The DOS program's refusal on a CPU older than the 386 (standard output),
// and its exit code.
constexpr char kNeeds386Text[] = "QVUPG needs a 386 or later.";
constexpr int kNeeds386Exit = 254;

// The screen streams the program writes: the clearing and the line in front
// of the banner; the line end and "Done." after the dots; the messages that
// end a run on a line of their own; the echo of a break.
inline std::string BannerStream() { return std::string("\f\r\n") + kBannerText; }
inline std::string DoneStream() { return std::string("\r\n") + kDoneText + "\r\n"; }
inline std::string CorruptStream() { return std::string(kCorruptText) + "\r\n"; }
inline std::string NotFoundStream() { return std::string(kNotFoundText) + "\r\n"; }
inline std::string BreakStream() { return "^C\r\n"; }

// The run-time error report of a failed checked step, as standard output
// receives it: "Runtime error NNN at SSSS:OOOO." and CR LF.
inline std::string RunErrorReport(int code, At where) {
  const auto location = static_cast<uint32_t>(where);
  char text[48];
  const int length = std::snprintf(text, sizeof text, "Runtime error %03d at %04X:%04X.\r\n", code,
                                   static_cast<unsigned>(location >> 16),
                                   static_cast<unsigned>(location & 0xFFFF));
  return {text, length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof text - 1)};
}

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_PROGRAM_TEXTS_H

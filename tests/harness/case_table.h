// The behavioural case table: fixture bytes in; exit code, standard output,
// screen and both files' bytes out. One table, read from tests/cases/, runs
// against every build of the program. This header holds the cases and their
// reading; case_fixture.h puts a case's files on the disk and compares them,
// screen_grid.h draws its screen stream. It includes both, so that a runner
// needs this header alone.
#ifndef QVUPGRADE_TESTS_HARNESS_CASE_TABLE_H
#define QVUPGRADE_TESTS_HARNESS_CASE_TABLE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "case_fixture.h"
#include "screen_grid.h"
#include "setup_record_bytes.h"

namespace qvtest {

// How a file of the fixture stands in the directory before the run.
struct FileFixture {
  enum class Kind { Absent, File, Directory };
  Kind kind = Kind::Absent;
  std::string name;  // the spelling in the directory
  Bytes bytes;       // content of a File
  bool readOnly = false;
};

// What a run must leave.
struct RunExpectation {
  std::vector<std::string> arguments;  // behind the program's name
  int exitCode = 0;
  std::string standardOutput;
  std::string screen;  // the byte stream the screen receives; "\f" marks a clearing
  enum class SetupAfter { Unchanged, Erased, StampPos };
  SetupAfter setupAfter = SetupAfter::Unchanged;
  int64_t stampPos = 0;  // with SetupAfter::StampPos
  bool targetStamped = false;
  uint32_t stampOffset = 0;  // with targetStamped: where the 7 bytes stand
  Bytes stampBytes;
};

struct Case {
  std::string name;
  std::string table = "cases.txt";  // the table it comes from
  int line = 0;                     // where the case starts in the table
  FileFixture setup;
  FileFixture target;
  std::vector<RunExpectation> runs;  // run one after another in one directory
  bool needsUnprivileged = false;    // a read-only fixture: root ignores permission bits
  std::vector<std::string> builds;   // the builds it runs on; empty: every build
  // The folder of the run directory that holds the fixture ("folder" in the
  // table); empty: the run directory itself. The program runs in the run
  // directory, so a case with a folder names it with -C.
  std::string folder;
};

// Names a case in test output.
void PrintTo(const Case& c, std::ostream* os);

// Reads the table; throws std::runtime_error naming the line of a fault.
// With `build` (hosted, windows or dos), only the cases that run on it, and
// {nl} and the texts read from files have that build's line end.
std::vector<Case> LoadCases(const std::string& path, const std::string& build = "");

// The table shipped in the source tree.
std::vector<Case> LoadDefaultCases();

// The table of argument cases shipped in the source tree, for one build.
std::vector<Case> LoadArgumentCases(const std::string& build);

// The cases of the table shipped in the source tree as runs with an option
// give them, each named after the case with the option's name in front:
// with -q, the screen of each run without its clearing, banner and dots
// ("Done." on its own line); with -C DIR, the fixture in a folder DIR of the
// run directory and every run as the table says.
std::vector<Case> QuietCases();
std::vector<Case> DirectoryCases();

// The expectation of a run made in the run directory `dir`: {rundir} in the
// table's texts stands for that directory's absolute path, as the program
// of the build names it (the hosted one by its real path, the Windows one
// under Wine on drive Z:, with backslashes); {sep} is the build's path
// separator.
RunExpectation InRunDirectory(const RunExpectation& want, const std::string& dir);

// The absolute path of the directory `dir` as the hosted program names it
// (its real path) and as the Windows program under Wine does (on drive Z:,
// with backslashes).
std::string PosixPathOf(const std::string& dir);
std::string WindowsPathOf(const std::string& dir);

// What a run with -q writes on the screen where the plain run writes
// `screen`.
std::string QuietScreen(const std::string& screen);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_CASE_TABLE_H

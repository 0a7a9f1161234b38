// The behavioural case table: fixture bytes in; exit code, standard output,
// screen and both files' bytes out. One table, read from tests/cases/, runs
// against every build of the program.
#ifndef QVUPGRADE_TESTS_HARNESS_CASE_TABLE_H
#define QVUPGRADE_TESTS_HARNESS_CASE_TABLE_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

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

// The bytes each file must hold after run `runIndex` (nullopt: erased or
// absent).
std::optional<Bytes> ExpectedSetup(const Case& c, size_t runIndex);
std::optional<Bytes> ExpectedTarget(const Case& c, size_t runIndex);

// The screen stream as a terminal-less hosted run writes it: the characters
// alone, clearings writing nothing.
std::string StreamWithoutClearing(const std::string& screen);

// An 80x25 text screen as DOS shows it: characters wrap at the right edge at
// once, the screen scrolls up at the bottom, "\f" clears it and homes the
// cursor. Rows are returned with trailing blanks removed.
struct ScreenGrid {
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  std::vector<std::string> rows = std::vector<std::string>(kRows, std::string(kColumns, ' '));
  int row = 0;
  int column = 0;
  void Put(const std::string& stream);
  std::vector<std::string> Lines() const;  // trailing blanks and empty last rows dropped
};

// Writes the fixture of `c` into the existing, empty directory `dir`.
void WriteFixture(const Case& c, const std::string& dir);

// Compares the files in `dir` after run `runIndex` with the expectation;
// returns one line per difference, empty when all match.
std::vector<std::string> CompareFiles(const Case& c, size_t runIndex, const std::string& dir);

// Describes the first difference between two byte strings, or "" when equal.
std::string FirstDifference(const Bytes& expected, const Bytes& actual);

// Readable form of a byte string for failure messages: printable ASCII as
// is, the rest as \xHH.
std::string Printable(const std::string& text);

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// `size` bytes of the table's letter filler: byte i is 'a' + i % 26, no '*'.
Bytes Letters(size_t size);

// Lets user 65534 work on the fixture in `dir`: read-only fixtures need a user
// whom permission bits bind, since root opens a read-only file for writing all
// the same. The folder and every file that is not read-only become writable
// for everybody.
void OpenFixtureToUnprivileged(const Case& c, const std::string& dir);

// A 385-byte setup record of filler with `stampPos` at offset 124 and
// `plainText` stored scrambled as the stamp text at offset 194.
Bytes MakeSetupRecord(int32_t stampPos, const std::string& plainText);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_CASE_TABLE_H

// A case's files on the disk: the fixture written into a folder before the
// runs, the bytes each file must hold after each run, and the comparison of
// the two; with the byte helpers that failure messages use.
#ifndef QVUPGRADE_TESTS_HARNESS_CASE_FIXTURE_H
#define QVUPGRADE_TESTS_HARNESS_CASE_FIXTURE_H

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "setup_record_bytes.h"

namespace qvtest {

struct Case;

// The bytes each file must hold after run `runIndex` (nullopt: erased or
// absent).
std::optional<Bytes> ExpectedSetup(const Case& c, size_t runIndex);
std::optional<Bytes> ExpectedTarget(const Case& c, size_t runIndex);

// The folder that holds the files of `c` in its run directory `dir`: `dir`
// itself, or the case's folder in it.
std::string FixtureFolder(const Case& c, const std::string& dir);

// Writes the fixture of `c` into the existing, empty directory `dir` (into
// its folder there, made here, for a case with a folder).
void WriteFixture(const Case& c, const std::string& dir);

// The user (and group) that the runs made unprivileged run as.
constexpr unsigned kUnprivilegedId = 65534;

// Gives the fixture in `dir` to user 65534, for the runs made as that user
// (ProcessOptions::unprivileged): read-only fixtures need a user whom
// permission bits bind. The folder and every entry of the fixture become
// that user's, with their modes as written, so that the run trusts them as
// it trusts a user's own installation.
void OpenFixtureToUnprivileged(const Case& c, const std::string& dir);

// Compares the files in `dir` after run `runIndex` with the expectation;
// returns one line per difference, empty when all match.
std::vector<std::string> CompareFiles(const Case& c, size_t runIndex, const std::string& dir);

// Describes the first difference between two byte strings, or "" when equal.
std::string FirstDifference(const Bytes& expected, const Bytes& actual);

// Readable form of a byte string for failure messages: printable ASCII as
// is, the rest as \xHH.
std::string Printable(const std::string& text);

// A whole file's bytes (none where it cannot be read), and a file written
// whole (throws std::runtime_error where it cannot be).
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// A sparse file of `size` bytes (at least 3), zero but for the tag "***" in
// its last three bytes, made or cut at `path`: a long scan that costs no disk
// space. Throws std::runtime_error where it cannot be made.
void WriteSparseTaggedTarget(const std::string& path, off_t size);

// Puts `data` at `offset` of `bytes`, growing it with zeros where it is
// shorter.
void Poke(Bytes& bytes, size_t offset, const Bytes& data);

// `size` bytes of the table's letter filler: byte i is 'a' + i % 26, no '*'.
Bytes Letters(size_t size);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_CASE_FIXTURE_H

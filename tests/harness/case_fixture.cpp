#include "case_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "case_table.h"

namespace qvtest {
namespace {

void WriteOne(const FileFixture& f, const std::string& dir) {
  const std::string path = dir + "/" + f.name;
  switch (f.kind) {
    case FileFixture::Kind::Absent:
      return;
    case FileFixture::Kind::Directory:
      if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
      return;
    case FileFixture::Kind::File:
      WriteFileBytes(path, f.bytes);
      if (f.readOnly && chmod(path.c_str(), 0444) != 0) {
        throw std::runtime_error("cannot make " + path + " read-only");
      }
      return;
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void CompareOne(const char* what, const FileFixture& f, const std::optional<Bytes>& expected,
                const std::string& dir, std::vector<std::string>& out) {
  const std::string path = dir + "/" + f.name;
  if (f.kind == FileFixture::Kind::Directory) {
    if (!IsDirectory(path)) out.push_back(std::string(what) + ": the directory is gone");
    return;
  }
  if (!expected) {
    if (Exists(path)) out.push_back(std::string(what) + ": should not exist, but does");
    return;
  }
  if (!Exists(path)) {
    out.push_back(std::string(what) + ": missing");
    return;
  }
  const std::string diff = FirstDifference(*expected, ReadFileBytes(path));
  if (!diff.empty()) out.push_back(std::string(what) + ": " + diff);
}

}  // namespace

std::optional<Bytes> ExpectedSetup(const Case& c, size_t runIndex) {
  if (c.setup.kind != FileFixture::Kind::File) return std::nullopt;
  Bytes bytes = c.setup.bytes;
  for (size_t r = 0; r <= runIndex && r < c.runs.size(); ++r) {
    const RunExpectation& run = c.runs[r];
    if (run.setupAfter == RunExpectation::SetupAfter::Erased) return std::nullopt;
    if (run.setupAfter == RunExpectation::SetupAfter::StampPos) {
      PutStampPos(bytes, static_cast<uint32_t>(run.stampPos));
    }
  }
  return bytes;
}

std::optional<Bytes> ExpectedTarget(const Case& c, size_t runIndex) {
  if (c.target.kind != FileFixture::Kind::File) return std::nullopt;
  Bytes bytes = c.target.bytes;
  for (size_t r = 0; r <= runIndex && r < c.runs.size(); ++r) {
    const RunExpectation& run = c.runs[r];
    if (run.targetStamped) Poke(bytes, run.stampOffset, run.stampBytes);
  }
  return bytes;
}

// The folder that holds the fixture's files.
std::string FixtureFolder(const Case& c, const std::string& dir) {
  return c.folder.empty() ? dir : dir + "/" + c.folder;
}

void WriteFixture(const Case& c, const std::string& dir) {
  const std::string folder = FixtureFolder(c, dir);
  if (!c.folder.empty() && mkdir(folder.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot make " + folder);
  }
  WriteOne(c.setup, folder);
  WriteOne(c.target, folder);
}

void OpenFixtureToUnprivileged(const Case& c, const std::string& dir) {
  const std::string folder = FixtureFolder(c, dir);
  for (const std::string& d : {dir, folder}) {
    if (chown(d.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) {
      throw std::runtime_error("cannot give " + d + " to user 65534");
    }
  }
  for (const FileFixture* f : {&c.setup, &c.target}) {
    const std::string path = folder + "/" + f->name;
    if (f->kind != FileFixture::Kind::Absent &&
        chown(path.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) {
      throw std::runtime_error("cannot give " + path + " to user 65534");
    }
  }
}

std::vector<std::string> CompareFiles(const Case& c, size_t runIndex, const std::string& dir) {
  std::vector<std::string> out;
  const std::string folder = FixtureFolder(c, dir);
  CompareOne("setup file", c.setup, ExpectedSetup(c, runIndex), folder, out);
  CompareOne("target file", c.target, ExpectedTarget(c, runIndex), folder, out);
  // Nothing but the two files may be there afterwards, and in the run
  // directory of a fixture in a folder nothing but the folder.
  const auto onlyThese = [&](const std::string& where, const std::vector<std::string>& names) {
    DIR* d = opendir(where.c_str());
    if (d == nullptr) {
      out.push_back("cannot read " + where);
      return;
    }
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." ||
          std::find(names.begin(), names.end(), name) != names.end()) {
        continue;
      }
      std::string entry = "unexpected entry " + name;
      entry += " in " + where;
      out.push_back(entry);
    }
    closedir(d);
  };
  onlyThese(folder, {c.setup.name, c.target.name});
  if (!c.folder.empty()) onlyThese(dir, {c.folder});
  return out;
}

std::string FirstDifference(const Bytes& expected, const Bytes& actual) {
  if (expected == actual) return "";
  std::ostringstream s;
  const size_t n = std::min(expected.size(), actual.size());
  size_t i = 0;
  while (i < n && expected[i] == actual[i]) ++i;
  s << "size " << actual.size() << " (expected " << expected.size() << ")";
  if (i < n) {
    s << ", first difference at offset " << i << ": 0x" << std::hex << int(actual[i])
      << " (expected 0x" << int(expected[i]) << ")";
  }
  return s.str();
}

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char ch : text) {
    if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteSparseTaggedTarget(const std::string& path, off_t size) {
  if (size < 3) throw std::runtime_error("a tagged target needs 3 bytes at least");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const bool ok = ftruncate(fd, size) == 0 && pwrite(fd, "***", 3, size - 3) == 3;
  const bool closed = close(fd) == 0;
  if (!ok || !closed) throw std::runtime_error("cannot write " + path);
}

void Poke(Bytes& bytes, size_t offset, const Bytes& data) {
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes Letters(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>('a' + i % 26);
  return out;
}

}  // namespace qvtest

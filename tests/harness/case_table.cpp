// Reads the case language: a case names the two files before the run and
// what each run must give; see the head of tests/cases/cases.txt.
#include "case_table.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "program_texts.h"

#ifndef QV_CASES_DIR
#error "QV_CASES_DIR must name the folder of the case table"
#endif
#ifndef QV_VERSION
#error "QV_VERSION must be the program's version, from the build"
#endif

namespace qvtest {
namespace {

// What {rundir} expands to while the table is read, one mark for each way
// of naming the directory, replaced when the directory is known.
constexpr char kRunDirectoryPosix[] = "\x01{rundir}\x01";
constexpr char kRunDirectoryWindows[] = "\x02{rundir}\x02";

void ReplaceAll(std::string& text, const std::string& mark, const std::string& by) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
}

[[noreturn]] void Fail(int line, const std::string& what) {
  throw std::runtime_error("case table line " + std::to_string(line) + ": " + what);
}

// Splits a line into tokens at blanks outside double quotes.
std::vector<std::string> Tokens(const std::string& line, int lineNo) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  bool any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (quoted) {
      current += ch;
      if (ch == '\\' && i + 1 < line.size()) {
        current += line[++i];
      } else if (ch == '"') {
        quoted = false;
      }
    } else if (ch == '"') {
      quoted = true;
      any = true;
      current += ch;
    } else if (ch == ' ' || ch == '\t') {
      if (any) out.push_back(current);
      current.clear();
      any = false;
    } else if (ch == '#' && !any) {
      break;
    } else {
      current += ch;
      any = true;
    }
  }
  if (quoted) Fail(lineNo, "unterminated string");
  if (any) out.push_back(current);
  return out;
}

// A quoted string with C escapes (\r \n \t \\ \" \xHH), then the {NAME}
// expansions: {dots:N}, {clear} and the table's own definitions.
std::string Unquote(const std::string& token, int lineNo,
                    const std::map<std::string, std::string>& defines) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    Fail(lineNo, "expected a quoted string, got " + token);
  }
  std::string raw;
  for (size_t i = 1; i + 1 < token.size(); ++i) {
    char ch = token[i];
    if (ch != '\\') {
      raw += ch;
      continue;
    }
    ch = token[++i];
    switch (ch) {
      case 'r':
        raw += '\r';
        break;
      case 'n':
        raw += '\n';
        break;
      case 't':
        raw += '\t';
        break;
      case 'x': {
        if (i + 2 >= token.size()) Fail(lineNo, "short \\x escape");
        raw += static_cast<char>(std::stoi(token.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      }
      default:
        raw += ch;
        break;
    }
  }
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '{') {
      out += raw[i];
      continue;
    }
    const size_t end = raw.find('}', i);
    if (end == std::string::npos) Fail(lineNo, "unterminated {");
    const std::string name = raw.substr(i + 1, end - i - 1);
    if (name == "clear") {
      out += '\f';
    } else if (name.rfind("dots:", 0) == 0) {
      out += std::string(std::stoul(name.substr(5)), '.');
    } else if (defines.count(name) != 0) {
      out += defines.at(name);
    } else {
      Fail(lineNo, "unknown {" + name + "}");
    }
    i = end;
  }
  return out;
}

int64_t Number(const std::string& text, int lineNo) {
  try {
    size_t used = 0;
    const int64_t value = std::stoll(text, &used, 0);
    if (used != text.size()) Fail(lineNo, "not a number: " + text);
    return value;
  } catch (const std::logic_error&) {
    Fail(lineNo, "not a number: " + text);
  }
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A target's filler: letters by default, which hold no '*'; "random" gives
// pseudo-random bytes without '*'.
Bytes TargetFiller(size_t size, const std::string& fill, int lineNo) {
  Bytes out(size);
  if (fill == "letters") {
    out = Letters(size);
  } else if (fill == "random") {
    uint32_t state = 0x12345678u;
    for (size_t i = 0; i < size; ++i) {
      do {
        state = state * 1103515245u + 12345u;
      } while (static_cast<uint8_t>(state >> 16) == '*');
      out[i] = static_cast<uint8_t>(state >> 16);
    }
  } else if (fill == "zero") {
  } else {
    Fail(lineNo, "unknown fill " + fill);
  }
  return out;
}

void ParseFile(FileFixture& file, bool isSetup, const std::vector<std::string>& args, int lineNo,
               const std::map<std::string, std::string>& defines) {
  file.kind = FileFixture::Kind::File;
  std::optional<size_t> size;
  std::string fill = "letters";
  std::optional<int64_t> pos;
  std::optional<std::string> text;
  if (isSetup) text = kReferenceStamp;  // the stamp text unless a case says otherwise
  std::optional<int64_t> length;
  std::vector<std::pair<size_t, Bytes>> pokes;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const size_t eq = a.find('=');
    const std::string key = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (a == "none") {
      file.kind = FileFixture::Kind::Absent;
    } else if (a == "dir") {
      file.kind = FileFixture::Kind::Directory;
    } else if (a == "ro") {
      file.readOnly = true;
    } else if (key == "name") {
      file.name = value;
    } else if (key == "size") {
      size = static_cast<size_t>(Number(value, lineNo));
    } else if (key == "fill" && !isSetup) {
      fill = value;
    } else if (key == "pos" && isSetup) {
      pos = Number(value, lineNo);
    } else if (key == "text" && isSetup) {
      text = Unquote(value, lineNo, defines);
    } else if (key == "len" && isSetup) {
      length = Number(value, lineNo);
    } else if (key == "at") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) Fail(lineNo, "at=OFFSET:\"bytes\"");
      pokes.emplace_back(static_cast<size_t>(Number(value.substr(0, colon), lineNo)),
                         ToBytes(Unquote(value.substr(colon + 1), lineNo, defines)));
    } else {
      Fail(lineNo, "unknown " + args[0] + " setting " + a);
    }
  }
  if (isSetup) {
    // A record of recognisable filler, the fields on it, then cut or extended
    // to the size asked for.
    const size_t full = std::max(record::kSize, size.value_or(record::kSize));
    file.bytes = TableFiller(full);
    if (pos) PutStampPos(file.bytes, static_cast<uint32_t>(*pos));
    if (text) {
      if (text->size() > record::kStampTextRoom) Fail(lineNo, "text too long");
      PutStampText(file.bytes, *text);
    }
    if (length) file.bytes[record::kStampTextOffset] = static_cast<uint8_t>(*length);
    for (const auto& [offset, data] : pokes) Poke(file.bytes, offset, data);
    file.bytes.resize(size.value_or(record::kSize));
  } else {
    file.bytes = TargetFiller(size.value_or(0), fill, lineNo);
    for (const auto& [offset, data] : pokes) Poke(file.bytes, offset, data);
  }
}

void ParseAfter(RunExpectation& run, const std::vector<std::string>& args, int lineNo,
                const std::map<std::string, std::string>& defines) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "setup=unchanged") {
      run.setupAfter = RunExpectation::SetupAfter::Unchanged;
    } else if (a == "setup=erased") {
      run.setupAfter = RunExpectation::SetupAfter::Erased;
    } else if (a.rfind("setup=pos:", 0) == 0) {
      run.setupAfter = RunExpectation::SetupAfter::StampPos;
      run.stampPos = Number(a.substr(10), lineNo);
    } else if (a == "target=unchanged") {
      run.targetStamped = false;
    } else if (a.rfind("target=stamp:", 0) == 0) {
      const std::string rest = a.substr(13);
      const size_t colon = rest.find(':');
      if (colon == std::string::npos) Fail(lineNo, "target=stamp:OFFSET:\"7 bytes\"");
      run.targetStamped = true;
      run.stampOffset = static_cast<uint32_t>(Number(rest.substr(0, colon), lineNo));
      run.stampBytes = ToBytes(Unquote(rest.substr(colon + 1), lineNo, defines));
      if (run.stampBytes.size() != 7) Fail(lineNo, "a stamp is 7 bytes");
    } else {
      Fail(lineNo, "unknown after setting " + a);
    }
  }
}

}  // namespace

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name << " (" << c.table << " line " << c.line << ")";
}

std::vector<Case> LoadCases(const std::string& path, const std::string& build) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Case> cases;
  std::map<std::string, std::string> defines;
  // The line end of what the program writes to its standard streams.
  const std::string lineEnd = build == "hosted" || build.empty() ? "\n" : "\r\n";
  defines["nl"] = lineEnd;
  // The program the table is read for, as the names of its files spell it.
  defines["program"] = build.empty() ? "hosted" : build;
  // The run directory, absolute, and the path separator, as the build's
  // program names them.
  defines["rundir"] = build == "windows" ? kRunDirectoryWindows : kRunDirectoryPosix;
  defines["sep"] = build == "windows" ? "\\" : "/";
  // The version of the build, from project() in CMakeLists.txt.
  defines["project_version"] = QV_VERSION;
  // The program's messages as its screen receives them.
  defines["banner"] = BannerStream();
  defines["done"] = DoneStream();
  defines["corrupt"] = CorruptStream();
  defines["notfound"] = NotFoundStream();
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::vector<std::string> args = Tokens(line, lineNo);
    if (args.empty()) continue;
    const std::string& word = args[0];
    if (word == "define" && args.size() == 4 && args[2] == "file") {
      // A text kept in a file beside the table, its line ends the build's.
      const std::string name = Unquote(args[3], lineNo, defines);
      const size_t slash = path.find_last_of('/');
      const std::string file = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + name;
      const Bytes bytes = ReadFileBytes(file);
      if (bytes.empty()) Fail(lineNo, "cannot read " + file);
      std::string text;
      for (const uint8_t b : bytes)
        text += b == '\n' ? lineEnd : std::string(1, static_cast<char>(b));
      defines[args[1]] = text;
      continue;
    }
    if (word == "define") {
      if (args.size() != 3) Fail(lineNo, "define NAME \"text\"");
      defines[args[1]] = Unquote(args[2], lineNo, defines);
      continue;
    }
    if (word == "case") {
      if (args.size() != 2) Fail(lineNo, "case NAME");
      Case c;
      c.name = args[1];
      c.table = path.substr(path.find_last_of('/') + 1);
      c.line = lineNo;
      c.setup.name = "setup.qv";
      c.target.name = "qv.exe";
      c.runs.emplace_back();
      cases.push_back(c);
      continue;
    }
    if (cases.empty()) Fail(lineNo, word + " outside a case");
    Case& c = cases.back();
    RunExpectation& run = c.runs.back();
    if (word == "setup") {
      ParseFile(c.setup, true, args, lineNo, defines);
    } else if (word == "target") {
      ParseFile(c.target, false, args, lineNo, defines);
    } else if (word == "run") {
      // An erasure in an earlier run holds for the later ones: ExpectedSetup
      // reads the runs in order.
      c.runs.emplace_back();
    } else if (word == "exit") {
      if (args.size() != 2) Fail(lineNo, "exit N");
      run.exitCode = static_cast<int>(Number(args[1], lineNo));
    } else if (word == "stdout" || word == "screen") {
      std::string text;
      for (size_t i = 1; i < args.size(); ++i) text += Unquote(args[i], lineNo, defines);
      (word == "stdout" ? run.standardOutput : run.screen) = text;
    } else if (word == "after") {
      ParseAfter(run, args, lineNo, defines);
    } else if (word == "args") {
      for (size_t i = 1; i < args.size(); ++i) {
        run.arguments.push_back(Unquote(args[i], lineNo, defines));
      }
    } else if (word == "folder") {
      if (args.size() != 2) Fail(lineNo, "folder \"NAME\"");
      c.folder = Unquote(args[1], lineNo, defines);
    } else if (word == "on") {
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "hosted" && args[i] != "windows" && args[i] != "dos") {
          Fail(lineNo, "unknown build " + args[i]);
        }
        c.builds.push_back(args[i]);
      }
    } else {
      Fail(lineNo, "unknown line " + word);
    }
  }
  for (Case& c : cases) c.needsUnprivileged = c.setup.readOnly || c.target.readOnly;
  if (!build.empty()) {
    cases.erase(std::remove_if(cases.begin(), cases.end(),
                               [&](const Case& c) {
                                 return !c.builds.empty() &&
                                        std::find(c.builds.begin(), c.builds.end(), build) ==
                                            c.builds.end();
                               }),
                cases.end());
  }
  return cases;
}

std::vector<Case> LoadDefaultCases() { return LoadCases(std::string(QV_CASES_DIR) + "/cases.txt"); }

std::vector<Case> LoadArgumentCases(const std::string& build) {
  return LoadCases(std::string(QV_CASES_DIR) + "/arguments.txt", build);
}

std::string PosixPathOf(const std::string& dir) {
  char real[PATH_MAX];
  return realpath(dir.c_str(), real) != nullptr ? real : dir;
}

std::string WindowsPathOf(const std::string& dir) {
  std::string windows = "Z:" + PosixPathOf(dir);
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

RunExpectation InRunDirectory(const RunExpectation& want, const std::string& dir) {
  RunExpectation out = want;
  for (std::string* text : {&out.standardOutput, &out.screen}) {
    ReplaceAll(*text, kRunDirectoryPosix, PosixPathOf(dir));
    ReplaceAll(*text, kRunDirectoryWindows, WindowsPathOf(dir));
  }
  return out;
}

std::string QuietScreen(const std::string& screen) {
  const std::string banner = BannerStream();
  if (screen.rfind(banner, 0) != 0) return screen;
  std::string rest = screen.substr(banner.size());
  rest.erase(0, rest.find_first_not_of('.'));
  // The line end that ends the banner's line goes with the banner.
  if (rest.rfind(DoneStream(), 0) == 0) rest.erase(0, 2);
  return rest;
}

std::vector<Case> QuietCases() {
  std::vector<Case> cases = LoadDefaultCases();
  for (Case& c : cases) {
    c.name = "quiet_" + c.name;
    for (RunExpectation& run : c.runs) {
      run.arguments.insert(run.arguments.begin(), "-q");
      run.screen = QuietScreen(run.screen);
    }
  }
  return cases;
}

std::vector<Case> DirectoryCases() {
  std::vector<Case> cases = LoadDefaultCases();
  for (Case& c : cases) {
    c.name = "directory_" + c.name;
    c.folder = "inst";
    for (RunExpectation& run : c.runs) {
      run.arguments.insert(run.arguments.begin(), {"-C", c.folder});
    }
  }
  return cases;
}

}  // namespace qvtest

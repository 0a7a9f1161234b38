#include "dos_session.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace qvtest {
namespace {

void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) throw std::runtime_error("cannot make " + path);
  chmod(path.c_str(), 0777);
}

void CopyProgram(const std::string& from, const std::string& to) {
  const Bytes bytes = ReadFileBytes(from);
  if (bytes.empty()) {
    throw std::runtime_error(from + " is missing: build the dos preset first (cmake --preset dos " +
                             "&& cmake --build --preset dos)");
  }
  WriteFileBytes(to, bytes);
  chmod(to.c_str(), 0666);
}

// Where the session script puts drive C: inside DOSBox-X, the file the
// batch file writes at its end, and the script's status for a crash.
constexpr const char* kDosboxXDrive = "/home/web_user/c";
constexpr const char* kDoneMarker = "QVDONE.TXT";
constexpr int kSessionCrashed = 3;

// A folder's files and subfolders as they were, to put back.
struct FolderCopy {
  struct Entry {
    std::string name;
    bool directory = false;
    mode_t mode = 0;
    Bytes bytes;
  };
  std::vector<Entry> entries;  // a folder before what is in it
};

// What `dir` holds, a folder before what is in it, each name relative to
// `dir`; an entry that cannot be looked at is left out.
void CopyFolder(const std::string& dir, FolderCopy& out) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code unseen;
    const fs::file_status st = it->symlink_status(unseen);
    if (unseen) continue;
    FolderCopy::Entry entry{it->path().lexically_relative(dir).string(),
                            fs::is_directory(st),
                            static_cast<mode_t>(st.permissions()),
                            {}};
    if (fs::is_regular_file(st)) entry.bytes = ReadFileBytes(it->path().string());
    out.entries.push_back(entry);
  }
  if (error) throw std::runtime_error("cannot read " + dir);
}

void RemoveInside(const std::string& dir) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

void PutBack(const std::string& dir, const FolderCopy& copy) {
  RemoveInside(dir);
  for (const FolderCopy::Entry& e : copy.entries) {
    const std::string path = dir + "/" + e.name;
    if (e.directory) {
      mkdir(path.c_str(), 0777);
    } else {
      WriteFileBytes(path, e.bytes);
    }
    chmod(path.c_str(), e.mode);
  }
}

// DOSBox-X of the package sometimes crashes as a program ends after it
// wrote to a redirected standard output. A run that meets the crash is
// made again, in a new session, from the files it started from, and so is
// every run after it; a run that meets it kMaxCrashes times ends the tests.
// A check run, which ends with a line on a redirected standard output and
// its files still open, meets it more often on a loaded machine (seen: four
// times in a row on 2 cores): each time is said, so none goes unseen.
constexpr int kMaxCrashes = 8;

}  // namespace

bool IsKnownCrash(const std::string& log) {
  const size_t at = log.find("RuntimeError: null function or function signature mismatch");
  if (at == std::string::npos) return false;
  const size_t close = log.find("DOS_CloseFile", at);
  return close != std::string::npos && log.find("DOS_Terminate", close) != std::string::npos;
}

std::optional<Dump> ParseDump(const Bytes& bytes) {
  constexpr size_t kLogStart = kDumpHeader + kRows * kColumns * 2;
  if (bytes.size() != kLogStart + 2 + kLoggedCalls * kLogEntrySize) return std::nullopt;
  if (bytes[0] != 'Q' || bytes[1] != 'V' || bytes[2] != 'D' || bytes[3] != '1') return std::nullopt;
  Dump d;
  d.exitCode = bytes[4];
  d.exitKind = bytes[5];
  d.execError = bytes[6] | bytes[7] << 8;
  d.mode = bytes[8];
  d.columns = bytes[9];
  d.cursorRow = bytes[10];
  d.cursorColumn = bytes[11];
  d.vectors = bytes[12];
  d.keysLeft = bytes[13];
  d.breakFired = bytes[14] == 1;
  d.criticalAnswer = bytes[15];
  for (int r = 0; r < kRows; ++r) {
    std::string row;
    std::vector<int> attrs;
    for (int c = 0; c < kColumns; ++c) {
      row += static_cast<char>(bytes[kDumpHeader + (r * kColumns + c) * 2]);
      attrs.push_back(bytes[kDumpHeader + (r * kColumns + c) * 2 + 1]);
    }
    d.chars.push_back(row);
    d.attrs.push_back(attrs);
  }
  d.callCount = bytes[kLogStart] | bytes[kLogStart + 1] << 8;
  for (size_t i = 0; i < std::min<size_t>(d.callCount, kLoggedCalls); ++i) {
    const uint8_t* e = &bytes[kLogStart + 2 + i * kLogEntrySize];
    d.calls.push_back(
        LoggedCall{e[0], static_cast<char>(e[1]), e[2] | e[3] << 8, e[4] | e[5] << 8, e[6] != 0});
  }
  return d;
}

ScreenGrid StartGrid(const ScreenSetup& s, char fill) {
  ScreenGrid g;
  if (!IsTextMode(s.mode)) return g;
  for (int r = 0; r < kRows; ++r) {
    g.rows[r] = std::string(kColumns, fill != 0 ? fill : static_cast<char>('A' + r % 26));
  }
  g.row = s.row;
  g.column = s.column;
  return g;
}

std::string WritesCommitsErasures(const Dump& dump) {
  std::map<int, char> fileOf;
  std::string out;
  for (const LoggedCall& call : dump.calls) {
    if (call.function == 0x3D && !call.failed) fileOf[call.result] = call.letter;
    char kind = 0;
    char file = '?';
    if (call.function == 0x40) kind = 'W';
    if (call.function == 0x68) kind = 'F';
    if (call.function == 0x41) kind = 'E';
    if (kind == 0) continue;
    if (call.function == 0x41) {
      file = call.letter;
    } else if (fileOf.count(call.handle) != 0) {
      file = fileOf[call.handle];
    }
    if (!out.empty()) out += ' ';
    out += kind;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(file)));
    if (call.failed) out += '!';
  }
  return out;
}

std::optional<std::string> FindNoCase(const std::string& dir, const std::string& name) {
  std::optional<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (strcasecmp(e->d_name, name.c_str()) == 0) found = dir + "/" + e->d_name;
    }
    closedir(d);
  }
  return found;
}

Emulator SelectedEmulator() {
  const char* chosen = std::getenv("QV_DOS_EMULATOR");
  return chosen != nullptr && std::string(chosen) == "dosbox-x" ? Emulator::DosboxX
                                                                : Emulator::Dosbox;
}

const char* EmulatorName() {
  return SelectedEmulator() == Emulator::DosboxX ? "DOSBox-X" : "DOSBox";
}

std::string EmulatorUnavailable() {
  if (SelectedEmulator() != Emulator::DosboxX) return "";
  const std::string node = QV_NODE;
  if (node.empty() || node.find("NOTFOUND") != std::string::npos) {
    return "DOSBox-X is not available: node was not found when the build was configured";
  }
  if (ReadFileBytes(std::string(QV_EMULATORS_DIST) + "/emulators.js").empty()) {
    return std::string("DOSBox-X is not available: the npm package emulators is not in ") +
           QV_EMULATORS_DIST + " (tools/test.sh installs it where npm works)";
  }
  return "";
}

DosDrive::DosDrive() {
  chmod(root_.path().c_str(), 0777);
  MakeDirectory(Drive());
  MakeDirectory(Drive() + "/K");
  MakeDirectory(Drive() + "/OUT");
  MakeDirectory(root_.path() + "/home");
  CopyProgram(QV_DOS_PROGRAM, Drive() + "/QVUPG.COM");
  CopyProgram(QV_DOS_DRIVER, Drive() + "/QVDRIVER.COM");
  CopyProgram(QV_DOS_CPU_PROBE, Drive() + "/QVCPU.COM");
}

std::string DosDrive::CaseFolder(const std::string& name) {
  const std::string path = Drive() + "/K/" + name;
  MakeDirectory(path);
  return path;
}

DosDrive::End DosDrive::Run(const std::vector<std::string>& lines, const std::string& cycles,
                            const std::string& cpuType, std::string* log) {
  const bool dosboxX = SelectedEmulator() == Emulator::DosboxX;
  std::string batch = "@echo off\r\n";
  for (const std::string& l : lines) batch += l + "\r\n";
  // DOSBox-X's session does not end at "exit": the batch file's last
  // line tells it that it is done.
  if (dosboxX) batch += std::string("echo done>\\") + kDoneMarker + "\r\n";
  WriteFileBytes(Drive() + "/RUN.BAT", Bytes(batch.begin(), batch.end()));
  if (const auto marker = FindNoCase(Drive(), kDoneMarker)) std::remove(marker->c_str());
  const std::string config = root_.path() + "/dosbox.conf";
  const std::string text =
      "[sdl]\nfullscreen=false\n"
      "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
      "[cpu]\ncore=auto\ncycles=" +
      cycles + "\n" + (cpuType.empty() ? "" : "cputype=" + cpuType + "\n") +
      "[mixer]\nnosound=true\n"
      "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
      "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[midi]\nmpu401=none\n"
      "[dos]\nkeyboardlayout=none\n"
      "[autoexec]\nmount c \"" +
      (dosboxX ? std::string(kDosboxXDrive) : Drive()) + "\"\nc:\ncall \\RUN.BAT\nexit\n";
  WriteFileBytes(config, Bytes(text.begin(), text.end()));

  ProcessOptions options;
  options.directory = root_.path();
  options.timeoutSeconds = 120;
  if (dosboxX) {
    // The session script copies the drive into the emulator and back.
    options.argv = {QV_NODE, QV_DOSBOX_X_SESSION, QV_EMULATORS_DIST, config, Drive(), kDoneMarker,
                    "100"};
  } else {
    options.argv = {QV_DOSBOX, "-conf", config};
    options.unprivileged = IsRoot();
    options.environment = {"HOME=" + root_.path() + "/home", "SDL_VIDEODRIVER=dummy",
                           "SDL_AUDIODRIVER=dummy"};
  }
  const ProcessResult result = RunProcess(options);
  *log = result.standardOutput + result.standardError;
  if (result.timedOut) return End::Failed;
  if (result.exitCode == 0) return End::Finished;
  if (dosboxX && result.exitCode == kSessionCrashed) return End::Crashed;
  return End::Failed;
}

std::string DriverLine(const ScreenSetup& s, unsigned ticks, const std::string& folder,
                       const std::string& out, bool redirect, const CallFault& fault,
                       unsigned closeHandles, const std::vector<std::string>& arguments) {
  char line[200];
  std::snprintf(line, sizeof line,
                "cd \\K\\%s\r\n\\QVDRIVER.COM %x %x %d %d %u %x %u %u %x \\OUT\\%s.S \\QVUPG.COM",
                folder.c_str(), s.mode, s.attribute, s.row, s.column, ticks, fault.function,
                fault.nth, fault.number, closeHandles, out.c_str());
  std::string command = line;
  for (const std::string& a : arguments) command += " " + a;
  return command + (redirect ? " > \\OUT\\" + out + ".O" : std::string());
}

void Collect(const DosDrive& drive, const std::string& out, RunOutcome& outcome) {
  if (const auto dump = FindNoCase(drive.Out(), out + ".S")) {
    outcome.dump = ParseDump(ReadFileBytes(*dump));
  }
  if (const auto so = FindNoCase(drive.Out(), out + ".O")) {
    const Bytes bytes = ReadFileBytes(*so);
    outcome.standardOutput = std::string(bytes.begin(), bytes.end());
  }
}

std::string RunJobs(DosDrive& drive, const std::vector<Job>& jobs, const std::string& cycles,
                    const std::string& cpuType, std::vector<std::string>* runAgain) {
  std::map<size_t, int> crashes;
  size_t next = 0;
  while (next < jobs.size()) {
    std::vector<FolderCopy> before(jobs.size() - next);
    std::vector<std::string> lines;
    for (size_t k = next; k < jobs.size(); ++k) {
      CopyFolder(jobs[k].folder, before[k - next]);
      lines.push_back(jobs[k].lines);
    }
    std::string log;
    const DosDrive::End end = drive.Run(lines, cycles, cpuType, &log);
    if (end == DosDrive::End::Finished) return "";
    if (end == DosDrive::End::Failed) {
      return std::string(EmulatorName()) + " did not finish a session:\n" + log;
    }
    // Only the known crash is met by running again; any other ends the tests.
    if (!IsKnownCrash(log)) {
      return std::string(EmulatorName()) + " crashed in a way not known:\n" + log;
    }
    // The first run that left no dump met the crash, or had not started.
    size_t victim = next;
    while (victim < jobs.size() && FindNoCase(drive.Out(), jobs[victim].out + ".S")) ++victim;
    if (victim == jobs.size()) return "";
    if (++crashes[victim] >= kMaxCrashes) {
      return std::string(EmulatorName()) + " crashed " + std::to_string(kMaxCrashes) +
             " times at " + jobs[victim].label + ":\n" + log;
    }
    PutBack(jobs[victim].folder, before[victim - next]);
    // The redirection makes the .O file as the run starts: without it the
    // crash came before the run, which is then no run made again.
    bool started = !jobs[victim].redirected;
    if (const auto so = FindNoCase(drive.Out(), jobs[victim].out + ".O")) {
      started = true;
      std::remove(so->c_str());
    }
    if (started) {
      std::printf("%s crashed at %s:\n%s\n", EmulatorName(), jobs[victim].label.c_str(),
                  log.c_str());
      runAgain->push_back(jobs[victim].label);
    }
    next = victim;
  }
  return "";
}

std::optional<CpuProbe> ParseCpuProbe(const Bytes& b) {
  if (b.size() != 16 || b[0] != 'Q' || b[1] != 'V' || b[2] != 'C' || b[3] != '1') {
    return std::nullopt;
  }
  CpuProbe p;
  p.exitCode = b[4];
  p.exitKind = b[5];
  p.execError = b[6] | b[7] << 8;
  p.otherCalls = b[8] | b[9] << 8;
  p.vectors = b[10];
  for (int i = 0; i < std::min(p.otherCalls, 5); ++i) p.firstCalls.push_back(b[11 + i]);
  return p;
}

}  // namespace qvtest

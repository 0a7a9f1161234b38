// The program against directory entries that are not what the name promises:
// "setup.qv" or "qv.exe" as a directory, a FIFO, a socket, a device, a link
// to a device, a dangling link, a link loop, an empty file; and names that
// differ only in case from another entry. Each takes its way out at once:
// the run never blocks and never reads without end (RunProgram gives up
// after 20 seconds), and the entry is left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "../harness/program_texts.h"
#include "fault_fixture.h"

namespace qvtest {
namespace {

enum class Kind {
  Directory,
  Fifo,
  Socket,
  CharDevice,    // a device node of its own, like /dev/zero
  LinkToZero,    // a symbolic link to /dev/zero, which reads without end
  LinkToNull,    // a symbolic link to /dev/null
  LinkToFolder,  // a symbolic link to a directory
  DanglingLink,  // a symbolic link to nothing
  LinkLoop,      // a symbolic link to itself
  EmptyFile,
};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Directory:
      return "directory";
    case Kind::Fifo:
      return "fifo";
    case Kind::Socket:
      return "socket";
    case Kind::CharDevice:
      return "device";
    case Kind::LinkToZero:
      return "link_to_dev_zero";
    case Kind::LinkToNull:
      return "link_to_dev_null";
    case Kind::LinkToFolder:
      return "link_to_a_folder";
    case Kind::DanglingLink:
      return "dangling_link";
    case Kind::LinkLoop:
      return "link_loop";
    case Kind::EmptyFile:
      return "empty_file";
  }
  return "?";
}

// Makes the entry; false with a reason when this machine cannot.
bool MakeEntry(Kind kind, const std::string& path, std::string* why) {
  int r = 0;
  switch (kind) {
    case Kind::Directory:
      r = mkdir(path.c_str(), 0755);
      break;
    case Kind::Fifo:
      r = mkfifo(path.c_str(), 0666);
      break;
    case Kind::Socket: {
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      if (path.size() >= sizeof address.sun_path) {
        *why = "the temporary folder's path is too long for a socket";
        return false;
      }
      memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      r = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
      close(fd);
      break;
    }
    case Kind::CharDevice:
      if (!IsRoot()) {
        *why = "making a device node needs root";
        return false;
      }
      r = mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5));
      break;
    case Kind::LinkToZero:
      r = symlink("/dev/zero", path.c_str());
      break;
    case Kind::LinkToNull:
      r = symlink("/dev/null", path.c_str());
      break;
    case Kind::LinkToFolder:
      r = symlink("/", path.c_str());
      break;
    case Kind::DanglingLink:
      r = symlink("no such file", path.c_str());
      break;
    case Kind::LinkLoop:
      r = symlink(std::filesystem::path(path).filename().c_str(), path.c_str());
      break;
    case Kind::EmptyFile:
      WriteFileBytes(path, {});
      break;
  }
  if (r != 0) *why = std::string("the entry could not be made: ") + strerror(errno);
  return r == 0;
}

// The entry as lstat sees it, with a link's target: what must not change.
std::string Describe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "absent";
  std::string out = std::to_string(st.st_mode & S_IFMT) + " size " + std::to_string(st.st_size);
  if (S_ISLNK(st.st_mode)) out += " -> " + std::filesystem::read_symlink(path).string();
  return out;
}

struct HostileRow {
  Kind kind;
  bool isSetup;  // the entry is "setup.qv"; otherwise "qv.exe"
};

void PrintTo(const HostileRow& row, std::ostream* os) {
  *os << (row.isSetup ? "setup.qv as " : "qv.exe as ") << KindName(row.kind);
}

// The way out each entry takes. A name that the system reports as not found
// (a dangling link) is absent; every other entry that is not a plain file is
// there but cannot be opened for reading and writing; an empty file is read
// and is too short.
Outcome Expected(const HostileRow& row) {
  if (row.kind == Kind::EmptyFile) {
    return row.isSetup
               ? Failed(100, At::ReadSetupRecord, "", SetupAfter::Unchanged, TargetAfter::Unchanged)
               : Failed(100, At::ReadOldStamp, "", SetupAfter::Unchanged, TargetAfter::Unchanged);
  }
  return row.isSetup ? LeftAlone() : NotFound();
}

class HostileEntry : public testing::TestWithParam<HostileRow> {};

TEST_P(HostileEntry, TakesItsWayOut) {
  const HostileRow& row = GetParam();
  TempDir dir;
  const Installation before = Relocating();
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  const std::string hostile = row.isSetup ? setupPath : targetPath;
  WriteFileBytes(row.isSetup ? targetPath : setupPath, row.isSetup ? before.target : before.setup);
  std::string why;
  if (!MakeEntry(row.kind, hostile, &why)) GTEST_SKIP() << why;
  const std::string entryBefore = Describe(hostile);

  const ProcessResult got = RunProgram(dir.path());
  const Outcome want = Expected(row);
  ASSERT_FALSE(got.timedOut) << "the run blocked or read without end";
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitCode, want.exitCode);
  EXPECT_EQ(Printable(got.standardOutput),
            Printable(want.report.empty() ? "" : want.report + kHostedLineEnd));
  EXPECT_EQ(Printable(got.standardError), Printable(want.screen));
  EXPECT_EQ(Describe(hostile), entryBefore) << "the entry itself changed";
  const std::string other = row.isSetup ? targetPath : setupPath;
  EXPECT_EQ(FirstDifference(row.isSetup ? before.target : before.setup, ReadFileBytes(other)), "")
      << "the other file changed";
}

std::vector<HostileRow> HostileRows() {
  std::vector<HostileRow> rows;
  for (bool isSetup : {true, false}) {
    for (Kind kind : {Kind::Directory, Kind::Fifo, Kind::Socket, Kind::CharDevice, Kind::LinkToZero,
                      Kind::LinkToNull, Kind::LinkToFolder, Kind::DanglingLink, Kind::LinkLoop,
                      Kind::EmptyFile}) {
      rows.push_back({kind, isSetup});
    }
  }
  return rows;
}

std::string HostileName(const testing::TestParamInfo<HostileRow>& info) {
  return std::string(info.param.isSetup ? "setup_" : "target_") + KindName(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileEntry, testing::ValuesIn(HostileRows()), HostileName);

// --- A FIFO with a writer waiting on it ---------------------------------------

// How a process stands: its state letter and the number of the system call
// it waits in (-1 when /proc does not tell), from /proc/PID/stat and
// /proc/PID/syscall.
struct ProcessState {
  char state = '?';
  long syscall = -1;
};

ProcessState StateOf(pid_t pid) {
  ProcessState out;
  const Bytes stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::string text(stat.begin(), stat.end());
  const size_t nameEnd = text.rfind(')');  // the name in parentheses may hold blanks
  if (nameEnd != std::string::npos && nameEnd + 2 < text.size()) out.state = text[nameEnd + 2];
  const Bytes call = ReadFileBytes("/proc/" + std::to_string(pid) + "/syscall");
  if (!call.empty() && call[0] >= '0' && call[0] <= '9') {
    out.syscall = std::stol(std::string(call.begin(), call.end()));
  }
  return out;
}

class WaitingWriter : public testing::TestWithParam<bool> {};

// A FIFO is refused before it would be opened: an open for reading and
// writing would let a writer that waits for a reader go on (and a reader
// wait for a writer), whoever made it.
TEST_P(WaitingWriter, IsNotReleased) {
  const bool isSetup = GetParam();
  TempDir dir;
  const Installation before = Relocating();
  const std::string setupPath = dir.path() + "/setup.qv";
  const std::string targetPath = dir.path() + "/qv.exe";
  const std::string fifo = isSetup ? setupPath : targetPath;
  WriteFileBytes(isSetup ? targetPath : setupPath, isSetup ? before.target : before.setup);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << strerror(errno);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    // Its next step is the open, which waits until a reader opens the FIFO.
    if (write(ready[1], "x", 1) != 1) _exit(2);
    open(fifo.c_str(), O_WRONLY);
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  // The writer must be asleep in its open before the run, or the test would
  // prove nothing. Where /proc tells the call, it is the same after the run.
  ProcessState waiting = StateOf(writer);
  for (int i = 0; i < 500 && started && waiting.state != 'S'; ++i) {
    usleep(10000);
    waiting = StateOf(writer);
  }
  if (!started || waiting.state != 'S') {
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    FAIL() << "the writer never came to wait in its open (state " << waiting.state << ")";
  }

  const ProcessResult got = RunProgram(dir.path());
  // Opened by anyone, the FIFO wakes the writer at once, before that open
  // returns: the writer then runs or has ended, and sleeps no more.
  const ProcessState after = StateOf(writer);
  int status = 0;
  const pid_t ended = waitpid(writer, &status, WNOHANG);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);

  ASSERT_FALSE(got.timedOut) << "the run blocked";
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(Printable(got.standardError), Printable(isSetup ? "" : kNotFound));
  EXPECT_EQ(ended, 0) << "the writer was let through its open and ended";
  EXPECT_EQ(after.state, 'S') << "the writer no longer waits";
  EXPECT_EQ(after.syscall, waiting.syscall) << "the writer waits in another call";
  EXPECT_EQ(FirstDifference(isSetup ? before.target : before.setup,
                            ReadFileBytes(isSetup ? targetPath : setupPath)),
            "")
      << "the other file changed";
}

INSTANTIATE_TEST_SUITE_P(Fifo, WaitingWriter, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "setup_qv" : "qv_exe");
                         });

// --- Names that differ only in case -----------------------------------------

// An entry of the installation: a setup file with a StampPos (or a folder),
// or a target with the tag at an offset.
struct Entry {
  const char* name;
  bool isSetup;
  int32_t value;  // StampPos of a setup file, -1 for a folder; the tag's offset of a target
};

enum class Fate { Unchanged, Erased, NewPos, Stamped };

struct TwinRow {
  const char* name;
  std::vector<Entry> entries;
  std::vector<Fate> fates;  // one for each entry
  int exitCode;
  std::string screen;
};

void PrintTo(const TwinRow& row, std::ostream* os) { *os << row.name; }

Bytes TargetWithTag(int32_t tagAt) {
  Installation i = Relocating(300, static_cast<size_t>(tagAt));
  return i.target;
}

const TwinRow kTwinRows[] = {
    // The exact spelling wins over another spelling of the name.
    {"exact_setup_name_first",
     {{"setup.qv", true, 100}, {"SETUP.QV", true, 0}, {"qv.exe", false, 40}},
     {Fate::NewPos, Fate::Unchanged, Fate::Stamped},
     0,
     kBanner + kDone},
    {"exact_target_name_first",
     {{"setup.qv", true, 100}, {"QV.EXE", false, 100}, {"qv.exe", false, 40}},
     {Fate::NewPos, Fate::Unchanged, Fate::Stamped},
     0,
     kBanner + kDone},
    // Without the exact spelling, the first spelling in byte order.
    {"first_setup_spelling_in_byte_order",
     {{"Setup.qv", true, 0}, {"SETUP.QV", true, 100}, {"qv.exe", false, 40}},
     {Fate::Unchanged, Fate::NewPos, Fate::Stamped},
     0,
     kBanner + kDone},
    {"first_target_spelling_in_byte_order",
     {{"setup.qv", true, 100}, {"Qv.Exe", false, 100}, {"QV.EXE", false, 40}},
     {Fate::NewPos, Fate::Unchanged, Fate::Stamped},
     0,
     kBanner + kDone},
    // The erasure takes the entry the open took, and that one alone.
    {"erasure_of_the_exact_spelling",
     {{"setup.qv", true, 0}, {"SETUP.QV", true, 0}},
     {Fate::Erased, Fate::Unchanged},
     0,
     ""},
    {"erasure_of_another_spelling",
     {{"Setup.Qv", true, 0}, {"sETUP.qV", true, 0}},
     {Fate::Erased, Fate::Unchanged},
     0,
     ""},
    // The exact spelling is taken even where it names a folder.
    {"exact_spelling_a_folder",
     {{"setup.qv", true, -1}, {"SETUP.QV", true, 100}, {"qv.exe", false, 40}},
     {Fate::Unchanged, Fate::Unchanged, Fate::Unchanged},
     0,
     ""},
};

class CaseTwins : public testing::TestWithParam<TwinRow> {};

TEST_P(CaseTwins, TakeTheSpecifiedEntry) {
  const TwinRow& row = GetParam();
  TempDir dir;
  std::vector<std::optional<Bytes>> before;
  for (const Entry& e : row.entries) {
    const std::string path = dir.path() + "/" + e.name;
    if (e.value < 0) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      before.push_back(std::nullopt);
      continue;
    }
    before.push_back(e.isSetup ? MakeSetupRecord(e.value, kStampText) : TargetWithTag(e.value));
    WriteFileBytes(path, *before.back());
  }
  // The stamp goes behind the tag of the target that is taken.
  uint32_t newPos = 0;
  for (size_t i = 0; i < row.entries.size(); ++i) {
    if (row.fates[i] == Fate::Stamped) newPos = static_cast<uint32_t>(row.entries[i].value + 3);
  }

  const ProcessResult got = RunProgram(dir.path());
  ASSERT_FALSE(got.timedOut);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitCode, row.exitCode);
  EXPECT_EQ(Printable(got.standardOutput), "");
  EXPECT_EQ(Printable(got.standardError), Printable(row.screen));
  for (size_t i = 0; i < row.entries.size(); ++i) {
    const std::string path = dir.path() + "/" + row.entries[i].name;
    SCOPED_TRACE(row.entries[i].name);
    if (!before[i].has_value()) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
      continue;
    }
    Bytes want = *before[i];
    switch (row.fates[i]) {
      case Fate::Erased:
        EXPECT_FALSE(std::filesystem::exists(path)) << "should have been erased";
        continue;
      case Fate::NewPos:
        PutStampPos(want, newPos);
        break;
      case Fate::Stamped:
        for (size_t k = 0; k < kStampText.size(); ++k) {
          want[newPos + k] = static_cast<uint8_t>(kStampText[k]);
        }
        break;
      case Fate::Unchanged:
        break;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << "should still be there";
    EXPECT_EQ(FirstDifference(want, ReadFileBytes(path)), "");
  }
}

std::string TwinName(const testing::TestParamInfo<TwinRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Names, CaseTwins, testing::ValuesIn(kTwinRows), TwinName);

}  // namespace
}  // namespace qvtest

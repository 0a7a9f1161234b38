#include "core_run.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../setup_record/setup_record.h"
#include "../../upgrade/command_line.h"
#include "../../upgrade/upgrade.h"

namespace sweep {

namespace {

unsigned long Runs = 0;
int ResultPipe = -1;
jmp_buf BackToTheTest;

// The outcome travels through the pipe as a flat byte string.
struct Writer {
  std::string out;
  void U32(uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    out += s;
  }
  void Raw(const memory::Bytes& b) { Str(std::string(b.begin(), b.end())); }
};

struct Reader {
  const std::string& in;
  size_t at = 0;
  bool ok = true;
  uint32_t U32() {
    uint32_t v = 0;
    if (at + sizeof v > in.size()) {
      ok = false;
      return 0;
    }
    in.copy(reinterpret_cast<char*>(&v), sizeof v, at);
    at += sizeof v;
    return v;
  }
  std::string Str() {
    const uint32_t n = U32();
    if (!ok || at + n > in.size()) {
      ok = false;
      return {};
    }
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
  memory::Bytes Raw() {
    const std::string s = Str();
    return memory::Bytes(s.begin(), s.end());
  }
};

}  // namespace

std::string Encode(const memory::Outcome& o) {
  Writer w;
  w.U32(static_cast<uint32_t>(o.end));
  w.U32(static_cast<uint32_t>(o.exitCode));
  w.Str(o.standardOutput);
  w.Str(o.screenStream);
  w.U32(static_cast<uint32_t>(o.screenRows.size()));
  for (const std::string& row : o.screenRows) w.Str(row);
  w.U32(static_cast<uint32_t>(o.files.size()));
  for (const auto& [key, file] : o.files) {
    w.Str(key);
    w.Str(file.name);
    w.Raw(file.bytes);
    w.U32(file.readOnly ? 1 : 0);
    w.U32(file.directory ? 1 : 0);
    w.U32(file.identity);
    w.U32(file.owner);
    w.U32(file.link ? 1 : 0);
  }
  w.U32(static_cast<uint32_t>(o.disk.files.size()));
  for (const auto& [key, file] : o.disk.files) {
    w.Str(key);
    w.Str(file.name);
    w.Raw(file.bytes);
    w.U32(file.readOnly ? 1 : 0);
    w.U32(file.directory ? 1 : 0);
    w.U32(file.identity);
    w.U32(file.owner);
    w.U32(file.link ? 1 : 0);
  }
  w.U32(static_cast<uint32_t>(o.disk.pending.size()));
  for (const memory::VolatileWrite& v : o.disk.pending) {
    w.Str(v.key);
    w.U32(static_cast<uint32_t>(v.offset));
    w.U32(static_cast<uint32_t>(v.offset >> 32));
    w.Raw(v.bytes);
    w.U32(v.write);
  }
  w.U32(static_cast<uint32_t>(o.events.size()));
  for (const memory::Event& e : o.events) {
    w.U32(static_cast<uint32_t>(e.op));
    w.Str(e.file);
    w.U32(static_cast<uint32_t>(e.handle));
    w.U32(e.recordSize);
    w.U32(static_cast<uint32_t>(e.position));
    w.U32(static_cast<uint32_t>(e.position >> 32));
    w.U32(e.count);
    w.U32(e.result);
    w.U32(e.injected ? 1 : 0);
    w.Str(e.text);
    w.U32(e.fileOps);
    w.U32(e.identity);
    w.U32(e.named);
    w.Raw(e.data);
  }
  w.U32(o.fileOps);
  w.U32(o.screenWrites);
  w.U32(o.faultMet ? 1 : 0);
  w.U32(o.changesMade);
  w.Str(o.standardError);
  return w.out;
}

namespace {

bool Decode(const std::string& in, memory::Outcome& o) {
  Reader r{in};
  o.end = static_cast<memory::End>(r.U32());
  o.exitCode = static_cast<int>(r.U32());
  o.standardOutput = r.Str();
  o.screenStream = r.Str();
  o.screenRows.resize(r.ok ? r.U32() : 0);
  for (std::string& row : o.screenRows) row = r.Str();
  const uint32_t files = r.U32();
  for (uint32_t i = 0; r.ok && i < files; ++i) {
    memory::File f;
    const std::string key = r.Str();
    f.name = r.Str();
    f.bytes = r.Raw();
    f.readOnly = r.U32() != 0;
    f.directory = r.U32() != 0;
    f.identity = r.U32();
    f.owner = r.U32();
    f.link = r.U32() != 0;
    o.files[key] = f;
  }
  const uint32_t diskFiles = r.U32();
  for (uint32_t i = 0; r.ok && i < diskFiles; ++i) {
    memory::File f;
    const std::string key = r.Str();
    f.name = r.Str();
    f.bytes = r.Raw();
    f.readOnly = r.U32() != 0;
    f.directory = r.U32() != 0;
    f.identity = r.U32();
    f.owner = r.U32();
    f.link = r.U32() != 0;
    o.disk.files[key] = f;
  }
  const uint32_t pending = r.U32();
  for (uint32_t i = 0; r.ok && i < pending; ++i) {
    memory::VolatileWrite v;
    v.key = r.Str();
    v.offset = r.U32();
    v.offset |= static_cast<uint64_t>(r.U32()) << 32;
    v.bytes = r.Raw();
    v.write = r.U32();
    o.disk.pending.push_back(v);
  }
  const uint32_t events = r.U32();
  for (uint32_t i = 0; r.ok && i < events; ++i) {
    memory::Event e;
    e.op = static_cast<memory::Op>(r.U32());
    e.file = r.Str();
    e.handle = static_cast<int32_t>(r.U32());
    e.recordSize = static_cast<uint16_t>(r.U32());
    e.position = r.U32();
    e.position |= static_cast<uint64_t>(r.U32()) << 32;
    e.count = r.U32();
    e.result = static_cast<IoResult>(r.U32());
    e.injected = r.U32() != 0;
    e.text = r.Str();
    e.fileOps = r.U32();
    e.identity = r.U32();
    e.named = r.U32();
    e.data = r.Raw();
    o.events.push_back(e);
  }
  o.fileOps = r.U32();
  o.screenWrites = r.U32();
  o.faultMet = r.U32() != 0;
  o.changesMade = r.U32();
  o.standardError = r.Str();
  return r.ok && r.at == in.size();
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(120);
    done += static_cast<size_t>(n);
  }
}

void SendOutcome() {
  const memory::Outcome& o = memory::Result();
  WriteAll(ResultPipe, Encode(o));
  close(ResultPipe);
  _exit(o.end == memory::End::Exit ? o.exitCode & 0xFF : 0);
}

// The run ends by jumping back into RunInProcess. Neither the core nor the
// memory backend keeps a local that needs destroying on the way.
void JumpBack() { longjmp(BackToTheTest, 1); }

}  // namespace

memory::Outcome RunInChild(const memory::Directory& files, const memory::Config& config,
                           std::string* failure) {
  ++Runs;
  memory::Outcome outcome;
  int fds[2];
  if (pipe(fds) != 0) {
    *failure = "pipe failed";
    return outcome;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *failure = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return outcome;
  }
  if (pid == 0) {
    close(fds[0]);
    ResultPipe = fds[1];
    alarm(20);  // a hung run ends by SIGALRM, which the parent reports
    memory::Reset(files, config);
    memory::SetEndHook(SendOutcome);
    StartPlatform();
    UpgradeRun();
  }
  close(fds[1]);
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    *failure = "the run died of signal " + std::to_string(WTERMSIG(status));
    return memory::Outcome{};
  }
  if (!Decode(data, outcome)) {
    *failure =
        "the run ended without reporting (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return memory::Outcome{};
  }
  if (outcome.end == memory::End::Exit && WEXITSTATUS(status) != (outcome.exitCode & 0xFF)) {
    *failure = "the process exit status differs from the run's exit code";
  }
  return outcome;
}

void ZeroRunState() {
  memset(&SetupFile, 0, sizeof SetupFile);
  memset(&SetupRecord, 0, sizeof SetupRecord);
  memset(&TargetFile, 0, sizeof TargetFile);
  memset(&Stamp, 0, sizeof Stamp);
  memset(&TagWindow, 0, sizeof TagWindow);
  ProgressCount = 0;
  Options = RunOptions{};
}

memory::Outcome RunInProcess(const memory::Directory& files, const memory::Config& config,
                             const std::vector<const char*>& arguments) {
  ++Runs;
  ZeroRunState();
  memory::Reset(files, config);
  memory::SetEndHook(JumpBack);
  std::vector<const char*> words = {"qvupgrade"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back(nullptr);
  if (setjmp(BackToTheTest) == 0) {
    StartPlatform();
    if (!arguments.empty()) TakeCommandLine(static_cast<int>(words.size() - 1), words.data());
    UpgradeRun();
  }
  memory::SetEndHook(nullptr);
  return memory::Result();
}

unsigned long RunsMade() { return Runs; }

}  // namespace sweep

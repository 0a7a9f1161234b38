// Run recording and faults: the state of the run under way (its one owner),
// Reset() and the outcome, the start and end of every file operation (the
// outside changes due, the event recorded, the countdown to an injected
// fault, a crash or a hang), Ctrl-Break and SIGTERM raised before a screen
// write and acted on as the screen layer acts on them, and the exit
// sequence, which records the outcome and hands over to the end hook. Calls
// the directory model, the outside changes, the screen and the operations'
// Opened() and EntryOf().
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "../common/backend_hooks.h"
#include "memory_internal.h"

namespace memory {

RunState TheRun;

const char* OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "OpenFile";
    case Op::ReadRecords:
      return "ReadRecords";
    case Op::WriteRecords:
      return "WriteRecords";
    case Op::ReadChunk:
      return "ReadChunk";
    case Op::Seek:
      return "SeekFile";
    case Op::AtEnd:
      return "FileAtEnd";
    case Op::Close:
      return "CloseFile";
    case Op::Erase:
      return "EraseFile";
    case Op::Commit:
      return "CommitFile";
    case Op::CheckSame:
      return "CheckSameFile";
    case Op::ScreenClear:
      return "ScreenClear";
    case Op::ScreenWrite:
      return "ScreenWrite";
  }
  return "?";
}

namespace {

EndHook Hook = nullptr;

volatile sig_atomic_t BreakFlag = 0;
volatile sig_atomic_t TerminateFlag = 0;
struct sigaction SavedInt, SavedTerm;
bool HandlersInstalled = false;

void OnBreak(int /*signal*/) { BreakFlag = 1; }
void OnTerminate(int /*signal*/) { TerminateFlag = 1; }

}  // namespace

[[noreturn]] void Finish(End end, int exitCode) {
  if (HandlersInstalled) {
    sigaction(SIGINT, &SavedInt, nullptr);
    sigaction(SIGTERM, &SavedTerm, nullptr);
    HandlersInstalled = false;
  }
  TheRun.outcome.end = end;
  TheRun.outcome.exitCode = exitCode;
  TheRun.outcome.files = Normalized(TheRun.files);
  TheRun.outcome.disk = TheRun.disk;
  TheRun.outcome.disk.files = Normalized(TheRun.disk.files);
  TheRun.outcome.screenRows = ScreenRows();
  if (Hook != nullptr) Hook();
  _exit(exitCode & 0xFF);  // a hook that returned: end the process as the exit sequence would
}

// Events go straight into the outcome, so that the end hook may jump out of
// any operation and leave them recorded.
bool Begin(Op op, const FileVar& file) {
  ApplyDueChanges(TheRun.outcome.fileOps + 1);
  TheRun.outcome.events.emplace_back();
  Event& event = TheRun.outcome.events.back();
  event.op = op;
  event.file = file.Name;
  const OpenFileState* open = Opened(file);
  event.handle = open != nullptr ? static_cast<int32_t>(file.Handle) : -1;
  if (open != nullptr) event.position = open->position;
  if (open != nullptr) event.identity = open->identity;
  const auto named = EntryOf(file.Name);
  if (named != TheRun.files.end()) event.named = named->second.identity;
  event.fileOps = ++TheRun.outcome.fileOps;
  if (TheRun.outcome.fileOps > TheRun.settings.opLimit) Finish(End::Hung, -1);
  const uint32_t n = TheRun.outcome.fileOps;
  return TheRun.settings.failAt != 0 &&
         (n == TheRun.settings.failAt ||
          (TheRun.settings.failFromThenOn && n > TheRun.settings.failAt));
}

Event& Current() { return TheRun.outcome.events.back(); }

IoResult Done(IoResult result, bool injected) {
  Current().result = result;
  Current().injected = injected;
  if (injected) TheRun.outcome.faultMet = true;
  if (TheRun.settings.crashAfter != 0 && TheRun.outcome.fileOps == TheRun.settings.crashAfter)
    Finish(End::Crash, -1);
  return result;
}

void RaiseDueInterrupt(uint32_t writeNumber) {
  if (TheRun.settings.interrupt == Interrupt::None || TheRun.settings.interruptAt != writeNumber)
    return;
  (void)raise(TheRun.settings.interrupt == Interrupt::Break ? SIGINT : SIGTERM);
}

void ExamineBreak() {
  if (BreakFlag != 0) {
    BreakFlag = 0;
    ShowOnScreen(kBreakEcho, kBreakEchoLength);
    Finish(End::Exit, kExitBreak);
  }
  if (TerminateFlag != 0) {
    TerminateFlag = 0;
    Finish(End::Exit, kExitBreak);
  }
}

void Reset(const Directory& files, const Config& config) {
  // Every file gets an identity of its own, above those the test gave to
  // the files with several names; the disk's files keep theirs.
  TheRun.files = files;
  TheRun.orphans.clear();
  TheRun.changeTimes.clear();
  TheRun.nextIdentity = 1;
  for (const auto& [key, file] : files)
    TheRun.nextIdentity = std::max(TheRun.nextIdentity, file.identity + 1);
  for (auto& [key, file] : TheRun.files) {
    if (file.identity == 0) file.identity = TheRun.nextIdentity++;
  }
  TheRun.disk = config.diskGiven ? config.disk : Disk{TheRun.files, {}};
  TheRun.writesMade = 0;
  TheRun.settings = config;
  TheRun.outcome = Outcome{};
  TheRun.opens.clear();
  TheRun.chunk.reset();
  BreakFlag = 0;
  TerminateFlag = 0;
  ResetScreen(config.screenBefore);
}

const Outcome& Result() { return TheRun.outcome; }

const Directory& CurrentFiles() { return TheRun.files; }

const Disk& CurrentDisk() { return TheRun.disk; }

void SetEndHook(EndHook hook) { Hook = hook; }

}  // namespace memory

using namespace memory;

IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  (stream == StandardStream::Output ? TheRun.outcome.standardOutput : TheRun.outcome.standardError)
      .append(text, length);
  return kIoOk;
}

void StartPlatform() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnBreak;
  sigaction(SIGINT, &action, &SavedInt);
  action.sa_handler = OnTerminate;
  sigaction(SIGTERM, &action, &SavedTerm);
  HandlersInstalled = true;
}

namespace backend {

// An interrupt due at the screen write after the last one arrives here, in
// the exit sequence, where a real one could arrive too.
void ExamineBreakAtExit() {
  RaiseDueInterrupt(TheRun.outcome.screenWrites + 1);
  ExamineBreak();
}

// The report stands for all that the run wrote to standard output.
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  if (report != nullptr) TheRun.outcome.standardOutput.assign(report, reportLength);
  memory::Finish(End::Exit, exitCode);
}

}  // namespace backend

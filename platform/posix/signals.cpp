// The hosted backend's signals, the grace of the standard streams and the
// process's start and end.
//
// Owns the flags that the break and request handlers set, the grace and the
// writer's tick. SIGINT stands for Ctrl-Break, SIGTERM and SIGHUP for the
// system's own Ctrl-C signal; the handlers only note what came, and the run
// acts on it at a screen write or in the exit sequence: after the clean-up
// a break or a request ends the process by its own signal, so that a
// calling shell sees how the run ended. A signal that the run was started
// with ignored stays ignored. Dispositions are never put back: they end
// with the process, and a signal that came between putting them back and
// the end would otherwise decide the exit code.
//
// Calls the terminal (terminal.cpp) and the standard streams (streams.cpp)
// through posix_internal.h; POSIX.1-2008 calls only (setitimer of its XSI part).
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "posix_internal.h"

namespace hosted {
namespace {

// Set by the handlers, read and cleared outside them.
volatile sig_atomic_t BreakFlag = 0;
// The signal of a request to end (SIGTERM or SIGHUP), the first that came;
// 0 for none.
volatile sig_atomic_t TerminateSignal = 0;

// The short grace a standard stream gets once a break or a request to end
// has come: a write under way goes on as long as the stream keeps taking
// bytes, and "^C" follows, but once the stream has taken nothing for
// kSilenceMs, or kGraceBoundMs after the grace began (a reader that
// trickles cannot hold the run), whatever is left is dropped and nothing is
// waited for again. It begins when the writer first finds a request noted,
// which the request's own signal makes happen at once for a write that
// waits. Kept by the writer alone, outside any handler, on CLOCK_MONOTONIC.
constexpr int64_t kSilenceMs = 200;
constexpr int64_t kGraceBoundMs = 3000;
struct Grace {
  bool Started = false;
  bool Over = false;
  int64_t StartMs = 0;      // when it began
  int64_t LastTakenMs = 0;  // when the stream last took a byte in it
};
Grace StreamGrace;

// While a write to a standard stream is under way a timer (SIGALRM) ticks
// every kTickMs, armed and disarmed by the writer: its handler does nothing,
// but its coming interrupts a write or a wait that blocks, so that the
// writer looks at the flags and the grace again however a request and the
// write call met (a request that comes just before the call is made).
constexpr int kTickMs = 20;

// The handlers note what came and nothing else. A request that comes while a
// write to a standard stream waits interrupts it (the handlers come without
// SA_RESTART): what it has written so far counts, and it goes on in the
// grace.
void OnBreak(int /*signal*/) { BreakFlag = 1; }

void OnTerminate(int signal) {
  if (TerminateSignal == 0) TerminateSignal = signal;
}

// The writer's tick: its coming is all that counts.
void OnTick(int /*signal*/) {}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Begins the grace, once.
void StartGrace() {
  if (StreamGrace.Started) return;
  StreamGrace.Started = true;
  StreamGrace.StartMs = NowMs();
  StreamGrace.LastTakenMs = StreamGrace.StartMs;
}

// Ends the process by `signal` with its default action, as a break or a
// request to end asks: a calling shell sees the run killed by it (status
// 128 + the signal) and stops a loop of runs, as it does for programs that
// take no signal themselves. Everything else of the exit sequence is done.
[[noreturn]] void EndBySignal(int signal) {
  PutBackTerminalForGood();
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  TakeDefaultAction(signal, nullptr);
  _exit(kExitBreak);  // not reached: the default action of these signals ends the process
}

}  // namespace

bool RequestPending() { return BreakFlag != 0 || TerminateSignal != 0; }

void ExamineBreak() {
  if (BreakFlag != 0) {
    // "^C" gets what is left of the grace, once the flag that began it is
    // cleared too.
    StartGrace();
    BreakFlag = 0;
    FlushTypedInput(InputStream());
    WriteScreen(kBreakEcho, kBreakEchoLength);
    EndBySignal(SIGINT);
  }
  if (TerminateSignal != 0) EndBySignal(TerminateSignal);
}

sigset_t RunSignals() {
  sigset_t set = TerminalSignals();
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGALRM);
  return set;
}

void TakeDefaultAction(int signal, struct sigaction* handler) {
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  sigemptyset(&fallback.sa_mask);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, handler);
  (void)raise(signal);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  sigprocmask(SIG_BLOCK, &only, nullptr);
}

// Such a signal (nohup, a background job of a script, a stop key turned
// off) stays ignored for the whole run.
void TakeUnlessIgnored(int signal, const struct sigaction& action) {
  struct sigaction found;
  if (sigaction(signal, nullptr, &found) != 0 || found.sa_handler == SIG_IGN) return;
  sigaction(signal, &action, nullptr);
}

bool GraceInForce() { return StreamGrace.Started || RequestPending(); }

int GraceLeftMs() {
  StartGrace();
  if (StreamGrace.Over) return 0;
  const int64_t silenceEnd = StreamGrace.LastTakenMs + kSilenceMs;
  const int64_t boundEnd = StreamGrace.StartMs + kGraceBoundMs;
  const int64_t left = (silenceEnd < boundEnd ? silenceEnd : boundEnd) - NowMs();
  if (left <= 0) {
    StreamGrace.Over = true;
    return 0;
  }
  return static_cast<int>(left);
}

void NoteStreamTook() {
  if (StreamGrace.Started) StreamGrace.LastTakenMs = NowMs();
}

void SetTick(bool on) {
  struct itimerval tick;
  memset(&tick, 0, sizeof tick);
  if (on) {
    tick.it_value.tv_usec = static_cast<suseconds_t>(kTickMs) * 1000;
    tick.it_interval = tick.it_value;
  }
  setitimer(ITIMER_REAL, &tick, nullptr);
}

}  // namespace hosted

using namespace hosted;

void StartPlatform() {
  StartStreams();

  // The writer's tick must be able to interrupt a write that waits.
  sigset_t tick;
  sigemptyset(&tick);
  sigaddset(&tick, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &tick, nullptr);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // No SA_RESTART: a break, a request to end or the tick must interrupt a
  // write to a standard stream that waits; every file call retries EINTR
  // itself. Each handler has the others blocked, so none interrupts another.
  action.sa_mask = RunSignals();
  action.sa_handler = OnTick;
  sigaction(SIGALRM, &action, nullptr);
  action.sa_handler = OnBreak;
  TakeUnlessIgnored(SIGINT, action);
  action.sa_handler = OnTerminate;
  TakeUnlessIgnored(SIGTERM, action);
  TakeUnlessIgnored(SIGHUP, action);
  // A screen or a report on a closed pipe must not end the run: such writes
  // are dropped. A write past the file size limit fails with EFBIG, a short
  // write, rather than ending the process; the report's too.
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);

  StartTerminal(ScreenStream());
}

namespace backend {

void ExamineBreakAtExit() { ExamineBreak(); }

// SIGPIPE and SIGXFSZ stay ignored, so that a reader that has gone or a
// file size limit loses the report and not the exit code. A report that a
// break or a request to end cuts short ends the run as that asks.
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  PutBackTerminalForGood();
  if (report != nullptr) WriteStandardStream(StandardStream::Output, report, reportLength);
  _exit(exitCode);
}

}  // namespace backend

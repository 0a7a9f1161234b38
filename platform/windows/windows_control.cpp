// The console control handler, which stands for the DOS Ctrl-C and
// Ctrl-Break handlers, and the process around the run: start-up (the error
// mode, the handler, the standard handles, the console) and the exit
// sequence (the console put back, the report, the process's end). Win32
// (KERNEL32) calls only. Owns the break and end flags, which the handler
// sets on a thread of its own and the run acts on only where it examines
// them; calls the streams and the console.
#include "windows_internal.h"

namespace {

volatile LONG BreakFlag = 0;      // Ctrl-C, Ctrl-Break
volatile LONG TerminateFlag = 0;  // the console closed, logoff, shutdown

// The thread of the control handler that noted a break, while it ends.
void* volatile BreakThread = nullptr;

BOOL WINAPI OnControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    // The run may end before this thread has: the exit sequence waits for
    // it, since ending a process while the system is still finishing its
    // control thread can kill the process instead (Wine does).
    const HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    if (self != nullptr &&
        InterlockedCompareExchangePointer(&BreakThread, self, nullptr) != nullptr) {
      CloseHandle(self);
    }
    InterlockedExchange(&BreakFlag, 1);
    WakeTheWaitingRun();
    return TRUE;
  }
  // CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT: the system ends
  // the process as soon as a handler returns. Waiting here lets the run end
  // itself with 255 where it next examines the flag, so that no write is cut
  // in two; the system's own time limit still applies.
  InterlockedExchange(&TerminateFlag, 1);
  WakeTheWaitingRun();
  Sleep(INFINITE);
  return TRUE;
}

// Waits, a second at most, for the control handler's thread that noted a
// break to end.
void AwaitBreakThread() {
  const HANDLE thread = InterlockedExchangePointer(&BreakThread, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(thread, 1000);
    CloseHandle(thread);
  }
}

}  // namespace

bool EndRequested() { return BreakFlag != 0 || TerminateFlag != 0; }

void ExamineBreak() {
  if (InterlockedExchange(&BreakFlag, 0) != 0) {
    StartGrace();
    DiscardConsoleInput();
    WriteScreen(kBreakEcho, kBreakEchoLength);
    backend::Finish(kExitBreak, nullptr, 0);
  }
  if (TerminateFlag != 0) backend::Finish(kExitBreak, nullptr, 0);
}

void StartPlatform() {
  // The system reports a hardware error to the operation instead of asking
  // the user, as the DOS critical-error handler answers "fail".
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(OnControl, TRUE);
  StartStreams();
  StartConsole();
}

namespace backend {

void ExamineBreakAtExit() { ExamineBreak(); }

// The console's attribute and mode are put back; the control handler and
// the error mode stay to the end of the process, so that a break during the
// report is noted, not the system's end of the process. A report that a
// break or a request to end cuts short ends the run as that asks: with 255,
// and no "^C", since the grace is over by then.
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  RestoreConsole();
  AwaitBreakThread();
  if (report != nullptr && !WriteReport(report, reportLength)) exitCode = kExitBreak;
  ExitProcess(exitCode);
}

}  // namespace backend

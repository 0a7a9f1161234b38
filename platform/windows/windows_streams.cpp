// The standard handles and everything written to them: the handles as they
// stood at the start, the writer thread that writes to one that can block
// (a console or a pipe), the grace a stream gets once a break or a request
// to end has come, and platform.h's WriteStandardStream. Win32 (KERNEL32)
// calls only. Owns the standard handles, the writer thread and the grace;
// calls the control handler's flags (EndRequested, ExamineBreak).
#include "windows_internal.h"

namespace {

// The standard handles as they stood at the start, INVALID_HANDLE_VALUE for
// one that was NULL or named no file, pipe or device then. Only these are
// ever written to or flushed: a parent may hand over a handle value that is
// not open in this process, and a file opened later may be given that very
// value; what went to the standard handle would then land in the file.
HANDLE Input = INVALID_HANDLE_VALUE;
HANDLE Output = INVALID_HANDLE_VALUE;  // the run-time error report
HANDLE Screen = INVALID_HANDLE_VALUE;  // standard error
bool InputIsConsole = false;

// Text for a standard handle is written by a thread of its own while the run
// waits for it or for a break or a request to end, whichever comes first: a
// write that blocks (a pipe nobody reads, a console held by the user) does
// not keep the run from ending; a merely slow one is waited for. Files are
// written by the run alone, never cut short. The thread and its events are
// made at the first write to a handle that can block (a console or a pipe),
// so that a run that shows nothing has no second thread.
HANDLE volatile RequestEvent = nullptr;  // set by the control handler with a flag
HANDLE StreamWriter = nullptr;           // the writer thread, signalled should it end
HANDLE WorkReady = nullptr;              // the thread has text to write
HANDLE WorkDone = nullptr;               // the thread has written it
char WorkText[kHandOverSize];            // the text, copied: the caller's may go
DWORD WorkLength = 0;
HANDLE WorkTarget = INVALID_HANDLE_VALUE;
bool WorkOnConsole = false;
IoResult WorkResult = kIoOk;
bool WriterTried = false;

// The grace a stream gets once a break or a request to end has come: the
// text under way goes on as long as the stream keeps taking it, and "^C"
// follows. Once the stream has taken nothing for kSilenceMilliseconds, or
// kGraceBoundMilliseconds after the grace began (so that a reader that
// trickles cannot hold the run), whatever is left is dropped and nothing is
// waited for again. It starts at the first write or look at the flags that
// finds a request.
constexpr DWORD kSilenceMilliseconds = 200;
constexpr DWORD kGraceBoundMilliseconds = 3000;
bool GraceStarted = false;
ULONGLONG GraceStart = 0;

// Text goes to a standard handle in pieces of at most this many bytes, so
// that a slow reader's progress shows within the silence: a console or a
// pipe may hold one call until the reader has taken all of it. (A console
// takes at most 16 KiB a call on older systems anyway.)
constexpr DWORD kPieceSize = 1024;

// The tick count of the last piece a standard handle took, whichever thread
// wrote it.
volatile LONG64 LastPieceTaken = 0;

// Set when the writer thread may be blocked for good (the grace ran out
// while it wrote) or has ended: nothing more goes through it, not even the
// "^C", and the run ends at once.
bool WriterStopped = false;

// What is left of the grace: 0 once the stream has been silent for
// kSilenceMilliseconds or the bound has passed.
DWORD GraceLeft() {
  const ULONGLONG now = GetTickCount64();
  // All 64 bits at once, whichever thread wrote them.
  const ULONGLONG lastPiece =
      static_cast<ULONGLONG>(InterlockedCompareExchange64(&LastPieceTaken, 0, 0));
  const ULONGLONG quietSince = lastPiece > GraceStart ? lastPiece : GraceStart;
  const ULONGLONG silent = now > quietSince ? now - quietSince : 0;
  const ULONGLONG spent = now - GraceStart;
  if (silent >= kSilenceMilliseconds || spent >= kGraceBoundMilliseconds) return 0;
  const ULONGLONG silenceLeft = kSilenceMilliseconds - silent;
  const ULONGLONG boundLeft = kGraceBoundMilliseconds - spent;
  return static_cast<DWORD>(silenceLeft < boundLeft ? silenceLeft : boundLeft);
}

// Writes to a standard handle from the calling thread, in pieces, noting
// each piece taken: 0, or the I/O result of the failure (101 for a write
// that took nothing).
IoResult PutText(HANDLE target, bool onConsole, const char* text, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    const DWORD piece = length > kPieceSize ? kPieceSize : length;
    const BOOL ok = onConsole ? WriteConsoleA(target, text, piece, &written, nullptr)
                              : WriteFile(target, text, piece, &written, nullptr);
    if (ok == FALSE) return FromWin32(GetLastError(), Op::Write);
    if (written == 0) return kIoWriteShort;
    InterlockedExchange64(&LastPieceTaken, static_cast<LONG64>(GetTickCount64()));
    text += written;
    length -= written;
  }
  return kIoOk;
}

HANDLE RunThread = nullptr;  // the thread of the run, which the writer thread never outlives

DWORD WINAPI WriterThread(void* /*unused*/) {
  const HANDLE events[2] = {WorkReady, RunThread};
  while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
    WorkResult = PutText(WorkTarget, WorkOnConsole, WorkText, WorkLength);
    SetEvent(WorkDone);
  }
  // The run's thread has ended without ending the process: the process ends
  // as it would have without this thread, with that thread's code. (Wine
  // ends a thread whose server connection gets a stray write, and its
  // connection stands in for standard handles whose Unix descriptors were
  // closed when it started.)
  DWORD code = 0;
  GetExitCodeThread(RunThread, &code);
  return code;
}

// Starts the writer thread; without it (no events or thread to be had) the
// text is written by the run itself.
void StartWriterThread() {
  WriterTried = true;
  const HANDLE request = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WorkReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  WorkDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  RunThread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
  if (request == nullptr || WorkReady == nullptr || WorkDone == nullptr || RunThread == nullptr) {
    return;
  }
  StreamWriter = CreateThread(nullptr, SIZE_T{64} * 1024, WriterThread, nullptr, 0, nullptr);
  if (StreamWriter == nullptr) return;
  // Published before the flags are next looked at: a request noted before
  // this is seen in its flag, one after it sets the event.
  InterlockedExchangePointer(const_cast<HANDLE*>(&RequestEvent), request);
}

// A disk file, or a device such as NUL, takes text without waiting for
// anybody: only a console and a pipe can hold a write up for good, and only
// they are worth the hand-over's cost.
bool CanBlock(HANDLE target, bool onConsole) {
  const DWORD type = GetFileType(target) & ~FILE_TYPE_REMOTE;
  DWORD mode = 0;
  return onConsole || type == FILE_TYPE_PIPE ||
         (type == FILE_TYPE_CHAR && GetConsoleMode(target, &mode) != FALSE);
}

// Hands `length` bytes (at most kHandOverSize) to the writer thread and
// waits for them: without a bound until a request comes, then for as long
// as the grace lasts.
StreamWrite HandOver(HANDLE target, bool onConsole, const char* text, DWORD length) {
  for (DWORD i = 0; i < length; ++i) WorkText[i] = text[i];
  WorkLength = length;
  WorkTarget = target;
  WorkOnConsole = onConsole;
  SetEvent(WorkReady);
  const HANDLE events[3] = {WorkDone, StreamWriter, RequestEvent};
  DWORD woke = WAIT_OBJECT_0 + 2;
  if (EndRequested()) StartGrace();
  if (!GraceStarted) woke = WaitForMultipleObjects(3, events, FALSE, INFINITE);
  if (woke == WAIT_OBJECT_0 + 2) {
    StartGrace();
    // Waited for again each time the stream has taken a piece meanwhile.
    do {
      woke = WaitForMultipleObjects(2, events, FALSE, GraceLeft());
    } while (woke == WAIT_TIMEOUT && GraceLeft() > 0);
  }
  if (woke != WAIT_OBJECT_0) {
    WriterStopped = true;
    return {kIoOk, true};
  }
  return {WorkResult, false};
}

// The standard handle `which` if it can be used, INVALID_HANDLE_VALUE
// otherwise: NULL (a process started without it), INVALID_HANDLE_VALUE, a
// value that names no open handle, or an object that is no disk file, pipe
// or character device. Asked once, before any file is opened.
HANDLE UsableStandardHandle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  switch (GetFileType(handle) & ~FILE_TYPE_REMOTE) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_CHAR:
    case FILE_TYPE_PIPE:
      return handle;
    default:
      return INVALID_HANDLE_VALUE;
  }
}

}  // namespace

void StartStreams() {
  Input = UsableStandardHandle(STD_INPUT_HANDLE);
  Output = UsableStandardHandle(STD_OUTPUT_HANDLE);
  Screen = UsableStandardHandle(STD_ERROR_HANDLE);
  DWORD inputMode = 0;
  InputIsConsole = Input != INVALID_HANDLE_VALUE && GetConsoleMode(Input, &inputMode) != FALSE;
}

HANDLE ScreenHandle() { return Screen; }

void DiscardConsoleInput() {
  if (InputIsConsole) FlushConsoleInputBuffer(Input);
}

void StartGrace() {
  if (GraceStarted) return;
  GraceStarted = true;
  GraceStart = GetTickCount64();
}

void WakeTheWaitingRun() {
  const HANDLE request = RequestEvent;
  if (request != nullptr) SetEvent(request);
}

StreamWrite WriteStream(HANDLE target, bool onConsole, const char* text, size_t length) {
  // Nothing to write needs no writer thread either.
  if (length == 0 || target == INVALID_HANDLE_VALUE) return {kIoOk, false};
  const bool threaded = CanBlock(target, onConsole);
  if (threaded && !WriterTried) StartWriterThread();
  while (length > 0) {
    if (WriterStopped || (GraceStarted && GraceLeft() == 0)) return {kIoOk, true};
    const DWORD part = length > kHandOverSize ? kHandOverSize : static_cast<DWORD>(length);
    const StreamWrite written = threaded && StreamWriter != nullptr
                                    ? HandOver(target, onConsole, text, part)
                                    : StreamWrite{PutText(target, onConsole, text, part), false};
    if (written.Result != kIoOk || written.Cut) return written;
    text += part;
    length -= part;
  }
  return {kIoOk, false};
}

bool WriteReport(const char* report, size_t length) {
  // A console takes the report through WriteFile as well.
  return !WriteStream(Output, false, report, length).Cut;
}

// Each '\n' goes out as CR LF, the line end of Windows text. Only a handle
// found usable at start is written to; text for one that was not is
// dropped, as it would be on a null device. A text that a break or a request
// to end cuts short ends the run as it would end at a screen write.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const HANDLE handle = stream == StandardStream::Output ? Output : Screen;
  StreamWrite written{kIoOk, false};
  while (length > 0 && written.Result == kIoOk && !written.Cut) {
    size_t line = 0;
    while (line < length && text[line] != '\n') ++line;
    written = WriteStream(handle, false, text, line);
    if (line == length) break;
    if (written.Result == kIoOk && !written.Cut) written = WriteStream(handle, false, "\r\n", 2);
    text += line + 1;
    length -= line + 1;
  }
  if (!written.Cut) return written.Result;
  ExamineBreak();
  // Cut short only after a request, which ExamineBreak acts on; were it
  // already acted on, the text is still not all written.
  return kIoWriteShort;
}

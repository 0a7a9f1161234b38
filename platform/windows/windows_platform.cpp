// The Windows console backend: Win32 (KERNEL32) calls only; of the C library
// nothing but the memory routines that the compiler and the core call.
//
// Files are Win32 file handles with 32-bit positions as on DOS, and every
// transfer goes to the system at once. The screen is the console when
// standard error is one; otherwise the same characters go to standard error,
// and a clearing writes nothing. Standard output carries the run-time error
// report alone; a standard handle that was not usable at the start is never
// written to. A console control handler stands for the DOS Ctrl-C and
// Ctrl-Break handlers, and the process error mode for the critical-error
// handler: a hardware error fails the operation instead of asking the user.
// Screen text for a console or a pipe goes through a thread of its own, so
// that a break ends the run even while the screen takes nothing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "win32_errors.h"

namespace {

// Set by the control handler, which runs on a thread of its own; acted on
// only where the run examines them.
volatile LONG BreakFlag = 0;      // Ctrl-C, Ctrl-Break
volatile LONG TerminateFlag = 0;  // the console closed, logoff, shutdown

// The thread of the control handler that noted a break, while it ends.
void* volatile BreakThread = nullptr;

bool HandlerInstalled = false;
UINT SavedErrorMode = 0;

// The standard handles as they stood at the start, INVALID_HANDLE_VALUE for
// one that was NULL or named no file, pipe or device then. Only these are
// ever written to or flushed: a parent may hand over a handle value that is
// not open in this process, and a file opened later may be given that very
// value; what went to the standard handle would then land in the file.
HANDLE Input = INVALID_HANDLE_VALUE;
HANDLE Output = INVALID_HANDLE_VALUE;  // the run-time error report
HANDLE Screen = INVALID_HANDLE_VALUE;  // standard error
bool InputIsConsole = false;
bool OnConsole = false;  // standard error is a console screen buffer
WORD TextAttribute = 0;  // every message of the run is written in it
WORD SavedAttribute = 0;
DWORD SavedMode = 0;
bool ConsoleChanged = false;

// The scan's read buffer, page-aligned for the system's transfers.
constexpr DWORD kChunkSize = 1u << 20;
alignas(4096) uint8_t ChunkBuffer[kChunkSize];

// Screen text is written by a thread of its own while the run waits for it
// or for a break or a request to end, whichever comes first: a screen write
// that blocks (a pipe nobody reads, a console held by the user) does not
// keep the run from ending; a merely slow one is waited for. Files are
// written by the run alone, never cut short. The thread and its events are
// made at the first screen write, so that a run that shows nothing has no
// second thread, and only for a screen that can block.
HANDLE volatile RequestEvent = nullptr;  // set by the control handler with a flag
HANDLE ScreenWriter = nullptr;           // the screen thread, signalled should it end
HANDLE WorkReady = nullptr;              // the thread has text to write
HANDLE WorkDone = nullptr;               // the thread has written it
char WorkText[0x10000];                  // the text, copied: the caller's may go
DWORD WorkLength = 0;
bool ScreenThreadTried = false;
// How long a screen that takes no text after a request is waited for before
// it is taken for blocked.
constexpr DWORD kStallMilliseconds = 200;

// Set when the screen may be blocked (a break or a request to end came while
// a screen write was under way) or the screen thread has ended: the screen
// takes nothing more, not even the "^C", and the run ends at once.
bool ScreenStopped = false;

bool EndRequested() { return BreakFlag != 0 || TerminateFlag != 0; }

// Writes to a standard handle from the calling thread; false when it stopped.
bool PutText(HANDLE target, bool onConsole, const char* text, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    // A console takes at most 16 KiB a call on older systems.
    const BOOL ok = onConsole ? WriteConsoleA(target, text, length > 0x4000 ? 0x4000 : length,
                                              &written, nullptr)
                              : WriteFile(target, text, length, &written, nullptr);
    if (ok == FALSE || written == 0) return false;
    text += written;
    length -= written;
  }
  return true;
}

HANDLE RunThread = nullptr;  // the thread of the run, which the screen thread never outlives

DWORD WINAPI ScreenThread(void* /*unused*/) {
  const HANDLE events[2] = {WorkReady, RunThread};
  while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
    PutText(Screen, OnConsole, WorkText, WorkLength);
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

// Starts the screen thread; without it (no events or thread to be had) the
// text is written by the run itself.
void StartScreenThread() {
  ScreenThreadTried = true;
  // A disk file, or a device such as NUL, takes text without waiting for
  // anybody: only a console and a pipe can hold a write up for good, and
  // only they are worth the hand-over's cost.
  if (!OnConsole && (GetFileType(Screen) & ~FILE_TYPE_REMOTE) != FILE_TYPE_PIPE) return;
  const HANDLE request = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WorkReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  WorkDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  RunThread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
  if (request == nullptr || WorkReady == nullptr || WorkDone == nullptr || RunThread == nullptr) {
    return;
  }
  ScreenWriter = CreateThread(nullptr, SIZE_T{64} * 1024, ScreenThread, nullptr, 0, nullptr);
  if (ScreenWriter == nullptr) return;
  // Published before the flags are next looked at: a request noted before
  // this is seen in its flag, one after it sets the event.
  InterlockedExchangePointer(const_cast<HANDLE*>(&RequestEvent), request);
}

// Writes screen text; with a break or a request to end pending, what is not
// yet written is dropped, since the run ends at the next look at the flags.
// What cannot be shown is dropped too: the screen cannot fail.
void WriteScreen(const char* text, size_t length) {
  // Nothing to show needs no screen thread either.
  if (length == 0 || Screen == INVALID_HANDLE_VALUE || ScreenStopped) return;
  if (!ScreenThreadTried) StartScreenThread();
  while (length > 0 && !EndRequested()) {
    const DWORD part = length > sizeof WorkText ? sizeof WorkText : static_cast<DWORD>(length);
    if (ScreenWriter == nullptr) {
      if (!PutText(Screen, OnConsole, text, part)) return;
    } else {
      for (DWORD i = 0; i < part; ++i) WorkText[i] = text[i];
      WorkLength = part;
      SetEvent(WorkReady);
      const HANDLE events[3] = {WorkDone, ScreenWriter, RequestEvent};
      DWORD woke = WaitForMultipleObjects(3, events, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 + 2) {
        // A request during the write: a screen that takes text still gets
        // this part and the "^C"; one that does not within a moment is
        // taken for blocked.
        woke = WaitForMultipleObjects(2, events, FALSE, kStallMilliseconds);
      }
      if (woke != WAIT_OBJECT_0) {
        ScreenStopped = true;
        return;
      }
    }
    text += part;
    length -= part;
  }
}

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
    if (RequestEvent != nullptr) SetEvent(RequestEvent);
    return TRUE;
  }
  // CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT: the system ends
  // the process as soon as a handler returns. Waiting here lets the run end
  // itself with 255 where it next examines the flag, so that no write is cut
  // in two; the system's own time limit still applies.
  InterlockedExchange(&TerminateFlag, 1);
  if (RequestEvent != nullptr) SetEvent(RequestEvent);
  Sleep(INFINITE);
  return TRUE;
}

void RestoreHandlers() {
  if (ConsoleChanged) {
    SetConsoleTextAttribute(Screen, SavedAttribute);
    SetConsoleMode(Screen, SavedMode);
    ConsoleChanged = false;
  }
  if (HandlerInstalled) {
    SetConsoleCtrlHandler(OnControl, FALSE);
    SetErrorMode(SavedErrorMode);
    HandlerInstalled = false;
  }
  const HANDLE thread = InterlockedExchangePointer(&BreakThread, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(thread, 1000);
    CloseHandle(thread);
  }
}

// Acts on a break or a termination request noted since the last look: the
// run ends here with 255, a break showing "^C" first.
void ExamineBreak() {
  if (InterlockedExchange(&BreakFlag, 0) != 0) {
    if (InputIsConsole) FlushConsoleInputBuffer(Input);
    // The break is taken: the "^C" is waited for unless another comes.
    if (RequestEvent != nullptr) ResetEvent(RequestEvent);
    WriteScreen("^C\r\n", 4);
    backend::Finish(255, nullptr, 0);
  }
  if (TerminateFlag != 0) backend::Finish(255, nullptr, 0);
}

// The file variable keeps the handle as an integer.
HANDLE Handle(const FileVar& file) {
  return reinterpret_cast<HANDLE>(file.Handle);  // NOLINT(performance-no-int-to-ptr)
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

IoResult OpenFile(FileVar& file, uint16_t recordSize) {
  // Sharing read and write is the nearest to the DOS compatibility mode.
  const HANDLE handle =
      CreateFileA(file.Name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A directory fails here with 5 by itself.
  if (handle == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Open);
  // A device name (CON, NUL, COM1, ...) opens too: refused, so that nothing
  // waits for a keyboard or reads forever.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return kIoAccessDenied;
  }
  file.Handle = reinterpret_cast<intptr_t>(handle);
  file.RecordSize = recordSize;
  file.IsOpen = true;
  return kIoOk;
}

IoResult ReadRecords(FileVar& file, void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  DWORD left = static_cast<DWORD>(count) * file.RecordSize;
  while (left > 0) {
    DWORD read = 0;
    if (ReadFile(Handle(file), out, left, &read, nullptr) == FALSE) {
      return FromWin32(GetLastError(), Op::Read);
    }
    if (read == 0) return kIoReadShort;
    out += read;
    left -= read;
  }
  return kIoOk;
}

IoResult WriteRecords(FileVar& file, const void* buffer, uint16_t count) {
  if (!file.IsOpen) return kIoFileNotOpen;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  DWORD left = static_cast<DWORD>(count) * file.RecordSize;
  while (left > 0) {
    DWORD written = 0;
    if (WriteFile(Handle(file), in, left, &written, nullptr) == FALSE) {
      return FromWin32(GetLastError(), Op::Write);
    }
    if (written == 0) return kIoWriteShort;
    in += written;
    left -= written;
  }
  return kIoOk;
}

IoResult ReadChunk(FileVar& file, const uint8_t** data, uint32_t* length) {
  if (!file.IsOpen) return kIoFileNotOpen;
  DWORD read = 0;
  if (ReadFile(Handle(file), ChunkBuffer, kChunkSize, &read, nullptr) == FALSE) {
    return FromWin32(GetLastError(), Op::Read);
  }
  if (read == 0) return kIoReadShort;
  *data = ChunkBuffer;
  *length = read;
  return kIoOk;
}

IoResult SeekFile(FileVar& file, uint32_t position) {
  if (!file.IsOpen) return kIoFileNotOpen;
  const uint64_t offset = static_cast<uint64_t>(position) * file.RecordSize;
  LONG high = static_cast<LONG>(offset >> 32);
  // The low part is a DWORD passed as LONG: with the high part given, it is
  // not sign-extended, so 2^31 and beyond mean what they say.
  SetLastError(NO_ERROR);
  const DWORD low = SetFilePointer(Handle(file), static_cast<LONG>(static_cast<uint32_t>(offset)),
                                   &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  return kIoOk;
}

IoResult FileAtEnd(FileVar& file, bool* atEnd) {
  if (!file.IsOpen) return kIoFileNotOpen;
  LONG positionHigh = 0;
  SetLastError(NO_ERROR);
  const DWORD positionLow = SetFilePointer(Handle(file), 0, &positionHigh, FILE_CURRENT);
  if (positionLow == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  DWORD sizeHigh = 0;
  SetLastError(NO_ERROR);
  const DWORD sizeLow = GetFileSize(Handle(file), &sizeHigh);
  if (sizeLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  const uint64_t position = (static_cast<uint64_t>(positionHigh) << 32) | positionLow;
  const uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  *atEnd = position >= size;
  return kIoOk;
}

IoResult CommitFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  if (FlushFileBuffers(Handle(file)) == FALSE) return FromWin32(GetLastError(), Op::Commit);
  return kIoOk;
}

IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  if (CloseHandle(Handle(file)) == FALSE) return FromWin32(GetLastError(), Op::Close);
  return kIoOk;
}

IoResult EraseFile(FileVar& file) {
  if (DeleteFileA(file.Name) == FALSE) return FromWin32(GetLastError(), Op::Erase);
  return kIoOk;
}

// Not yet told apart on Windows: every file counts as unchanged.
IoResult CheckSameFile(FileVar& /*file*/) { return kIoOk; }

bool SameFile(const FileVar& /*a*/, const FileVar& /*b*/) { return false; }

void ScreenClear() {
  if (!OnConsole) return;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(Screen, &info) == FALSE) return;
  // The window, the part of the buffer on view, is the whole screen.
  const SMALL_RECT window = info.srWindow;
  const int columns = window.Right - window.Left + 1;
  const DWORD width = static_cast<DWORD>(columns);
  for (SHORT row = window.Top; row <= window.Bottom; ++row) {
    const COORD start = {window.Left, row};
    DWORD done = 0;
    FillConsoleOutputCharacterA(Screen, ' ', width, start, &done);
    FillConsoleOutputAttribute(Screen, TextAttribute, width, start, &done);
  }
  SetConsoleCursorPosition(Screen, COORD{window.Left, window.Top});
}

void ScreenWrite(const char* text, size_t length) {
  WriteScreen(text, length);
  ExamineBreak();
}

void ScreenWriteRepeat(char ch, uint32_t count) {
  // In pieces as large as the screen thread takes at once: each piece costs
  // a hand-over.
  static char run[sizeof WorkText];
  const uint32_t used = count < sizeof run ? count : static_cast<uint32_t>(sizeof run);
  for (uint32_t i = 0; i < used; ++i) run[i] = ch;
  while (count > 0) {
    const uint32_t n = count < sizeof run ? count : static_cast<uint32_t>(sizeof run);
    WriteScreen(run, n);
    count -= n;
  }
  ExamineBreak();
}

// The options and /?; any other argument is refused.
ArgumentRules CommandLineRules() { return {true, true, true}; }

IoResult EnterDirectory(const char* path) {
  if (SetCurrentDirectoryA(path) != FALSE) return kIoOk;
  const DWORD err = GetLastError();
  // A name that leads to a file: the path names no directory.
  if (err == ERROR_DIRECTORY) return kIoPathNotFound;
  return FromWin32(err, Op::Open);
}

namespace {

IoResult WriteStreamPart(HANDLE handle, const char* data, size_t length) {
  while (length > 0) {
    const DWORD part = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
    DWORD written = 0;
    if (WriteFile(handle, data, part, &written, nullptr) == FALSE) {
      return FromWin32(GetLastError(), Op::Write);
    }
    if (written == 0) return kIoWriteShort;
    data += written;
    length -= written;
  }
  return kIoOk;
}

}  // namespace

// Each '\n' goes out as CR LF, the line end of Windows text.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  // Only a handle found usable at start is written to; text for one that
  // was not is dropped, as it would be on a null device.
  const HANDLE handle = stream == StandardStream::Output ? Output : Screen;
  if (handle == INVALID_HANDLE_VALUE) return kIoOk;
  while (length > 0) {
    size_t line = 0;
    while (line < length && text[line] != '\n') ++line;
    if (const IoResult result = WriteStreamPart(handle, text, line)) return result;
    if (line == length) break;
    if (const IoResult result = WriteStreamPart(handle, "\r\n", 2)) return result;
    text += line + 1;
    length -= line + 1;
  }
  return kIoOk;
}

void StartPlatform() {
  // The system reports a hardware error to the operation instead of asking
  // the user, as the DOS critical-error handler answers "fail".
  SavedErrorMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(OnControl, TRUE);
  HandlerInstalled = true;

  Input = UsableStandardHandle(STD_INPUT_HANDLE);
  Output = UsableStandardHandle(STD_OUTPUT_HANDLE);
  Screen = UsableStandardHandle(STD_ERROR_HANDLE);
  DWORD inputMode = 0;
  InputIsConsole = Input != INVALID_HANDLE_VALUE && GetConsoleMode(Input, &inputMode) != FALSE;

  CONSOLE_SCREEN_BUFFER_INFO info;
  if (Screen == INVALID_HANDLE_VALUE || GetConsoleMode(Screen, &SavedMode) == FALSE ||
      GetConsoleScreenBufferInfo(Screen, &info) == FALSE) {
    return;
  }
  OnConsole = true;
  // The attribute under the cursor with the background's blink (intensity)
  // bit cleared; the one in use is put back at the end.
  WORD under = info.wAttributes;
  DWORD read = 0;
  if (ReadConsoleOutputAttribute(Screen, &under, 1, info.dwCursorPosition, &read) == FALSE ||
      read != 1) {
    under = info.wAttributes;
  }
  TextAttribute = static_cast<WORD>(under & ~BACKGROUND_INTENSITY);
  SavedAttribute = info.wAttributes;
  // Line ends move the cursor and text wraps at the right edge, as on the
  // DOS screen.
  SetConsoleMode(Screen, SavedMode | ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
  SetConsoleTextAttribute(Screen, TextAttribute);
  ConsoleChanged = true;
}

namespace backend {

void ExamineBreakAtExit() { ExamineBreak(); }

void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  RestoreHandlers();
  // A console takes the report through WriteFile as well.
  if (report != nullptr && Output != INVALID_HANDLE_VALUE) {
    PutText(Output, false, report, static_cast<DWORD>(reportLength));
  }
  ExitProcess(exitCode);
}

}  // namespace backend

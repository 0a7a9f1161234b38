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
// Text for a standard handle that is a console or a pipe (the screen, the
// report, the usage and version texts) goes through a thread of its own, so
// that a break ends the run even while the stream takes nothing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "../common/backend_hooks.h"
#include "../platform.h"
#include "held_files.h"
#include "win32_errors.h"

namespace {

// Set by the control handler, which runs on a thread of its own; acted on
// only where the run examines them.
volatile LONG BreakFlag = 0;      // Ctrl-C, Ctrl-Break
volatile LONG TerminateFlag = 0;  // the console closed, logoff, shutdown

// The thread of the control handler that noted a break, while it ends.
void* volatile BreakThread = nullptr;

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
char WorkText[0x10000];                  // the text, copied: the caller's may go
DWORD WorkLength = 0;
HANDLE WorkTarget = INVALID_HANDLE_VALUE;
bool WorkOnConsole = false;
IoResult WorkResult = kIoOk;
bool WriterTried = false;

// The short grace a stream gets once a break or a request to end has come:
// the text under way goes on as long as the stream takes it, and "^C"
// follows, but at the end of the grace whatever is left is dropped and
// nothing is waited for again. It starts at the first write or look at the
// flags that finds a request.
constexpr DWORD kGraceMilliseconds = 200;
bool GraceStarted = false;
ULONGLONG GraceStart = 0;

// Set when the writer thread may be blocked for good (the grace ran out
// while it wrote) or has ended: nothing more goes through it, not even the
// "^C", and the run ends at once.
bool WriterStopped = false;

bool EndRequested() { return BreakFlag != 0 || TerminateFlag != 0; }

void StartGrace() {
  if (GraceStarted) return;
  GraceStarted = true;
  GraceStart = GetTickCount64();
}

DWORD GraceLeft() {
  const ULONGLONG spent = GetTickCount64() - GraceStart;
  return spent >= kGraceMilliseconds ? 0 : static_cast<DWORD>(kGraceMilliseconds - spent);
}

// What WriteStream gives for a text that the end of the grace cut short.
constexpr IoResult kCut = 0xFFFF;

// Writes to a standard handle from the calling thread: 0, or the I/O result
// of the failure (101 for a write that took nothing).
IoResult PutText(HANDLE target, bool onConsole, const char* text, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    // A console takes at most 16 KiB a call on older systems.
    const BOOL ok = onConsole ? WriteConsoleA(target, text, length > 0x4000 ? 0x4000 : length,
                                              &written, nullptr)
                              : WriteFile(target, text, length, &written, nullptr);
    if (ok == FALSE) return FromWin32(GetLastError(), Op::Write);
    if (written == 0) return kIoWriteShort;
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

// Hands `length` bytes (at most sizeof WorkText) to the writer thread and
// waits for them: without a bound until a request comes, then for what is
// left of the grace.
IoResult HandOver(HANDLE target, bool onConsole, const char* text, DWORD length) {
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
    woke = WaitForMultipleObjects(2, events, FALSE, GraceLeft());
  }
  if (woke != WAIT_OBJECT_0) {
    WriterStopped = true;
    return kCut;
  }
  return WorkResult;
}

// The one writer of the standard handles. Once a break or a request to end
// has come, the text gets the grace: kCut when its end came first (the rest
// dropped, nothing more written through the thread). Otherwise 0, or the I/O
// result of a failure.
IoResult WriteStream(HANDLE target, bool onConsole, const char* text, size_t length) {
  // Nothing to write needs no writer thread either.
  if (length == 0 || target == INVALID_HANDLE_VALUE) return kIoOk;
  const bool threaded = CanBlock(target, onConsole);
  if (threaded && !WriterTried) StartWriterThread();
  while (length > 0) {
    if (WriterStopped || (GraceStarted && GraceLeft() == 0)) return kCut;
    const DWORD part = length > sizeof WorkText ? sizeof WorkText : static_cast<DWORD>(length);
    const IoResult result = threaded && StreamWriter != nullptr
                                ? HandOver(target, onConsole, text, part)
                                : PutText(target, onConsole, text, part);
    if (result != kIoOk) return result;
    text += part;
    length -= part;
  }
  return kIoOk;
}

// Writes screen text; what cannot be shown is dropped: the screen cannot fail.
void WriteScreen(const char* text, size_t length) { WriteStream(Screen, OnConsole, text, length); }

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

// The exit sequence puts back the console's attribute and mode; the control
// handler and the error mode stay to the end of the process, so that a break
// during the report is noted, not the system's end of the process.
void RestoreConsole() {
  if (ConsoleChanged) {
    SetConsoleTextAttribute(Screen, SavedAttribute);
    SetConsoleMode(Screen, SavedMode);
    ConsoleChanged = false;
  }
  const HANDLE thread = InterlockedExchangePointer(&BreakThread, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(thread, 1000);
    CloseHandle(thread);
  }
}

// Acts on a break or a termination request noted since the last look: the
// run ends here with 255, a break showing "^C" first, as far as the screen
// takes it in what is left of the grace.
void ExamineBreak() {
  if (InterlockedExchange(&BreakFlag, 0) != 0) {
    StartGrace();
    if (InputIsConsole) FlushConsoleInputBuffer(Input);
    WriteScreen(kBreakEcho, kBreakEchoLength);
    backend::Finish(kExitBreak, nullptr, 0);
  }
  if (TerminateFlag != 0) backend::Finish(kExitBreak, nullptr, 0);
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

namespace {

// Opens the file a look found for reading and writing, denying other
// writers (and renames and erasures) while the run holds it. Where the look
// found a plain file, a link swapped in since is opened as itself, never
// followed; a link of the user's own is followed, and so is a reparse point
// that is the file itself (compressed, deduplicated, a cloud file), whose
// data only its file system's own filter gives.
HANDLE OpenForData(const char* name, const NameLook& look) {
  const bool follow = look.Link || (look.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// The file opened must be the one looked at: anything swapped in between is
// left alone. The read-only attribute binds every user, as on DOS, whether
// or not the system refuses the open itself (an administrator's backup
// rights, or a system that maps the attribute to permission bits and runs
// the program as their superuser). A held handle taken again starts at 0,
// as an open does. 0, or the open's result.
IoResult CheckOpened(HANDLE handle, const NameLook& look, bool taken, FileIdentity* opened) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return kIoAccessDenied;
  DWORD attributes = 0;
  if (!IdentityOfHandle(handle, opened, &attributes)) return FromWin32(GetLastError(), Op::Open);
  if (!SameIdentity(*opened, look.Identity)) return kIoFileChanged;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return kIoAccessDenied;
  if (taken && SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    return FromWin32(GetLastError(), Op::Seek);
  }
  return kIoOk;
}

}  // namespace

IoResult OpenFile(FileVar& file, uint16_t recordSize) {
  NameLook look;
  if (const IoResult result = LookAtName(file.Name, &look)) return result;
  // A link that another user made is refused at the file's first open,
  // before anything is read or written; found at a later open, it is a
  // file changed under the run.
  if (look.ForeignLink) {
    if (!file.Found.Known) return backend::NotTrusted(Distrust::ForeignLink, file.Name, nullptr);
    return kIoFileChanged;
  }
  // A device name (CON, NUL, COM1, ...) is refused, so that nothing waits
  // for a keyboard or reads forever; a folder is no file.
  if (!look.Disk || (look.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kIoAccessDenied;

  bool taken = true;
  HANDLE handle = TakeHeld(look.Identity);
  if (handle == INVALID_HANDLE_VALUE) {
    taken = false;
    handle = OpenForData(file.Name, look);
    if (handle == INVALID_HANDLE_VALUE) return FromWin32(GetLastError(), Op::Open);
  }
  FileIdentity opened{0, 0, false};
  if (const IoResult refused = CheckOpened(handle, look, taken, &opened)) {
    if (taken) {
      GiveBack(handle);
    } else {
      CloseHandle(handle);
    }
    return refused;
  }
  // Held for the whole run where there is room; closed at its close where
  // there is none.
  if (!taken) Hold(handle, opened);
  if (!file.Found.Known) file.Found = opened;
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

// The handle goes back to the files held: the file stays open, and other
// writers kept out, until the run ends or erases it.
IoResult CloseFile(FileVar& file) {
  if (!file.IsOpen) return kIoFileNotOpen;
  file.IsOpen = false;
  return GiveBack(Handle(file));
}

namespace {

// Whether `handle`, opened on the name without following a link, is the file
// that the file variable found: the file itself, or a link of the running
// user's own that leads to it.
IoResult StillFound(const FileVar& file, HANDLE handle) {
  FileIdentity identity{0, 0, false};
  DWORD attributes = 0;
  if (!IdentityOfHandle(handle, &identity, &attributes))
    return FromWin32(GetLastError(), Op::Erase);
  if (SameIdentity(identity, file.Found)) return kIoOk;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return kIoFileChanged;
  NameLook look;
  if (const IoResult result = LookAtName(file.Name, &look)) return result;
  if (!look.Link || look.ForeignLink || !SameIdentity(look.Identity, file.Found) ||
      !OwnedByTrustedUser(handle)) {
    return kIoFileChanged;
  }
  return kIoOk;
}

}  // namespace

IoResult EraseFile(FileVar& file) {
  if (!file.Found.Known) {
    if (DeleteFileA(file.Name) == FALSE) return FromWin32(GetLastError(), Op::Erase);
    return kIoOk;
  }
  // The run's own handle denies erasures: it goes first. The name is then
  // opened for erasure as it stands, a link as itself, and erased through
  // that very handle only when it is the file found.
  LetGo(file.Found);
  const HANDLE handle = CreateFileA(
      file.Name, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Gone meanwhile: the erasure's own report.
    if (error == ERROR_PATH_NOT_FOUND) return kIoFileNotFound;
    return FromWin32(error, Op::Erase);
  }
  IoResult result = StillFound(file, handle);
  if (result == kIoOk) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) ==
        FALSE) {
      result = FromWin32(GetLastError(), Op::Erase);
    }
  }
  CloseHandle(handle);
  return result;
}

namespace backend {

IoResult IdentityOfName(FileVar& file, FileIdentity* named) {
  NameLook look;
  const IoResult result = LookAtName(file.Name, &look);
  if (result == kIoFileNotFound || result == kIoPathNotFound) return kIoOk;
  if (result != kIoOk) return result;
  if (!look.ForeignLink) *named = look.Identity;
  return kIoOk;
}

IoResult IdentityOfOpenFile(FileVar& file, FileIdentity* open) {
  DWORD attributes = 0;
  if (!IdentityOfHandle(Handle(file), open, &attributes))
    return FromWin32(GetLastError(), Op::Read);
  return kIoOk;
}

}  // namespace backend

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
  // In pieces as large as the writer thread takes at once: each piece costs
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

IoResult EnterDirectory(const char* path) {
  if (SetCurrentDirectoryA(path) != FALSE) return kIoOk;
  const DWORD err = GetLastError();
  // A name that leads to a file: the path names no directory.
  if (err == ERROR_DIRECTORY) return kIoPathNotFound;
  return FromWin32(err, Op::Open);
}

// Each '\n' goes out as CR LF, the line end of Windows text. Only a handle
// found usable at start is written to; text for one that was not is
// dropped, as it would be on a null device. A text that a break or a request
// to end cuts short ends the run as it would end at a screen write.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const HANDLE handle = stream == StandardStream::Output ? Output : Screen;
  IoResult result = kIoOk;
  while (length > 0 && result == kIoOk) {
    size_t line = 0;
    while (line < length && text[line] != '\n') ++line;
    result = WriteStream(handle, false, text, line);
    if (line == length) break;
    if (result == kIoOk) result = WriteStream(handle, false, "\r\n", 2);
    text += line + 1;
    length -= line + 1;
  }
  if (result == kCut) ExamineBreak();
  return result;
}

void StartPlatform() {
  // The system reports a hardware error to the operation instead of asking
  // the user, as the DOS critical-error handler answers "fail".
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(OnControl, TRUE);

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

// A report that a break or a request to end cuts short ends the run as that
// asks: with 255, and no "^C", since the grace is over by then.
void Finish(uint8_t exitCode, const char* report, size_t reportLength) {
  RestoreConsole();
  // A console takes the report through WriteFile as well.
  if (report != nullptr && WriteStream(Output, false, report, reportLength) == kCut) {
    exitCode = kExitBreak;
  }
  ExitProcess(exitCode);
}

}  // namespace backend

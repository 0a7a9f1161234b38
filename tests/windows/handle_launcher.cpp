// A Windows helper of the windows tests: starts a program with one of its
// standard handles spoilt, the way a careless parent process can hand them
// over, and exits with the program's exit code.
//
//   handle_launcher PROGRAM null|stale input|output|error
//
// The program inherits this helper's standard handles, except the one named:
//   null   it is NULL, as for a process started without it;
//   stale  it holds a handle value that is not open in the program, and the
//          next handle the program opens gets exactly that value: the
//          program is held at its entry point, after the system's start-up
//          has opened what it keeps open, its copy of the handle is closed
//          there, and a trial handle shows that its next one lands on the
//          value.
// A trouble of the helper itself: a message on standard error, exit 249.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kHelperFailed = 249;

// Closes `value` in `process`: moved into this one, then closed here.
bool CloseIn(HANDLE process, HANDLE value) {
  HANDLE moved = nullptr;
  if (DuplicateHandle(process, value, GetCurrentProcess(), &moved, 0, FALSE,
                      DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS) == FALSE) {
    return false;
  }
  CloseHandle(moved);
  return true;
}

int Fail(const char* what) {
  fprintf(stderr, "handle_launcher: %s (error %lu)\n", what, GetLastError());
  return kHelperFailed;
}

// The address of the program's entry point: its image base (the third
// pointer of the process environment block) plus the entry's offset in the
// image's header.
bool EntryPoint(HANDLE process, uintptr_t* entry) {
  PROCESS_BASIC_INFORMATION basic = {};
  ULONG got = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got) !=
      0) {
    return false;
  }
  uintptr_t base = 0;
  int32_t header = 0;
  uint32_t entryOffset = 0;
  const auto read = [process](uintptr_t at, void* out, size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory(process, reinterpret_cast<void*>(at), out, size, &done) != FALSE &&
           done == size;
  };
  if (!read(reinterpret_cast<uintptr_t>(basic.PebBaseAddress) + 2 * sizeof(void*), &base,
            sizeof base) ||
      !read(base + 0x3C, &header, sizeof header) ||
      !read(base + static_cast<uintptr_t>(header) + 0x28, &entryOffset, sizeof entryOffset)) {
    return false;
  }
  *entry = base + entryOffset;
  return true;
}

bool WriteCode(HANDLE process, uintptr_t at, const void* bytes, size_t size) {
  void* address = reinterpret_cast<void*>(at);
  DWORD protection = 0;
  SIZE_T done = 0;
  if (VirtualProtectEx(process, address, size, PAGE_EXECUTE_READWRITE, &protection) == FALSE) {
    return false;
  }
  const bool ok = WriteProcessMemory(process, address, bytes, size, &done) != FALSE && done == size;
  VirtualProtectEx(process, address, size, protection, &protection);
  FlushInstructionCache(process, address, size);
  return ok;
}

// Runs the suspended program's start-up and leaves its main thread
// suspended at the entry point, which runs as it was when resumed.
bool HoldAtEntry(const PROCESS_INFORMATION& process) {
  uintptr_t entry = 0;
  uint8_t original[2];
  SIZE_T done = 0;
  const uint8_t spin[2] = {0xEB, 0xFE};  // jmp to itself
  if (!EntryPoint(process.hProcess, &entry) ||
      ReadProcessMemory(process.hProcess, reinterpret_cast<void*>(entry), original, sizeof original,
                        &done) == FALSE ||
      !WriteCode(process.hProcess, entry, spin, sizeof spin)) {
    return false;
  }
  ResumeThread(process.hThread);
  for (int tries = 0; tries < 20000; ++tries) {
    SuspendThread(process.hThread);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(process.hThread, &context) != FALSE && context.Rip == entry) {
      return WriteCode(process.hProcess, entry, original, sizeof original);
    }
    ResumeThread(process.hThread);
    Sleep(1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: handle_launcher PROGRAM null|stale input|output|error\n");
    return kHelperFailed;
  }
  const bool stale = strcmp(argv[2], "stale") == 0;
  if (!stale && strcmp(argv[2], "null") != 0) return Fail("the mode is null or stale");

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE* spoilt = nullptr;
  if (strcmp(argv[3], "input") == 0) spoilt = &startup.hStdInput;
  if (strcmp(argv[3], "output") == 0) spoilt = &startup.hStdOutput;
  if (strcmp(argv[3], "error") == 0) spoilt = &startup.hStdError;
  if (spoilt == nullptr) return Fail("the handle is input, output or error");
  if (!stale) *spoilt = nullptr;

  // Inherited handles keep their values in the program.
  PROCESS_INFORMATION process = {};
  if (CreateProcessA(argv[1], nullptr, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                     &startup, &process) == FALSE) {
    return Fail("cannot start the program");
  }
  if (stale) {
    const HANDLE value = *spoilt;
    if (!HoldAtEntry(process)) {
      TerminateProcess(process.hProcess, kHelperFailed);
      return Fail("cannot hold the program at its entry point");
    }
    if (!CloseIn(process.hProcess, value)) {
      TerminateProcess(process.hProcess, kHelperFailed);
      return Fail("cannot close the program's standard handle");
    }
    HANDLE landed = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), process.hProcess, &landed, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) == FALSE ||
        !CloseIn(process.hProcess, landed) || landed != value) {
      TerminateProcess(process.hProcess, kHelperFailed);
      return Fail("the program's next handle would not take the closed value");
    }
  }
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = kHelperFailed;
  GetExitCodeProcess(process.hProcess, &exitCode);
  return static_cast<int>(exitCode);
}

// The handles of the files the run has opened, kept from a file's first
// open to the end of the run. Win32 (KERNEL32) calls only.
#include "windows_internal.h"

namespace {

struct Held {
  FileIdentity Identity;
  HANDLE Handle;
  bool InUse;
};

// The two files of a run and the presence test's look at one of them.
Held HeldFiles[4];
int HeldCount = 0;

}  // namespace

HANDLE TakeHeld(const FileIdentity& identity) {
  for (int i = 0; i < HeldCount; ++i) {
    Held& held = HeldFiles[i];
    if (!held.InUse && SameIdentity(held.Identity, identity)) {
      held.InUse = true;
      return held.Handle;
    }
  }
  return INVALID_HANDLE_VALUE;
}

bool Hold(HANDLE handle, const FileIdentity& identity) {
  for (int i = 0; i < HeldCount; ++i) {
    if (HeldFiles[i].Handle == handle) {
      HeldFiles[i].InUse = true;
      return true;
    }
  }
  if (HeldCount == sizeof HeldFiles / sizeof HeldFiles[0]) return false;
  HeldFiles[HeldCount++] = Held{identity, handle, true};
  return true;
}

IoResult GiveBack(HANDLE handle) {
  for (int i = 0; i < HeldCount; ++i) {
    if (HeldFiles[i].Handle == handle) {
      HeldFiles[i].InUse = false;
      return kIoOk;
    }
  }
  if (CloseHandle(handle) == FALSE) return FromWin32(GetLastError(), Op::Close);
  return kIoOk;
}

void LetGo(const FileIdentity& identity) {
  int kept = 0;
  for (int i = 0; i < HeldCount; ++i) {
    if (!HeldFiles[i].InUse && SameIdentity(HeldFiles[i].Identity, identity)) {
      CloseHandle(HeldFiles[i].Handle);
    } else {
      HeldFiles[kept++] = HeldFiles[i];
    }
  }
  HeldCount = kept;
}

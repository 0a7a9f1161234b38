// The hosted backend's terminal: its modes and job control.
//
// Owns the terminal the screen is on and the modes found on it. While the
// run lasts the terminal's echo of control characters is off, from the
// foreground only, so that the "^C" of a break shows once; Ctrl-Z, the
// continue after it and Ctrl-\ find the modes as they were, and the exit
// sequence puts them back. The job control handlers share the state below
// with the run, which changes it only with their signals blocked.
//
// Calls signals.cpp for the run's signal set and a signal's default action,
// through posix_internal.h; POSIX.1-2008 calls only, and ECHOCTL where the
// system has it (kEchoControl).
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "posix_internal.h"

namespace hosted {
namespace {

// The terminal the screen is on, or -1.
int TerminalFd = -1;
bool ClearSequence = false;  // the terminal understands ESC[H ESC[2J
struct termios SavedTerminal;
volatile sig_atomic_t TerminalWanted = 0;   // the echo is to be off
volatile sig_atomic_t TerminalChanged = 0;  // SavedTerminal is to be put back

sigset_t BlockTerminalSignals() {
  const sigset_t block = TerminalSignals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &block, &old);
  return old;
}

// With SIGTTOU blocked the system performs a terminal call even from the
// background, so this decides: the terminal's modes and its input queue are
// touched only from its foreground process group. Not our controlling
// terminal: not ours to touch either. The look and the terminal call that
// follows it are two calls: a SIGSTOP, or another process's tcsetpgrp,
// between them can still make that call from the background. No system
// offers the two as one, so this is a known limit.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group != -1 && group == getpgrp();
}

// Turns the echo of control characters off, keeping the modes found to put
// back, when the run wants it off and is in the foreground. Called with the
// terminal signals blocked.
void QuietTerminal() {
  if (kEchoControl == 0 || TerminalWanted == 0 || !InForeground(TerminalFd)) return;
  struct termios current;
  if (tcgetattr(TerminalFd, &current) != 0) return;
  if ((current.c_lflag & kEchoControl) == 0) return;
  // Turned on again behind our back (a shell while the run was stopped):
  // what was found first is still what the run puts back.
  if (TerminalChanged == 0) SavedTerminal = current;
  current.c_lflag &= ~kEchoControl;
  if (tcsetattr(TerminalFd, TCSANOW, &current) == 0) TerminalChanged = 1;
}

// Puts the modes found back, from the foreground only. Called with the
// terminal signals blocked.
void PutBackTerminal() {
  if (TerminalChanged == 0 || !InForeground(TerminalFd)) return;
  if (Retrying([] { return tcsetattr(TerminalFd, TCSANOW, &SavedTerminal); }) == 0) {
    TerminalChanged = 0;
  }
}

// Ctrl-Z: the terminal as it was while the run is stopped, then the stop.
void OnStop(int /*signal*/) {
  const int savedErrno = errno;
  PutBackTerminal();
  struct sigaction ours;
  TakeDefaultAction(SIGTSTP, &ours);
  // Continued (or never stopped, in an orphaned process group).
  sigaction(SIGTSTP, &ours, nullptr);
  QuietTerminal();
  errno = savedErrno;
}

// Back from a stop: the echo goes off again when the run is in the
// foreground; in the background the terminal is the shell's.
void OnContinue(int /*signal*/) {
  const int savedErrno = errno;
  QuietTerminal();
  errno = savedErrno;
}

// Ctrl-\: the terminal as it was, then the end the key asks for.
void OnQuit(int /*signal*/) {
  PutBackTerminal();
  TakeDefaultAction(SIGQUIT, nullptr);
}

}  // namespace

sigset_t TerminalSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTTOU);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGQUIT);
  return set;
}

void StartTerminal(int screenFd) {
  if (screenFd < 0 || isatty(screenFd) == 0) return;
  TerminalFd = screenFd;
  // A terminal that cannot clear would show the sequence as garbage.
  const char* term = getenv("TERM");
  ClearSequence = term != nullptr && term[0] != '\0' && strcmp(term, "dumb") != 0;
  if (kEchoControl == 0) return;
  // The terminal would echo a typed Ctrl-C as "^C" too; the break handling
  // writes it once itself. Job control and the quit key must find the
  // terminal's modes as they were, so their handlers put them back first.
  // A stop or quit signal that the run was started with ignored stays so.
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_mask = RunSignals();
  action.sa_flags = SA_RESTART;
  const sigset_t old = BlockTerminalSignals();
  action.sa_handler = OnStop;
  TakeUnlessIgnored(SIGTSTP, action);
  action.sa_handler = OnQuit;
  TakeUnlessIgnored(SIGQUIT, action);
  action.sa_handler = OnContinue;
  sigaction(SIGCONT, &action, nullptr);
  TerminalWanted = 1;
  QuietTerminal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool TerminalClears() { return ClearSequence; }

// The job control handlers stay, with nothing left to do for the terminal.
void PutBackTerminalForGood() {
  if (TerminalFd < 0) return;
  const sigset_t old = BlockTerminalSignals();
  TerminalWanted = 0;
  PutBackTerminal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void FlushTypedInput(int inputFd) {
  const int input = inputFd >= 0 && isatty(inputFd) != 0 ? inputFd : TerminalFd;
  if (input < 0) return;
  const sigset_t old = BlockTerminalSignals();
  if (InForeground(input)) Retrying([&] { return tcflush(input, TCIFLUSH); });
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace hosted

// How the run goes, as the command line asks: set once, before the first
// file operation, and read by the run, its screen writes and the ending of
// a failed step.
#ifndef QVUPGRADE_SUPPORT_RUN_OPTIONS_H
#define QVUPGRADE_SUPPORT_RUN_OPTIONS_H

#include <stdint.h>

#include "../platform/platform.h"

// What the run shows on the screen.
enum class RunShows : uint8_t {
  Everything,    // the clearing, the banner, the dots and the messages
  MessagesOnly,  // the messages alone, each on a line of its own (--quiet)
  Nothing,       // nothing at all (--check)
};

// All zero, as at start, is the plain run.
struct RunOptions {
  // Only look: the same run, its decisions made from what it reads, with
  // the writes, the erasure and the screen left out; one line of words on
  // standard output says which way out a run would take.
  bool Check;
  // Nothing for a check, whatever else was asked.
  RunShows Shows;
};
extern RunOptions Options;

// How the run opens its files: a check only reads, and opens nothing for
// writing (Access::ReadOnly answers as an open for writing would).
inline Access RunAccess() { return Options.Check ? Access::ReadOnly : Access::ReadWrite; }

// Where text would have gone that the run does not show: a break noted
// meanwhile is acted on there all the same, as a screen write acts on it.
inline void ActOnBreak() { ScreenWrite("", 0); }

#endif  // QVUPGRADE_SUPPORT_RUN_OPTIONS_H

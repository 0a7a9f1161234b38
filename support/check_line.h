// The end of a check (--check): its one line on standard output, then the
// status a script tells the answers apart by.
#ifndef QVUPGRADE_SUPPORT_CHECK_LINE_H
#define QVUPGRADE_SUPPORT_CHECK_LINE_H

#include <stddef.h>
#include <stdint.h>

#include "../platform/platform.h"

// Writes `length` characters of `text` and a line end to standard output in
// one write, then ends the run with `status`. Where standard output cannot
// take the line (a full disk, a closed pipe), a script would read the
// status without the answer, so the run says so on standard error, naming
// the folder and the line, and ends with the I/O result of the write, as
// the usage text that cannot be written does. A break noted meanwhile ends
// the run as a break ends it. In check_line.cpp; the DOS program links
// check_line_dos.cpp, whose line names no folder.
[[noreturn]] void EndCheck(const char* text, size_t length, uint8_t status);

// The folder the run is in, absolute, after " (in " and before ")": for
// the lines on standard error, so that a log of many runs tells them apart.
// Where the system cannot give the path, the line says so instead.
template <typename Line>
void AddFolderOfRun(Line& line) {
  static char folder[kMaxPath + 1];
  const IoResult found = AbsolutePath(".", folder);
  line.Add(" (in ");
  if (found == kIoOk) {
    line.AddBare(folder);
  } else {
    line.Add("the current directory, whose path cannot be had ");
    line.AddResult(found);
  }
  line.Add(")");
}

#endif  // QVUPGRADE_SUPPORT_CHECK_LINE_H

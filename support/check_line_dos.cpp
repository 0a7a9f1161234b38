// The end of a check (/N) on DOS: its one line on standard output, then the
// status a batch file tells the answers apart by. The DOS program links this
// file in place of check_line.cpp; it calls the platform layer only.
//
// Where standard output cannot take the line (a redirection to a full or a
// write-protected disk), a line on standard error says so and gives the
// line, and the run ends with the I/O result of the write, as on the other
// builds. It does not name the run's folder, as theirs do for a log of many
// runs: COMMAND.COM cannot redirect standard error, so the line goes to the
// screen of the run it belongs to, and the DOS program needs no path of the
// current directory. DOS writes a line in pieces in any case (the handle
// services take CR LF for '\n'), so the line end is a write of its own.
#include "check_line.h"
#include "text_line.h"

namespace {

constexpr char kLineEnd[] = "\n";

IoResult WriteLine(StandardStream stream, const char* text, size_t length) {
  const IoResult written = WriteStandardStream(stream, text, length);
  if (written != kIoOk) return written;
  return WriteStandardStream(stream, kLineEnd, sizeof kLineEnd - 1);
}

}  // namespace

void EndCheck(const char* text, size_t length, uint8_t status) {
  const IoResult written = WriteLine(StandardStream::Output, text, length);
  if (written == kIoOk) EndRun(status);

  static TextLine<1024> lead;
  lead.Clear();
  lead.Add("QVUPG: standard output cannot take the check's line ");
  lead.AddResult(written);
  lead.Add(": ");
  // Not checked: the status says it all where standard error cannot take
  // the line either.
  if (WriteStandardStream(StandardStream::Error, lead.Text, lead.Length) == kIoOk) {
    WriteLine(StandardStream::Error, text, length);
  }
  EndRun(static_cast<uint8_t>(written));
}

// The ways out that the run takes itself: exit code 0 in a plain run; in a
// check, one line on standard output that says which way out a run would
// take, and the status that a script tells them apart by.
//
// The line begins with one word a script can take it by, then the facts in
// plain words:
//
//   none       no setup file: nothing to upgrade                    status 0
//   erase      a run erases setup.qv (no position, stamp in place)  status 1
//   relocate   a run writes the stamp behind the tag, records it    status 1
//   unusable   setup.qv cannot be opened for reading and writing    status 2
//   not-found  "QV.EXE not found!"                                  status 2
//   corrupt    "QV.EXE is corrupt!"                                 status 2
//   error      the run-time error report a run would end with       status 2
//
// The line that begins with "error" is written where the step fails
// (support/failed_step_check_line.cpp). Every build links this file: the DOS
// program's /N is the same check.
#include "../setup_record/setup_record.h"
#include "upgrade.h"

namespace {

// One line of words, built in place: no heap. Longer text is cut, which no
// line of ours needs.
struct Line {
  char Text[200];
  size_t Length;

  void Add(const char* text) {
    while (*text != '\0' && Length < sizeof Text) Text[Length++] = *text++;
  }

  void AddNumber(uint32_t value) {
    char digits[kMaxDecimalDigits];
    const size_t n = FormatDecimal(digits, value);
    for (size_t i = 0; i < n && Length < sizeof Text; ++i) Text[Length++] = digits[i];
  }

  // "(I/O result N)": codes are shown as numbers only.
  void AddResult(uint32_t code) {
    Add("(I/O result ");
    AddNumber(code);
    Add(")");
  }

  // The reference stamp in plain text.
  void AddReferenceStamp() {
    const ShortString<255> plain = ReferenceStamp();
    Add("\"");
    for (size_t i = 0; i < plain.Length && Length < sizeof Text; ++i) {
      Text[Length++] = static_cast<char>(plain.Chars[i]);
    }
    Add("\"");
  }
};

uint8_t StatusOf(WayOut way) {
  switch (way) {
    case WayOut::NoSetupFile:
      return kCheckNothingToDo;
    case WayOut::NoStampPos:
    case WayOut::StampInPlace:
    case WayOut::StampToMove:
      return kCheckWouldChange;
    case WayOut::SetupUnusable:
    case WayOut::TargetUnusable:
    case WayOut::TargetIsSetupFile:
    case WayOut::NoTag:
      break;
  }
  return kCheckWouldNotWork;
}

void Describe(Line& line, WayOut way, uint32_t fact) {
  switch (way) {
    case WayOut::NoSetupFile:
      line.Add("none no setup.qv here: nothing to upgrade");
      return;
    case WayOut::SetupUnusable:
      line.Add("unusable setup.qv cannot be opened for reading and writing ");
      line.AddResult(fact);
      line.Add(": a run leaves both files alone");
      return;
    case WayOut::NoStampPos:
      line.Add("erase setup.qv records no stamp position: a run erases setup.qv");
      return;
    case WayOut::StampInPlace:
      line.Add("erase the stamp ");
      line.AddReferenceStamp();
      line.Add(" is in place at ");
      line.AddNumber(fact);
      line.Add(" in qv.exe: a run erases setup.qv");
      return;
    case WayOut::StampToMove:
      line.Add("relocate the 7 bytes at ");
      line.AddNumber(static_cast<uint32_t>(StampPos()));
      line.Add(" in qv.exe are not the stamp ");
      line.AddReferenceStamp();
      line.Add("; the first tag \"***\" ends at ");
      line.AddNumber(fact);
      line.Add(": a run writes the stamp there and records ");
      line.AddNumber(fact);
      line.Add(" in setup.qv");
      return;
    case WayOut::TargetUnusable:
      line.Add("not-found QV.EXE not found!: qv.exe cannot be opened for reading and writing ");
      line.AddResult(fact);
      return;
    case WayOut::TargetIsSetupFile:
      line.Add("not-found QV.EXE not found!: qv.exe is setup.qv under another name");
      return;
    case WayOut::NoTag:
      line.Add("corrupt QV.EXE is corrupt!: qv.exe holds no tag \"***\"");
      return;
  }
}

}  // namespace

void LeaveRun(WayOut way, uint32_t fact) {
  if (!Options.Check) EndRun(kExitDone);
  // A break noted before the line is acted on before it: the line stands
  // for the run's end, which a break takes the place of.
  ActOnBreak();
  Line line{};
  Describe(line, way, fact);
  line.Add("\n");
  // Not checked: the status says it all where standard output cannot take
  // the line.
  WriteStandardStream(StandardStream::Output, line.Text, line.Length);
  EndRun(StatusOf(way));
}

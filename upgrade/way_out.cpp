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
//   stuck      a run writes the bytes already there and records the
//              position already recorded: runs never finish         status 2
//   absent     neither setup.qv nor qv.exe: no installation         status 2
//
// The other answers of a check have their lines where they are decided:
// "refused" (support/trust.cpp, status 77) and "no-directory"
// (command_line_dash.cpp, status 66). Where standard output cannot take a
// line, the check ends with a failure of its own (support/check_line.cpp).
//
// The line that begins with "error" is written where the step fails
// (support/failed_step_check_line.cpp). Every build links this file: the DOS
// program's /N is the same check.
#include "../setup_record/setup_record.h"
#include "../support/check_line.h"
#include "../support/support.h"
#include "../support/text_line.h"
#include "upgrade.h"

namespace {

// Room for the longest line: the stuck line with a stamp text of 190
// characters, each escaped.
using Line = TextLine<1024>;

// The reference stamp in plain text, in double quotes.
void AddReferenceStamp(Line& line) {
  const ShortString<255> plain = ReferenceStamp();
  line.AddChar('"');
  line.AddEscaped(plain.Chars, plain.Length, true);
  line.AddChar('"');
}

// The stamp text that setup.qv holds, in plain text, in double quotes.
void AddRecordedStampText(Line& line) {
  ShortString<255> stampText{};
  StoreText(stampText, StampTextChars(), StampTextLength());
  const ShortString<255> plain = Unscramble(stampText);
  line.AddChar('"');
  line.AddEscaped(plain.Chars, plain.Length, true);
  line.AddChar('"');
}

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
    case WayOut::StampStuck:
    case WayOut::NoInstallation:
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
      AddReferenceStamp(line);
      line.Add(" is in place at ");
      line.AddNumber(fact);
      line.Add(" in qv.exe: a run erases setup.qv");
      return;
    case WayOut::StampToMove:
      line.Add("relocate the 7 bytes at ");
      line.AddNumber(static_cast<uint32_t>(StampPos()));
      line.Add(" in qv.exe are not the stamp ");
      AddReferenceStamp(line);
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
    case WayOut::StampStuck:
      line.Add("stuck setup.qv holds the stamp text ");
      AddRecordedStampText(line);
      line.Add(", not ");
      AddReferenceStamp(line);
      line.Add(": a run writes the 7 bytes already at ");
      line.AddNumber(fact);
      line.Add(" in qv.exe and records ");
      line.AddNumber(fact);
      line.Add(" in setup.qv again, so runs never finish");
      return;
    case WayOut::NoInstallation:
      line.Add("absent neither setup.qv nor qv.exe here: no installation to upgrade");
      return;
  }
}

}  // namespace

void LeaveRun(WayOut way, uint32_t fact) {
  if (!Options.Check) EndRun(kExitDone);
  // A break noted before the line is acted on before it: the line stands
  // for the run's end, which a break takes the place of.
  ActOnBreak();
  static Line line;
  line.Clear();
  Describe(line, way, fact);
  EndCheck(line.Text, line.Length, StatusOf(way));
}

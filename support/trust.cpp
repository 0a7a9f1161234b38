#include "trust.h"

#include "check_line.h"
#include "run_options.h"
#include "text_line.h"

namespace {

// What is wrong and what to change, for each kind of problem; the path
// stands before it, the owner's name (where known) after "another user".
struct RefusalText {
  const char* Problem;
  const char* Advice;
};

RefusalText TextOf(Distrust kind) {
  switch (kind) {
    case Distrust::ForeignOwner:
      return {" belongs to another user",
              "; run as that user, or make it yours and writable only by you"};
    case Distrust::WritableByOthers:
      return {" is writable by other users", "; make it writable only by you"};
    case Distrust::WritableByGroup:
      return {" is writable by its group", "; make it writable only by you"};
    case Distrust::ForeignLink:
      return {" is a link of another user", "; remove it, or run as that user"};
    case Distrust::SeveralNames:
      return {" has other names and belongs to another user",
              "; run as that user, or give it one name"};
    case Distrust::MixedSpellings:
      return {" has other spellings that belong to another user",
              "; remove the ones that are not yours"};
  }
  return {" cannot be trusted", ""};
}

bool NamesOwner(Distrust kind) {
  return kind == Distrust::ForeignOwner || kind == Distrust::ForeignLink ||
         kind == Distrust::SeveralNames || kind == Distrust::MixedSpellings;
}

// Room for the longest path and user name a problem keeps, each escaped,
// and the folder of the run.
using RefusalLine = TextLine<4 * (kMaxTrustPath + kMaxUserName + kMaxPath) + 256>;

// What is wrong and what to change: the path, the problem, the owner where
// known, the advice. Path and owner come from the system: escaped.
void AddReason(RefusalLine& line, const TrustProblem& problem) {
  const RefusalText text = TextOf(problem.Kind);
  line.AddBare(problem.Path);
  line.Add(text.Problem);
  if (NamesOwner(problem.Kind) && problem.Owner[0] != '\0') {
    line.Add(" (");
    line.AddBare(problem.Owner);
    line.Add(")");
  }
  line.Add(text.Advice);
}

}  // namespace

void RefuseRun(const TrustProblem& problem) {
  static RefusalLine line;
  line.Clear();
  line.Add("qvupgrade: not run: ");
  AddReason(line, problem);
  AddFolderOfRun(line);
  line.AddChar('\n');
  // Not checked: the exit code says it all where standard error cannot take
  // the line.
  WriteStandardStream(StandardStream::Error, line.Text, line.Length);
  if (!Options.Check) EndRun(kExitRefused);
  // A check answers on standard output too, with a word of its own.
  line.Clear();
  line.Add("refused ");
  AddReason(line, problem);
  EndCheck(line.Text, line.Length, kExitRefused);
}

IoResult Trusted(IoResult opened) {
  if (opened == kIoNotTrusted) RefuseRun(LastTrustProblem());
  return opened;
}

#include "trust.h"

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

// The line, built whole so that it reaches standard error in one write:
// room for the longest path and user name a problem keeps.
struct RefusalLine {
  char Text[kMaxTrustPath + kMaxUserName + 256];
  size_t Length;

  void Add(const char* text) {
    while (*text != '\0' && Length < sizeof Text - 1) Text[Length++] = *text++;
  }
};

}  // namespace

void RefuseRun(const TrustProblem& problem) {
  static RefusalLine line;
  line.Length = 0;
  const RefusalText text = TextOf(problem.Kind);
  line.Add("qvupgrade: not run: ");
  line.Add(problem.Path);
  line.Add(text.Problem);
  if (NamesOwner(problem.Kind) && problem.Owner[0] != '\0') {
    line.Add(" (");
    line.Add(problem.Owner);
    line.Add(")");
  }
  line.Add(text.Advice);
  line.Text[line.Length++] = '\n';
  // Not checked: the exit code says it all where standard error cannot take
  // the line.
  WriteStandardStream(StandardStream::Error, line.Text, line.Length);
  EndRun(kExitRefused);
}

IoResult Trusted(IoResult opened) {
  if (opened == kIoNotTrusted) RefuseRun(LastTrustProblem());
  return opened;
}

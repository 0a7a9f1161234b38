// The refusal's one line and the end of the run it carries out, from the
// platform's table of texts (refusal_texts_*.cpp, chosen at link time);
// calls platform.h alone. Linked by the builds that tell users apart.
#include "trust.h"

#include "refusal_texts.h"

namespace {

bool NamesOwner(Distrust kind) {
  return kind == Distrust::ForeignOwner || kind == Distrust::ForeignLink ||
         kind == Distrust::SeveralNames || kind == Distrust::MixedSpellings ||
         kind == Distrust::FolderOfAnotherUser || kind == Distrust::FileOfAnotherUser ||
         kind == Distrust::OnTheWayOfAnotherUser || kind == Distrust::AclUserWrite ||
         kind == Distrust::AclGroupWrite;
}

// The line, built whole so that it reaches standard error in one write:
// room for the longest path five times over and the user name twice.
struct RefusalLine {
  char Text[5 * kMaxTrustPath + 2 * kMaxUserName + 256];
  size_t Length;

  void Add(const char* text) { AddUpTo(text, ~static_cast<size_t>(0)); }

  void AddUpTo(const char* text, size_t count) {
    while (count-- > 0 && *text != '\0' && Length < sizeof Text - 1) Text[Length++] = *text++;
  }

  // `text` with %p, %f and %o put in.
  void AddFilled(const char* text, const TrustProblem& problem) {
    for (; *text != '\0'; ++text) {
      const char mark = text[0] == '%' ? text[1] : '\0';
      if (mark != 'p' && mark != 'f' && mark != 'n' && mark != 'o') {
        AddUpTo(text, 1);
        continue;
      }
      ++text;
      // Where the last name starts: behind the path's last separator.
      size_t last = 0;
      for (size_t i = 0; problem.Path[i] != '\0'; ++i) {
        if (IsPathSeparator(problem.Path[i])) last = i;
      }
      if (mark == 'o') {
        Add(problem.Owner);
      } else if (mark == 'p') {
        Add(problem.Path);
      } else if (mark == 'n') {
        Add(problem.Path + (IsPathSeparator(problem.Path[last]) ? last + 1 : 0));
      } else {
        // The folder: the path up to its last separator, the separator
        // itself for a name in the root, "." for a name without a folder.
        if (!IsPathSeparator(problem.Path[last])) {
          Add(".");
        } else {
          AddUpTo(problem.Path, last == 0 ? 1 : last);
        }
      }
    }
  }
};

}  // namespace

void RefuseRun(const TrustProblem& problem) {
  static RefusalLine line;
  line.Length = 0;
  const RefusalText text = TextOf(problem.Kind);
  line.Add("qvupgrade: not run: ");
  line.Add(problem.Path);
  line.AddFilled(text.Problem, problem);
  if (NamesOwner(problem.Kind) && problem.Owner[0] != '\0') {
    line.Add(" (");
    line.Add(problem.Owner);
    line.Add(")");
  }
  line.AddFilled(text.Advice, problem);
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

// The refusal's one line and the end of the run it carries out, from the
// platform's table of texts (refusal_texts_*.cpp, chosen at link time);
// calls platform.h alone. Linked by the builds that tell users apart.
#include "trust.h"

#include "check_line.h"
#include "refusal_texts.h"
#include "run_options.h"
#include "text_line.h"

namespace {

bool NamesOwner(Distrust kind) {
  return kind == Distrust::ForeignOwner || kind == Distrust::ForeignLink ||
         kind == Distrust::SeveralNames || kind == Distrust::MixedSpellings ||
         kind == Distrust::FolderOfAnotherUser || kind == Distrust::FileOfAnotherUser ||
         kind == Distrust::OnTheWayOfAnotherUser || kind == Distrust::AclUserWrite ||
         kind == Distrust::AclGroupWrite;
}

// Room for the longest path five times over and the user name twice, each
// escaped, and the folder of the run.
using RefusalLine = TextLine<4 * (5 * kMaxTrustPath + 2 * kMaxUserName + kMaxPath) + 256>;

// `length` bytes of a text from the system, escaped.
void AddOutside(RefusalLine& line, const char* text, size_t length) {
  line.AddEscaped(reinterpret_cast<const uint8_t*>(text), length, false);
}

// `text` with %p (the path), %f (its folder), %n (its last name) and %o
// (the owner) put in, each escaped: they come from the system.
void AddFilled(RefusalLine& line, const char* text, const TrustProblem& problem) {
  const char* path = problem.Path;
  size_t length = 0;
  size_t last = 0;  // where the last separator stands
  for (; path[length] != '\0'; ++length) {
    if (IsPathSeparator(path[length])) last = length;
  }
  const bool inFolder = length > 0 && IsPathSeparator(path[last]);
  for (; *text != '\0'; ++text) {
    const char mark = text[0] == '%' ? text[1] : '\0';
    if (mark == 'o') {
      line.AddBare(problem.Owner);
    } else if (mark == 'p') {
      line.AddBare(path);
    } else if (mark == 'n') {
      line.AddBare(inFolder ? path + last + 1 : path);
    } else if (mark == 'f') {
      // The folder: the path up to its last separator, the separator itself
      // for a name in the root, "." for a name without a folder.
      if (inFolder) {
        AddOutside(line, path, last == 0 ? 1 : last);
      } else {
        line.Add(".");
      }
    } else {
      line.AddChar(*text);
      continue;
    }
    ++text;
  }
}

// What is wrong and what to change: the path, the problem, the owner where
// known, the advice.
void AddReason(RefusalLine& line, const TrustProblem& problem) {
  const RefusalText text = TextOf(problem.Kind);
  line.AddBare(problem.Path);
  AddFilled(line, text.Problem, problem);
  if (NamesOwner(problem.Kind) && problem.Owner[0] != '\0') {
    line.Add(" (");
    line.AddBare(problem.Owner);
    line.Add(")");
  }
  AddFilled(line, text.Advice, problem);
}

// A path that names its folder itself: from the root of the file system,
// or of a drive.
bool IsAbsolute(const char* path) {
  return IsPathSeparator(path[0]) || (path[0] != '\0' && path[1] == ':');
}

}  // namespace

void RefuseRun(const TrustProblem& problem) {
  static RefusalLine line;
  line.Clear();
  line.Add("qvupgrade: not run: ");
  AddReason(line, problem);
  // A name without its folder gets the folder of the run, so that a log of
  // many runs says where each refusal was.
  if (!IsAbsolute(problem.Path)) AddFolderOfRun(line);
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

// The refusal's one table of texts and the one line that carries it out;
// calls platform.h alone. Linked by the builds that tell users apart.
#include "trust.h"

namespace {

// What is wrong and what to change, for each kind of problem; the path
// stands before it, the owner's name (where known) after the problem. In
// either text, %p stands for the path, %f for the folder that holds it, %n
// for its last name and %o for the owner's name, so that the advice is a
// command to copy.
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
      return {" is writable by other users", "; make it writable only by its owner: chmod go-w %p"};
    case Distrust::WritableByGroup:
      return {" is writable by its group", "; make it writable only by its owner: chmod go-w %p"};
    case Distrust::ForeignLink:
      return {" is a link of another user", "; remove it, or run as that user"};
    case Distrust::SeveralNames:
      return {" has more than one name",
              "; make it a file of its own: cd %f && cp %n %n.new && mv %n.new %n"};
    case Distrust::MixedSpellings:
      return {" has other spellings that belong to another user",
              "; remove the ones that are not yours"};
    case Distrust::FolderOfAnotherUser:
      return {" belongs to another user",
              "; run as the owner: runuser -u %o -- qvupgrade -C %p, or chown it to you"};
    case Distrust::FileOfAnotherUser:
      return {" belongs to another user",
              "; run as the owner: runuser -u %o -- qvupgrade -C %f, or chown it to you"};
    case Distrust::OnTheWayOfAnotherUser:
      return {" is on the way to the files and belongs to another user",
              "; chown it to root or to you"};
    case Distrust::AclUserWrite:
      return {" lets another user write it through its ACL",
              "; remove the entry (setfacl -x u:%o %p) or every entry: setfacl -b %p"};
    case Distrust::AclGroupWrite:
      return {" lets a group that others can be in write it through its ACL",
              "; remove the entry (setfacl -x g:%o %p) or every entry: setfacl -b %p"};
    case Distrust::AclUnreadable:
      return {" has an ACL that cannot be read", "; remove it: setfacl -b %p"};
    case Distrust::GroupUnknown:
      return {" is writable by its group, and who can be in the group is not known",
              "; make it writable only by its owner: chmod go-w %p"};
  }
  return {" cannot be trusted", ""};
}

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
      // Where the last name starts: behind the path's last '/'.
      size_t last = 0;
      for (size_t i = 0; problem.Path[i] != '\0'; ++i) {
        if (problem.Path[i] == '/') last = i;
      }
      if (mark == 'o') {
        Add(problem.Owner);
      } else if (mark == 'p') {
        Add(problem.Path);
      } else if (mark == 'n') {
        Add(problem.Path + (problem.Path[last] == '/' ? last + 1 : 0));
      } else {
        // The folder: the path up to its last '/', "/" for a name in the
        // root, "." for a name without a folder.
        if (problem.Path[last] != '/') {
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

// The refusal's texts on the hosted build: the commands of a POSIX system
// (chmod, chown, setfacl, runuser).
#include "refusal_texts.h"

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

bool IsPathSeparator(char ch) { return ch == '/'; }

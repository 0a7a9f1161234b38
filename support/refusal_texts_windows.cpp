// The refusal's texts on Windows: what the folder's or the file's security
// properties, or the command prompt, change there.
#include "refusal_texts.h"

RefusalText TextOf(Distrust kind) {
  switch (kind) {
    case Distrust::ForeignOwner:
    case Distrust::FolderOfAnotherUser:
    case Distrust::FileOfAnotherUser:
      return {" belongs to another user",
              "; run as that user, or take it over (its Security properties, Advanced, Owner)"};
    case Distrust::WritableByOthers:
    case Distrust::WritableByGroup:
    case Distrust::AclUserWrite:
    case Distrust::AclGroupWrite:
    case Distrust::GroupUnknown:
      return {" is writable by other users",
              "; let only you, SYSTEM and the Administrators write it (its Security "
              "properties)"};
    case Distrust::AclUnreadable:
      return {" has permissions that cannot be read", "; reset them: icacls \"%p\" /reset"};
    case Distrust::ForeignLink:
    case Distrust::OnTheWayOfAnotherUser:
      return {" is a link that another user made", "; remove it, or run as that user"};
    case Distrust::SeveralNames:
      return {" has more than one name",
              "; make it a file of its own: cd /d \"%f\" && copy %n %n.new && move /y %n.new %n"};
    case Distrust::MixedSpellings:
      return {" has other spellings that belong to another user",
              "; remove the ones that are not yours"};
  }
  return {" cannot be trusted", ""};
}

bool IsPathSeparator(char ch) { return ch == '\\' || ch == '/'; }

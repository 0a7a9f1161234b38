// The texts of the refusal, one table for each platform that tells users
// apart, chosen at link time: each names the commands of its own system.
#ifndef QVUPGRADE_SUPPORT_REFUSAL_TEXTS_H
#define QVUPGRADE_SUPPORT_REFUSAL_TEXTS_H

#include "../platform/platform.h"

// What is wrong and what to change, for each kind of problem; the path
// stands before it, the owner's name (where known) after the problem. In
// either text, %p stands for the path, %f for the folder that holds it, %n
// for its last name and %o for the owner's name, so that the advice is a
// command to copy.
struct RefusalText {
  const char* Problem;
  const char* Advice;
};

RefusalText TextOf(Distrust kind);

// Whether `ch` separates the folders of a path on this system.
bool IsPathSeparator(char ch);

#endif  // QVUPGRADE_SUPPORT_REFUSAL_TEXTS_H

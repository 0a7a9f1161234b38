// The command line: what every build's needs, whatever options it reads.
#include "command_line.h"

#include "../support/failed_step.h"
#include "../support/text.h"

int WordCount(int count, const char* const* words) {
  if (words == nullptr) return 0;
  int n = 0;
  while (n < count && words[n] != nullptr) ++n;
  return n;
}

bool SameWord(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

bool AsksForHelp(const char* word) {
  for (const char* const* help = kHelpWords; *help != nullptr; ++help) {
    if (SameWord(word, *help)) return true;
  }
  return false;
}

void WriteAnswer(const char* text) {
  Check(WriteStandardStream(StandardStream::Output, text, TextLength(text)),
        At::WriteHelpOrVersion);
}

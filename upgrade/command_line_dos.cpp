// The command line of the DOS program: /? anywhere asks for the usage text;
// every other word is ignored, as the program has always ignored its
// arguments, so that batch files that pass it some keep working. It has no
// options: every run is a plain one.
#include "command_line.h"

CommandLine ReadCommandLine(int count, const char* const* words) {
  CommandLine line = {Request::Run, false, false, 0, UsageFault::Unknown};
  count = WordCount(count, words);
  for (int i = 1; i < count; ++i) {
    if (AsksForHelp(words[i])) {
      line.Asked = Request::Help;
      return line;
    }
  }
  return line;
}

void TakeCommandLine(int count, const char* const* words) {
  if (ReadCommandLine(count, words).Asked != Request::Help) return;
  WriteAnswer(kUsageText);
  EndRun(kExitDone);
}

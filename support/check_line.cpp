#include "check_line.h"

#include "run_options.h"
#include "text_line.h"

void EndCheck(const char* text, size_t length, uint8_t status) {
  static TextLine<2048> line;
  line.Clear();
  for (size_t i = 0; i < length; ++i) line.AddChar(text[i]);
  line.AddChar('\n');
  const IoResult written = WriteStandardStream(StandardStream::Output, line.Text, line.Length);
  if (written == kIoOk) EndRun(status);

  line.Clear();
  line.Add("qvupgrade: standard output cannot take the check's line ");
  line.AddResult(written);
  AddFolderOfRun(line);
  line.Add(": ");
  for (size_t i = 0; i < length; ++i) line.AddChar(text[i]);
  line.AddChar('\n');
  // Not checked: the status says it all where standard error cannot take
  // the line either.
  WriteStandardStream(StandardStream::Error, line.Text, line.Length);
  EndRun(static_cast<uint8_t>(written));
}

// The presence test and the unscrambling routine; calls platform.h and the
// refusal (trust.h), nothing above support/.
#include "support.h"

#include "../platform/platform.h"
#include "failed_step.h"
#include "run_options.h"
#include "trust.h"

RunOptions Options;

bool FileExists(const ShortString<255>& name) {
  ShortString<kMaxFileName> localName{};
  StoreText(localName, name.Chars, name.Length);

  FileVar probe{};
  AssignFile(probe, reinterpret_cast<const char*>(localName.Chars), localName.Length);
  const IoResult opened = Trusted(OpenFile(probe, 1, RunAccess()));
  if (opened == kIoFileNotFound) return false;
  if (opened == kIoOk) Check(CloseFile(probe), At::CloseProbedFile);
  return true;
}

ShortString<255> Unscramble(const ShortString<255>& text) {
  const ShortString<255> source = text;
  ShortString<255> result{};
  result.Length = 0;
  for (size_t i = 0; i < source.Length; ++i) {
    result.Chars[result.Length++] = static_cast<uint8_t>(kScrambleKey - source.Chars[i]);
  }
  return result;
}

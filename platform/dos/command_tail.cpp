// The DOS program's command line. DOS hands a program the text typed behind
// its name as the command tail at offset 80h of the program segment prefix
// (a length byte, at most 126 characters, a carriage return); this splits it
// at blanks into the words that main() receives, as a C library's start-up
// code would. Real mode, CS = the program segment prefix's segment.
#include <stddef.h>
#include <stdint.h>

int main(int argc, char** argv);

namespace {

constexpr uint16_t kTailOffset = 0x80;
constexpr uint8_t kTailLongest = 126;

// The words, each ended by a NUL; a word needs at least one character and
// one blank or the end behind it, so half the tail's room (plus the name and
// the closing null pointer) bounds how many there are.
char Words[kTailLongest + 1];
char ProgramName[] = "QVUPG";
char* Argv[kTailLongest / 2 + 3];

// A byte of the program segment prefix, read through FS: the compiler takes a
// pointer as low as 80h for a null pointer's neighbour.
uint8_t PrefixByte(uint16_t offset) {
  uint8_t value = 0;
  asm volatile("mov %%cs, %%ax\n\tmov %%ax, %%fs\n\tmovb %%fs:(%1), %0"
               : "=q"(value)
               : "b"(offset)
               : "ax", "memory");
  return value;
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

// Called by the entry code in place of main(); gives back what main() gives.
extern "C" int StartMain() {
  uint8_t length = PrefixByte(kTailOffset);
  if (length > kTailLongest) length = kTailLongest;
  int count = 0;
  Argv[count++] = ProgramName;
  bool inWord = false;
  for (uint8_t i = 0; i < length; ++i) {
    const char ch = static_cast<char>(PrefixByte(static_cast<uint16_t>(kTailOffset + 1 + i)));
    if (ch == '\r') break;
    if (IsBlank(ch)) {
      Words[i] = '\0';
      inWord = false;
      continue;
    }
    Words[i] = ch;
    if (!inWord) Argv[count++] = &Words[i];
    inWord = true;
  }
  Words[length] = '\0';
  Argv[count] = nullptr;
  return main(count, Argv);
}

// The program: start-up of the platform layer, the command line, then the
// upgrade run, which ends the process on every path.
#include "../platform/platform.h"
#include "command_line.h"
#include "upgrade.h"

int main(int argc, char** argv) {
  StartPlatform();
  TakeCommandLine(argc, argv);
  UpgradeRun();
}

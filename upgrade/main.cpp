// The program: start-up of the platform layer, then the upgrade run, which
// ends the process on every path.
#include "../platform/platform.h"
#include "upgrade.h"

int main() {
  StartPlatform();
  UpgradeRun();
}

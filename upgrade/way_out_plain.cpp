// The ways out that the run takes itself, where the command line has no
// --check (the DOS program): each ends the run with exit code 0, the
// message, where there is one, already on the screen.
#include "upgrade.h"

void LeaveRun(WayOut /*way*/, uint32_t /*fact*/) { EndRun(kExitDone); }

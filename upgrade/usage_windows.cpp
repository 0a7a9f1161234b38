// The Windows program's usage text, and the words that ask for it: the
// options' and /?, the console's own way of asking.
#include "command_line.h"

const char* const kHelpWords[] = {"--help", "-h", "/?", nullptr};

const char kUsageText[] =
    "Usage: qvupgrade [-n | --check] [-q | --quiet] [-C DIR | --directory=DIR] [--]\n"
    "       qvupgrade -h | --help | /? | -V | --version\n"
    "\n"
    "Upgrades the QV installation in the current folder from version 1.1 to\n"
    "1.11. Where the 7 bytes that qv.exe holds at the position recorded in\n"
    "setup.qv are not the stamp \"QV 1.11\", it writes the stamp behind the tag\n"
    "\"***\" in qv.exe and records the new position in setup.qv; where they are,\n"
    "the upgrade is done and setup.qv is erased. So a relocation takes two runs:\n"
    "the second one erases setup.qv.\n"
    "\n"
    "  -n, --check      change nothing, and say in one line on standard output\n"
    "                   what a run would do; its first word is relocate, erase,\n"
    "                   none, unusable, not-found, corrupt, error, stuck (runs\n"
    "                   never finish), absent (no installation), refused or\n"
    "                   no-directory\n"
    "  -q, --quiet      no clearing, no banner, no dots: the messages alone\n"
    "  -C DIR, -CDIR, --directory DIR, --directory=DIR\n"
    "                   work on the installation in the folder DIR\n"
    "  -h, --help, /?   show this text and exit\n"
    "  -V, --version    show the version and exit\n"
    "  --               end of the options; short options combine (-nq)\n"
    "\n"
    "Exit code: 0 upgraded, or nothing to do; 64 a usage error; 66 DIR cannot be\n"
    "entered; 77 refused: a link that another user made; 255 Ctrl-C or\n"
    "Ctrl-Break, the console closed, logoff or shutdown; any other code is the\n"
    "I/O result of the step that failed, reported as \"Runtime error NNN at\n"
    "SSSS:OOOO.\" on standard output (165: a file changed under the run).\n"
    "With --check: 0 nothing to do, 1 a run would change files, 2 a run would\n"
    "not do its work; 64, 66, 77 and 255 as above.\n"
    "\n"
    "More in README.txt beside qvupgrade.exe.\n";

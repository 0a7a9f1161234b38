// The DOS program's usage text, and the word that asks for it.
#include "command_line.h"

const char* const kHelpWords[] = {"/?", nullptr};

const char kUsageText[] =
    "Usage: QVUPG [/?]\n"
    "\n"
    "Upgrades the QV installation in the current directory from version 1.1 to\n"
    "1.11. Where the 7 bytes that QV.EXE holds at the position recorded in\n"
    "SETUP.QV are not the stamp \"QV 1.11\", it writes the stamp behind the tag\n"
    "\"***\" in QV.EXE and records the new position in SETUP.QV; where they are,\n"
    "the upgrade is done and SETUP.QV is erased. So a relocation takes two runs:\n"
    "the second one erases SETUP.QV.\n"
    "\n"
    "  /?   show this text and exit; every other argument is ignored\n"
    "\n"
    "ERRORLEVEL: 0 upgraded or nothing to do; 1 the CPU is older than a 386;\n"
    "8 not enough memory; 255 Ctrl-Break or Ctrl-C; any other value is the I/O\n"
    "result of the step that failed, reported as \"Runtime error NNN at\n"
    "SSSS:OOOO.\" on standard output.\n";

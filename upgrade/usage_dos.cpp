// The DOS program's usage text, and the word that asks for it.
#include "command_line.h"

const char* const kHelpWords[] = {"/?", nullptr};

const char kUsageText[] =
    "Usage: QVUPG [/N] [/Q] [/?]\n"
    "\n"
    "Upgrades the QV installation in the current directory from version 1.1 to\n"
    "1.11. Where the 7 bytes that QV.EXE holds at the position recorded in\n"
    "SETUP.QV are not the stamp \"QV 1.11\", it writes the stamp behind the tag\n"
    "\"***\" in QV.EXE and records the new position in SETUP.QV; where they are,\n"
    "the upgrade is done and SETUP.QV is erased. So a relocation takes two runs:\n"
    "the second one erases SETUP.QV.\n"
    "\n"
    "  /N   check (also --check, -n): change nothing, show nothing, and write one\n"
    "       line on standard output that says what a run would do\n"
    "  /Q   quiet (also --quiet, -q): the messages alone, no banner and no dots\n"
    "  /?   show this text and exit\n"
    "Any other word that begins with / or - is refused; other words are ignored.\n"
    "\n"
    "ERRORLEVEL: 0 upgraded, nothing to do, \"QV.EXE not found!\", \"QV.EXE is\n"
    "corrupt!\", or a SETUP.QV that cannot be opened for writing: only /N tells\n"
    "these apart; 8 not enough memory; 64 an option not understood; 254 the CPU\n"
    "is older than a 386; 255 Ctrl-Break or Ctrl-C; any other value is the I/O\n"
    "result of the step that failed, reported as \"Runtime error NNN at\n"
    "SSSS:OOOO.\" on standard output. With /N: 0 nothing to do, 1 a run would\n"
    "change files, 2 a run would not do its work.\n"
    "\n"
    "More in DOC\\QVUPG\\QVUPG.TXT; the steps a report names in DOC\\QVUPG\\STEPS.TXT.\n";

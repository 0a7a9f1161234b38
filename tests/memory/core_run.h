// One run of the core on the memory backend. Every run starts from zeroed
// run state, and the exit sequence ends the run, never the test: either in
// a forked child (a process that has never run the core), or in this
// process, the run state zeroed before and the end hook jumping back out.
// In-process runs are what the sweeps use: a fork costs a millisecond, and
// many more under the address sanitizer.
#ifndef QVUPGRADE_TESTS_MEMORY_CORE_RUN_H
#define QVUPGRADE_TESTS_MEMORY_CORE_RUN_H

#include <string>
#include <vector>

#include "../../platform/memory/memory_platform.h"

namespace sweep {

// Runs StartPlatform() and UpgradeRun() in a child on `files` with
// `config`; returns what the backend recorded. A child that dies otherwise
// (a signal, a sanitizer report) gives End::NotEnded and `failure` says how.
memory::Outcome RunInChild(const memory::Directory& files, const memory::Config& config,
                           std::string* failure);

// The same run in this process; with `arguments` (behind the program's
// name), the command line is taken first, as main() takes it.
memory::Outcome RunInProcess(const memory::Directory& files, const memory::Config& config,
                             const std::vector<const char*>& arguments = {});

// Sets every global of the core's run state to zero, as at the start of a
// process: SetupFile, SetupRecord, TargetFile, Stamp, TagWindow,
// ProgressCount and the run's options, with failures reported as a run
// reports them.
void ZeroRunState();

// An outcome as a byte string, to compare two runs in full.
std::string Encode(const memory::Outcome& outcome);

// How many runs have been made so far, both ways.
unsigned long RunsMade();

}  // namespace sweep

#endif  // QVUPGRADE_TESTS_MEMORY_CORE_RUN_H

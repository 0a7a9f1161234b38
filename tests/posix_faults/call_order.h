// Which system call of a run the hosted backend makes for a step of the
// reference run: the injected faults pick the call to fail by its number
// among the calls of its kind, and take that number from the reference
// run's order of steps instead of a count written out by hand.
#ifndef QVUPGRADE_TESTS_POSIX_FAULTS_CALL_ORDER_H
#define QVUPGRADE_TESTS_POSIX_FAULTS_CALL_ORDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "../memory/reference_run.h"
#include "fault_fixture.h"

namespace qvtest {

// The system calls on the program's files that a fault can be injected
// into.
enum class Call { Open, OpenDir, Read, Write, Close, Unlink, Sync, Seek, Fstat };

// The installation as the reference run takes it, with the names spelled
// in upper case where `upperCase`.
memory::Directory AsDirectory(const Installation& installation, bool upperCase);

// How many names the absolute path of the run's folder has, as the
// system gives it to the program (links resolved): the first file
// operation walks them one at a time from the root.
int FolderDepth(const std::string& folder);

// The calls the hosted backend makes for step `index` of `run`, the
// reference run on `before`, in order, for a run in a folder of
// `folderDepth` names.
// `upperCase`: the files are not spelled as the program names them, so
// that a first open reads the directory.
std::vector<Call> CallsOf(const memory::Directory& before, const reference::Expected& run,
                          size_t index, bool upperCase, int folderDepth);

// Where a call of `call` falls in the run: the first instance of `step`
// (for the scan's steps, the first at or past `scanned` bytes read) that
// makes one. `nth` counts the run's calls of that kind from 1; `index` is
// the step's place in `run`. Where no instance makes that call, `made` is
// false, `nth` is the number the next call of that kind after the step's
// first instance would get, and `index` that instance's place (-1 when
// the run takes no such step).
struct CallPlace {
  int nth = 0;
  int index = -1;
  bool made = false;
};
CallPlace PlaceOf(const memory::Directory& before, const reference::Expected& run,
                  reference::Step step, Call call, bool upperCase, int folderDepth,
                  uint64_t scanned = 0);

// The outcome of a checked step that fails with `code` at step `index` of
// `run`: the report of that step's location, the screen as the run had
// written it by then, and the files as the steps before it left them.
Outcome FailedAt(const reference::Expected& run, size_t index, int code);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_POSIX_FAULTS_CALL_ORDER_H

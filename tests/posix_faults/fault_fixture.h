// What the fault tests share: the installations they start from, what a run
// must leave, and the mounts some of them run on.
#ifndef QVUPGRADE_TESTS_POSIX_FAULTS_FAULT_FIXTURE_H
#define QVUPGRADE_TESTS_POSIX_FAULTS_FAULT_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../platform/locations.h"
#include "../harness/case_table.h"
#include "../harness/process.h"

namespace qvtest {

// The screen stream of a run without a terminal.
extern const std::string kBanner;    // the line end and the banner before the scan
extern const std::string kDone;      // the end of a relocation
extern const std::string kNotFound;  // "QV.EXE not found!" and its line end
extern const std::string kCorrupt;   // "QV.EXE is corrupt!" and its line end

// The two files of an installation, and where a relocation puts the stamp.
struct Installation {
  Bytes setup;
  Bytes target;
  uint32_t newStampPos = 0;
};

// The stamp that every installation here records in StampText.
extern const std::string kStampText;

// A record naming offset 100, a target of `targetSize` letters with the tag
// at `tagAt`: the stamp is relocated to tagAt + 3.
Installation Relocating(size_t targetSize = 300, size_t tagAt = 40);
// A record naming no offset: the setup file is erased.
Installation NoStampPos();
// The reference stamp at the recorded offset: the setup file is erased.
Installation StampInPlace();
// A target without the tag: "QV.EXE is corrupt!".
Installation NoTag();
// The same with a target of `targetSize` bytes.
Installation NoTagOfSize(size_t targetSize);

// What a run leaves in each file, as the failure tables put it.
enum class SetupAfter {
  Unchanged,
  Erased,
  NewPos,           // bytes 124-127 hold the new StampPos, nothing else changed
  PartlyRewritten,  // a record write cut short: each of bytes 124-127 old or new
};
enum class TargetAfter {
  Unchanged,
  Stamped,    // the 7 stamp bytes behind the tag, nothing else changed
  PartStamp,  // a stamp write cut short: a prefix of the stamp, nothing else
};

struct Outcome {
  int exitCode = 0;
  std::string report;  // the run-time error report without its line end, or ""
  std::string screen;
  SetupAfter setup = SetupAfter::Unchanged;
  TargetAfter target = TargetAfter::Unchanged;
  int endSignal = 0;  // the signal that ends the run (exitCode unused), or 0
};

// The outcomes of the ways out that end with exit code 0.
Outcome Upgraded();     // "Done.", both files written
Outcome LeftAlone();    // nothing on the screen, both files unchanged
Outcome NotFound();     // "QV.EXE not found!", both files unchanged
Outcome SetupErased();  // nothing on the screen, the setup file erased
// A failed checked step: its error code and the step (the report names its
// location), what was on the screen by then and what the two files hold.
Outcome Failed(int code, At where, const std::string& screen, SetupAfter setup, TargetAfter target);

// Writes the two files as "setup.qv" and "qv.exe" into `dir`.
void WriteInstallation(const Installation& installation, const std::string& dir);

// Checks a run against `want`: exit code or the signal that ended it, no
// time-out, standard output, the screen, and the two files at `setupPath` and `targetPath`.
void ExpectOutcome(const ProcessResult& got, const Outcome& want, const Installation& before,
                   const std::string& setupPath, const std::string& targetPath);

// Runs the program in `dir`, with `wrapper` (a command and its arguments)
// before it where given.
ProcessResult RunProgram(const std::string& dir, const std::vector<std::string>& wrapper = {},
                         const std::vector<std::string>& environment = {}, long fileSizeLimit = -1);

// Runs the program in `dir` with its screen on a pipe of 4 KiB that nobody
// reads until it is full, so that the run waits in a screen write of its
// scan: the dots of the first 1 MiB read (5,216) are more than the pipe
// holds, and a tag within that first read has been found by then. `meddle`
// acts meanwhile, as another process would, then the
// screen is read and the run ends. `held` tells whether the run was found
// waiting (false: it ended before the pipe was full, and `meddle` was not
// called). Where `unprivileged`, the run is made as user 65534.
ProcessResult RunHeld(const std::string& dir, const std::function<void()>& meddle, bool* held,
                      bool unprivileged = false);

// Runs a command of the system (cp, mv, ln, rm) to its end: true when it
// succeeded.
bool Shell(const std::vector<std::string>& argv);

// The other user of the trust tests, who plants entries against root's runs.
constexpr uid_t kOtherUser = 65534;
// The exit code of a refusal.
constexpr int kNotTrusted = 77;

// Runs a command as user 65534 with no supplementary groups: true when it
// succeeded.
bool AsUser(std::vector<std::string> argv);

// Checks a refusal: exit 77, nothing on standard output, and on standard
// error one line that begins "qvupgrade: not run: " and `subject`.
void ExpectRefusal(const ProcessResult& got, const std::string& subject);

// Sets fs.protected_hardlinks to 0 for one test and puts it back, so that
// user 65534 may link a file of root's; ok() is false where it cannot be
// set.
class UnprotectedHardlinks {
 public:
  UnprotectedHardlinks();
  ~UnprotectedHardlinks();
  UnprotectedHardlinks(const UnprotectedHardlinks&) = delete;
  UnprotectedHardlinks& operator=(const UnprotectedHardlinks&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// A file system mounted for one test and unmounted when it goes, also when
// the test fails. Mounting needs root: `error` tells why a mount failed, so
// that the test can skip with a reason.
class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
        const std::string& options);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Makes a bind mount read-only.
  bool RemountReadOnly();

 private:
  std::string target_;
  bool ok_ = false;
  std::string error_;
};

// The failing FUSE file system of failing_fs.py over `backing`, mounted on
// `mountpoint` with the given rules; unmounted, and its process ended, when
// the object goes. `script` names another file system of the same command
// line (power_cut_fs.py, whose further arguments are not rules).
class FailingFs {
 public:
  FailingFs(const std::string& backing, const std::string& mountpoint,
            const std::vector<std::string>& rules, const std::string& script = QV_FAILING_FS);
  ~FailingFs();
  // Ends the file system's process at once (SIGKILL), as a power cut ends
  // the machine: what it held in memory alone is gone. The mount is taken
  // away with it.
  void Kill();
  FailingFs(const FailingFs&) = delete;
  FailingFs& operator=(const FailingFs&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string mountpoint_;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string error_;
};

// A file made immutable with chattr +i, made mutable again when the object
// goes so that the test folder can be removed.
class Immutable {
 public:
  explicit Immutable(const std::string& path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_POSIX_FAULTS_FAULT_FIXTURE_H

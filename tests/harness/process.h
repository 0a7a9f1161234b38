// Runs the program under test as a child process in a given directory.
#ifndef QVUPGRADE_TESTS_HARNESS_PROCESS_H
#define QVUPGRADE_TESTS_HARNESS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

struct ProcessResult {
  int exitCode = -1;  // the exit status, or -1 when ended by a signal
  int signal = 0;     // the signal that ended it, if any
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string directory;          // the working directory
  bool unprivileged = false;      // run as uid/gid 65534 (only when root)
  int timeoutSeconds = 30;
  long fileSizeLimit = -1;               // RLIMIT_FSIZE in bytes, when not -1
  std::vector<std::string> environment;  // added to the inherited one
};

ProcessResult RunProcess(const ProcessOptions& options);

// What StartProcess gives a child for a standard stream where no descriptor
// of the caller's: the stream closed, or /dev/null.
constexpr int kClosedStream = -1;
constexpr int kNullStream = -2;

// Starts options.argv as a child set up as RunProcess sets it up (working
// directory, file size limit, user, added environment; SIGPIPE at its
// default, as a shell leaves it), with standard input, output and error on
// `input`, `output` and `error` (descriptors of the caller's, or the two
// constants above). The timeout is the caller's to keep. Returns the child's
// pid, or -1 where it cannot fork.
pid_t StartProcess(const ProcessOptions& options, int input, int output, int error);

// Reads the read ends `out` and `err` of two pipes into their sinks until the
// writers of each have all gone or `seconds` have passed, and closes them. A
// read end of -1 is skipped; a non-blocking one that is empty for a moment is
// waited on.
void DrainPipes(int out, std::string* outSink, int err, std::string* errSink, int seconds);

// A fresh, empty directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool IsRoot();

// The path by which a run as user 65534 (ProcessOptions::unprivileged) can
// reach the program at `path`. The build tree may lie in a folder that only
// its owner can enter (a clone in a home folder of mode 0700), so the file is
// copied, once per path and process, into a folder under the system's
// temporary folder that everybody can enter and read; the copies go when the
// process ends. Returns "" with `why` set when that user cannot run the copy
// either.
std::string CopyForUnprivileged(const std::string& path, std::string* why);

}  // namespace qvtest

#endif  // QVUPGRADE_TESTS_HARNESS_PROCESS_H

// A file server's part for the lease tests: holds a read lease on a file, as
// Samba's kernel oplocks and the NFS server's delegations do, and gives it up
// a while after the kernel asks for it.
//
//   lease_holder FILE DELAY_MS
//   lease_holder FILE told
//
// Writes "held" once the lease is held, then, when an open for writing has
// made the kernel ask for it (SIGIO), writes "asked", waits DELAY_MS (or,
// given "told", until a line or the end comes on standard input, so that a
// test decides when), gives the lease up and writes "given up". Exits 0 then; 1 when nobody asked
// within 20 seconds; 2 when the lease could not be taken (it needs the file's owner or CAP_LEASE,
// and no writer of the file).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile sig_atomic_t Asked = 0;

void OnBreak(int /*signal*/) { Asked = 1; }

bool Say(const char* line) {
  std::fputs(line, stdout);
  return std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sigaction action = {};
  action.sa_handler = OnBreak;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGIO, &action, nullptr) != 0) return 2;
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    std::perror("lease_holder: F_SETLEASE");
    return 2;
  }
  if (!Say("held\n")) return 2;
  for (int i = 0; i < 2000 && Asked == 0; ++i) usleep(10000);
  if (Asked == 0) return 1;
  if (!Say("asked\n")) return 2;
  if (std::string(argv[2]) == "told") {
    char ch = 0;
    while (read(STDIN_FILENO, &ch, 1) == 1 && ch != '\n') {
    }
  } else {
    usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  }
  if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) return 2;
  return Say("given up\n") ? 0 : 2;
}

// The hosted backend's standard streams and the screen.
//
// Owns the three standard streams as the run uses them and their one
// writer. The screen is standard error; standard output carries the
// run-time error report alone. The streams are taken as they come: one
// closed at start is kept from being taken by a file of the run, one that
// another process made non-blocking is waited on, and one that stalls
// cannot hold the run once a break or a request to end has come (the grace,
// signals.cpp).
//
// Calls signals.cpp (the flags, the grace, the tick) and terminal.cpp
// (whether the screen clears), through posix_internal.h; POSIX.1-2008 calls
// only.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "../platform.h"
#include "posix_errors.h"
#include "posix_internal.h"

namespace hosted {
namespace {

// The standard streams the run uses: -1 for one that was closed at start and
// could not be opened on /dev/null, so that it is never written to, whatever
// file may hold its number.
int InputFd = STDIN_FILENO;
int ReportFd = STDOUT_FILENO;
int ScreenFd = STDERR_FILENO;

// Whether standard output and standard error are terminals, as at start.
// The core ends the screen's lines and the report as DOS does, CR LF; a
// line written anywhere else (a log, a pipe) ends in LF alone, the line end
// of this system, so that `grep 'Done\.$'` and a comparison of the report
// in a script find what they look for. A terminal gets CR LF as before.
bool ReportIsTerminal = false;
bool ScreenIsTerminal = false;

// Opens a closed standard stream on /dev/null, so that no file of the run
// takes its number and gets the screen or the report written into it; the
// run then goes as with the stream sent to /dev/null. Where that fails, the
// stream is never used.
void KeepStreamOpen(int fd, int* use) {
  if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
  const int null =
      Retrying([&] { return open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY); });
  if (null == fd) return;  // the lowest free number: the streams below are open
  if (null >= 0) close(null);
  *use = -1;
}

// How a text written to a standard stream fared.
struct Delivery {
  IoResult Failure = kIoOk;  // the stream failed with this
  bool Cut = false;          // the grace ran out first: the rest was dropped
};

// Waits until `fd` takes more, for at most `timeoutMs` (-1: no bound but a
// signal). False when the stream has gone.
bool AwaitRoom(int fd, int timeoutMs) {
  struct pollfd ready = {fd, POLLOUT, 0};
  if (poll(&ready, 1, timeoutMs) < 0) return errno == EINTR;
  return (ready.revents & POLLOUT) != 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// The body of WriteStream, with the tick running.
Delivery WriteStreamTicking(int fd, const char* data, size_t length) {
  while (length > 0) {
    const bool inGrace = GraceInForce();
    if (inGrace) {
      // Nothing is written into a stream that takes nothing: the wait for
      // room is what the grace bounds.
      const int left = GraceLeftMs();
      if (left == 0) return Delivery{kIoOk, true};
      if (!AwaitRoom(fd, left)) return Delivery{kIoWriteShort, false};  // the stream has gone
    }
    const ssize_t n = write(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      NoteStreamTook();
      continue;
    }
    if (n == 0) return Delivery{kIoWriteShort, false};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Delivery{FromErrno(errno, PosixCall::Write), false};
    }
    // A stream that another process made non-blocking and that is full: in
    // the grace the wait above is bounded; otherwise the tick or a request
    // ends the wait to look again.
    if (!inGrace && !AwaitRoom(fd, -1)) return Delivery{kIoWriteShort, false};
  }
  return Delivery{};
}

// The one writer of the standard streams: the screen, the report, the usage
// and version texts. Continued after partial writes, EINTR retried, and on
// a stream made non-blocking resumed once it takes more. Once a break or a
// request to end has come, the text gets the grace: cut where it runs out,
// the rest dropped.
Delivery WriteStreamAsIs(int fd, const char* data, size_t length) {
  if (fd < 0 || length == 0) return Delivery{};  // a stream never usable: dropped, as on /dev/null
  SetTick(true);
  const Delivery delivery = WriteStreamTicking(fd, data, length);
  SetTick(false);
  return delivery;
}

// The same, with the line ends of a stream that is no terminal: a CR right
// before an LF is left out. In pieces of a few KiB, so that every line the
// program writes (they are shorter) still goes out in one write.
Delivery WriteStream(int fd, const char* data, size_t length) {
  const bool terminal =
      (fd == ReportFd && ReportIsTerminal) || (fd == ScreenFd && ScreenIsTerminal);
  if (terminal || memchr(data, '\r', length) == nullptr) return WriteStreamAsIs(fd, data, length);
  char piece[8192];
  while (length > 0) {
    size_t n = 0;
    while (length > 0 && n < sizeof piece) {
      if (!(data[0] == '\r' && length > 1 && data[1] == '\n')) piece[n++] = data[0];
      ++data;
      --length;
    }
    const Delivery delivery = WriteStreamAsIs(fd, piece, n);
    if (delivery.Cut || delivery.Failure != kIoOk) return delivery;
  }
  return Delivery{};
}

}  // namespace

void StartStreams() {
  KeepStreamOpen(STDIN_FILENO, &InputFd);
  KeepStreamOpen(STDOUT_FILENO, &ReportFd);
  KeepStreamOpen(STDERR_FILENO, &ScreenFd);
  ReportIsTerminal = ReportFd >= 0 && isatty(ReportFd) != 0;
  ScreenIsTerminal = ScreenFd >= 0 && isatty(ScreenFd) != 0;
}

int InputStream() { return InputFd; }

int ScreenStream() { return ScreenFd; }

// The screen cannot fail: what cannot be shown is dropped.
bool WriteScreen(const char* data, size_t length) {
  const Delivery delivery = WriteStream(ScreenFd, data, length);
  return ScreenFd >= 0 && !delivery.Cut && delivery.Failure == kIoOk;
}

}  // namespace hosted

using namespace hosted;

void ScreenClear() {
  if (TerminalClears()) WriteScreen("\x1b[H\x1b[2J", 7);
}

void ScreenWrite(const char* text, size_t length) {
  WriteScreen(text, length);
  ExamineBreak();
}

void ScreenWriteRepeat(char ch, uint32_t count) {
  // Room for the dots of a whole read chunk (1 MiB / 201 = 5217), so that
  // the scan costs one write per chunk.
  char run[8192];
  memset(run, ch, count < sizeof run ? count : sizeof run);
  while (count > 0) {
    const size_t n = count < sizeof run ? count : sizeof run;
    if (!WriteScreen(run, n)) break;
    count -= static_cast<uint32_t>(n);
  }
  ExamineBreak();
}

// The text as it is: '\n' is the line end here. A text that a break or a
// request to end cuts short ends the run as it would end at a screen write.
IoResult WriteStandardStream(StandardStream stream, const char* text, size_t length) {
  const Delivery delivery =
      WriteStream(stream == StandardStream::Output ? ReportFd : ScreenFd, text, length);
  if (delivery.Cut) ExamineBreak();
  return delivery.Failure;
}

/*
 * Drives the terminal through file descriptors and termios, with a non-blocking pipe carrying
 * wake-ups into poll. A TerminalSession claims sessionOwner, switches the terminal, and copies
 * what must be undone into interruptTarget before it installs the SIGINT handler. From then on
 * either the handler or the destructor can put the terminal back. An interrupt travels as a tagged
 * byte through the same pipe as ordinary changes, so the waiting loop sees both in Wake::wait and
 * tells them apart in Wake::drain.
 */
#include "modules/console-ui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/text_encoding.h"

namespace console_ui {
namespace {

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What the SIGINT handler restores. A signal handler can reach nothing but
// process-wide state, so this is the one piece of it the module has. It is
// filled before the handler is installed and cleared after it is removed;
// only one session at a time owns it (sessionOwner).
struct InterruptTarget {
  // Borrowed from the session's Wake, which must therefore outlive the session.
  int wakeFd = -1;
  bool restoreTermios = false;
  bool leaveScreen = false;
  termios termiosToRestore{};
};
InterruptTarget interruptTarget;
std::atomic<bool> sessionOwner{false};

// Restricted to async-signal-safe calls, so no allocation, locks or stdio here. The terminal is
// restored before the wake-up byte goes out, and errno is put back because the interrupted code
// may be about to test it.
extern "C" void onInterrupt(int) {
  int savedErrno = errno;
  if (interruptTarget.restoreTermios) tcsetattr(STDIN_FILENO, TCSANOW, &interruptTarget.termiosToRestore);
  if (interruptTarget.leaveScreen) {
    ssize_t ignored = write(STDOUT_FILENO, kLeaveScreen.data(), kLeaveScreen.size());
    (void)ignored;
  }
  // With the default action back in place, the next Ctrl-C ends the process even if run() never
  // gets round to returning.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGINT, &fallback, nullptr);
  if (interruptTarget.wakeFd >= 0) {
    ssize_t ignored = write(interruptTarget.wakeFd, &kWakeInterrupt, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

// Copes with short writes: if 4 of 10 bytes are taken, the loop goes on with the remaining 6.
// Empty data succeeds without a write.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

// A non-blocking pipe: signal() writes a byte, wait() polls its read end.
struct Wake::State {
  int readFd = -1;
  int writeFd = -1;
};

struct TerminalSession::Saved {
  bool raw = false;
  bool fullScreen = false;
  bool handlerInstalled = false;
  termios savedTermios{};
  struct sigaction savedAction {};
};

Wake::Wake() : state_(std::make_unique<State>()) {
  int fds[2];
  // On failure both descriptors stay -1, which valid() reports and signal() and the destructor
  // check.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  state_->readFd = fds[0];
  state_->writeFd = fds[1];
}

Wake::~Wake() {
  if (state_->readFd >= 0) close(state_->readFd);
  if (state_->writeFd >= 0) close(state_->writeFd);
}

bool Wake::valid() const { return state_->readFd >= 0; }

void Wake::signal(char tag) const {
  if (state_->writeFd < 0) return;
  ssize_t ignored = write(state_->writeFd, &tag, 1);  // EAGAIN: a wake-up is already pending
  (void)ignored;
}

// Reads until the pipe is empty, which the non-blocking read end reports as an error instead of
// waiting. Any number of signals thus collapses into one answer.
bool Wake::drain() const {
  bool interrupted = false;
  char buffer[64];
  for (;;) {
    ssize_t n = read(state_->readFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (std::memchr(buffer, kWakeInterrupt, static_cast<size_t>(n)) != nullptr) interrupted = true;
  }
  return interrupted;
}

Readiness Wake::wait(bool watchInput, std::chrono::milliseconds timeout) const {
  // poll skips a negative descriptor, so without a pipe only stdin or the timeout can end the
  // wait.
  pollfd fds[2] = {{state_->readFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  nfds_t count = watchInput ? 2 : 1;
  Readiness readiness;
  if (poll(fds, count, static_cast<int>(timeout.count())) <= 0) return readiness;  // timeout or EINTR
  readiness.woken = fds[0].revents != 0;
  // Any event counts, not just POLLIN: a hang-up or error must also lead to readInput, which then
  // reports the end.
  readiness.input = watchInput && fds[1].revents != 0;
  return readiness;
}

void openConsole() {}

bool stdoutIsScreen() {
  if (isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

TerminalSize terminalSize() {
  TerminalSize size;
  winsize window{};
  // A terminal may report 0 for a size it does not know; the 80 by 24 defaults then stay.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
    size.columns = window.ws_col;
    size.rows = window.ws_row;
  }
  return size;
}

bool writeOut(std::wstring_view text) { return writeAll(STDOUT_FILENO, platform::narrow(text)); }

InputRead readInput(std::string& bytes) {
  char buffer[256];
  ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  if (n > 0) {
    bytes.append(buffer, static_cast<size_t>(n));
    return InputRead::kBytes;
  }
  // errno is meaningful only for a negative result, so n == 0, the end of input, is tested first.
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) return InputRead::kEnded;
  return InputRead::kNone;
}

// Appends to line without clearing it. From "yes\n1" it adds "yes" and leaves "1" unread.
bool readInputLine(std::string& line) {
  // A byte at a time: what follows the line end stays for the next reader.
  for (;;) {
    char byte = 0;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (byte == '\n') return true;
    line += byte;
  }
}

TerminalSession::TerminalSession(bool rawKeys, bool fullScreen, const Wake& wake) {
  if (!rawKeys && !fullScreen) return;
  bool expected = false;
  // A session that loses this exchange keeps saved_ null, so its destructor leaves the owner's
  // terminal and handler alone.
  if (!sessionOwner.compare_exchange_strong(expected, true)) return;  // another UI object draws already
  saved_ = std::make_unique<Saved>();
  Saved& saved = *saved_;
  if (rawKeys && tcgetattr(STDIN_FILENO, &saved.savedTermios) == 0) {
    termios raw = saved.savedTermios;
    // Keys arrive one at a time and are not echoed; ISIG stays so that
    // Ctrl-C still raises SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved.raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  saved.fullScreen = fullScreen;
  // Filled completely before sigaction below, since the handler may run the moment it is
  // installed.
  interruptTarget.wakeFd = wake.state_->writeFd;
  interruptTarget.restoreTermios = saved.raw;
  interruptTarget.termiosToRestore = saved.savedTermios;
  interruptTarget.leaveScreen = saved.fullScreen;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  saved.handlerInstalled = sigaction(SIGINT, &action, &saved.savedAction) == 0;
  // Entered only after the handler is in place, so a Ctrl-C from here on finds a way back to the
  // normal screen.
  if (saved.fullScreen) writeAll(STDOUT_FILENO, kEnterScreen);
}

TerminalSession::~TerminalSession() {
  if (!saved_) return;
  const Saved& saved = *saved_;
  // The handler goes first, so that it cannot run while interruptTarget is being cleared.
  // Ownership is released last, once nothing shared is still in use.
  if (saved.handlerInstalled) sigaction(SIGINT, &saved.savedAction, nullptr);
  if (saved.fullScreen) writeAll(STDOUT_FILENO, kLeaveScreen);
  if (saved.raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved.savedTermios);
  interruptTarget = InterruptTarget{};
  sessionOwner.store(false);
}

}  // namespace console_ui

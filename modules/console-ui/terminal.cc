#include "modules/console-ui/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace console_ui {
namespace {

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What the SIGINT handler restores. A signal handler can reach nothing but
// process-wide state, so this is the one piece of it the module has. It is
// filled before the handler is installed and cleared after it is removed;
// only one session at a time owns it (sessionOwner).
struct InterruptTarget {
  int wakeFd = -1;
  bool restoreTermios = false;
  bool leaveScreen = false;
  termios termiosToRestore{};
};
InterruptTarget interruptTarget;
std::atomic<bool> sessionOwner{false};

extern "C" void onInterrupt(int) {
  int savedErrno = errno;
  if (interruptTarget.restoreTermios) tcsetattr(STDIN_FILENO, TCSANOW, &interruptTarget.termiosToRestore);
  if (interruptTarget.leaveScreen) {
    ssize_t ignored = write(STDOUT_FILENO, kLeaveScreen.data(), kLeaveScreen.size());
    (void)ignored;
  }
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

}  // namespace

WakePipe::WakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readFd_ = fds[0];
  writeFd_ = fds[1];
}

WakePipe::~WakePipe() {
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
}

void WakePipe::signal(char tag) const {
  if (writeFd_ < 0) return;
  ssize_t ignored = write(writeFd_, &tag, 1);  // EAGAIN: a wake-up is already pending
  (void)ignored;
}

bool WakePipe::drain() const {
  bool interrupted = false;
  char buffer[64];
  for (;;) {
    ssize_t n = read(readFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (std::memchr(buffer, kWakeInterrupt, static_cast<size_t>(n)) != nullptr) interrupted = true;
  }
  return interrupted;
}

bool stdoutIsScreen() {
  if (isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

TerminalSize terminalSize() {
  TerminalSize size;
  winsize window{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
    size.columns = window.ws_col;
    size.rows = window.ws_row;
  }
  return size;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

TerminalSession::TerminalSession(bool rawKeys, bool fullScreen, int interruptFd) {
  if (!rawKeys && !fullScreen) return;
  bool expected = false;
  if (!sessionOwner.compare_exchange_strong(expected, true)) return;  // another UI object draws already
  owner_ = true;
  if (rawKeys && tcgetattr(STDIN_FILENO, &savedTermios_) == 0) {
    termios raw = savedTermios_;
    // Keys arrive one at a time and are not echoed; ISIG stays so that
    // Ctrl-C still raises SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  fullScreen_ = fullScreen;
  interruptTarget.wakeFd = interruptFd;
  interruptTarget.restoreTermios = raw_;
  interruptTarget.termiosToRestore = savedTermios_;
  interruptTarget.leaveScreen = fullScreen_;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  handlerInstalled_ = sigaction(SIGINT, &action, &savedAction_) == 0;
  if (fullScreen_) writeAll(STDOUT_FILENO, kEnterScreen);
}

TerminalSession::~TerminalSession() {
  if (!owner_) return;
  if (handlerInstalled_) sigaction(SIGINT, &savedAction_, nullptr);
  if (fullScreen_) writeAll(STDOUT_FILENO, kLeaveScreen);
  if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios_);
  interruptTarget = InterruptTarget{};
  sessionOwner.store(false);
}

}  // namespace console_ui

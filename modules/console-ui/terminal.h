// The terminal under the console UI: whether stdin/stdout are terminals,
// the window size, whole writes, the wake pipe that lets any thread (and the
// SIGINT handler) wake the drawing loop, and TerminalSession, which puts the
// terminal into key-at-a-time input and the alternate screen for the time
// of run() and restores it afterwards, also when SIGINT arrives.
//
// WakePipe::signal may be called from any thread and from a signal handler.
// TerminalSession is made and destroyed on the thread that runs run().
#ifndef LAUNCHER_CONSOLE_UI_TERMINAL_H
#define LAUNCHER_CONSOLE_UI_TERMINAL_H

#include <signal.h>
#include <termios.h>
#include <string_view>

namespace console_ui {

// Bytes on the wake pipe: a state change, or SIGINT.
inline constexpr char kWakeChange = 'w';
inline constexpr char kWakeInterrupt = 'i';

class WakePipe {
 public:
  WakePipe();  // valid() tells whether the pipe could be made
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool valid() const { return readFd_ >= 0; }
  int readFd() const { return readFd_; }
  int writeFd() const { return writeFd_; }
  // Never blocks: a full pipe already holds a wake-up.
  void signal(char tag) const;
  // Empties the pipe; true when an interrupt was among the bytes.
  bool drain() const;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

// stdout is a terminal that understands cursor movement (not TERM=dumb).
bool stdoutIsScreen();
bool stdinIsTerminal();

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};
TerminalSize terminalSize();

// Writes everything unless the descriptor fails.
bool writeAll(int fd, std::string_view data);

class TerminalSession {
 public:
  // rawKeys: stdin without line buffering and echo. fullScreen: alternate
  // screen, hidden cursor. The SIGINT handler is installed when either is
  // asked for: it restores the terminal, puts SIGINT back to its default
  // (a second Ctrl-C ends the process) and wakes run() through
  // interruptFd so that it returns.
  TerminalSession(bool rawKeys, bool fullScreen, int interruptFd);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

 private:
  bool owner_ = false;  // this session holds the process's one interrupt target
  bool raw_ = false;
  bool fullScreen_ = false;
  bool handlerInstalled_ = false;
  termios savedTermios_{};
  struct sigaction savedAction_ {};
};

}  // namespace console_ui

#endif  // LAUNCHER_CONSOLE_UI_TERMINAL_H

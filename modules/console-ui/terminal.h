// The terminal under the console UI, and the module's only contact with the
// operating system: the console a Windows GUI program first has to open,
// whether stdin/stdout are terminals, the window size, text written out,
// the wake-up that lets any thread (and the interrupt handler) wake the
// drawing loop while it waits for keys, the keys and answer lines read from
// stdin, and TerminalSession, which puts the terminal into key-at-a-time
// input and the alternate screen for the time of run() and restores it
// afterwards, also when Ctrl-C arrives.
//
// One file per system behind this header: terminal_posix.cc (termios, a
// pipe, poll, SIGINT) and terminal_windows.cc (the Win32 console: a console
// mode with virtual-terminal processing, ReadConsoleInputW, WriteConsoleW,
// an event, a console control handler). Output that is not a terminal or
// console (a file, a pipe) gets the same plain bytes on both systems.
//
// Wake::signal may be called from any thread and from the interrupt
// handler. Everything else is called by the UI object: openConsole and the
// questions about stdout while it is made, the rest on the thread inside
// run() or, for writeOut and readInputLine, under the UI's output and
// prompt locks. TerminalSession is made and destroyed on the thread that
// runs run().
#ifndef LAUNCHER_CONSOLE_UI_TERMINAL_H
#define LAUNCHER_CONSOLE_UI_TERMINAL_H

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace console_ui {

// What a wake-up says: a state change, or the interrupt (Ctrl-C).
inline constexpr char kWakeChange = 'w';
inline constexpr char kWakeInterrupt = 'i';

// What Wake::wait saw; both false when the time ran out.
struct Readiness {
  bool woken = false;  // signal() was called since the last drain()
  bool input = false;  // readInput() will not block
};

class Wake {
 public:
  Wake();  // valid() tells whether it could be made
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  bool valid() const;
  // Never blocks: a wake-up already pending is enough.
  void signal(char tag) const;
  // Consumes the pending wake-ups; true when an interrupt was among them.
  bool drain() const;
  // Waits up to timeout for a wake-up, and with watchInput also for stdin
  // to have something to read (keys, bytes, or its end).
  Readiness wait(bool watchInput, std::chrono::milliseconds timeout) const;

 private:
  friend class TerminalSession;
  struct State;  // the system's objects, defined by each implementation
  std::unique_ptr<State> state_;
};

// Windows: a GUI program starts without a console. When stdout was not
// handed over (a file or a pipe), attaches to the parent's console or,
// without one, opens a new one, and makes it the missing standard
// handles. Elsewhere, and when stdout was handed over, does nothing.
// Called once before anything is asked or written.
void openConsole();

// stdout is a terminal that can redraw in place: not TERM=dumb, and on
// Windows a console that takes virtual-terminal sequences (older consoles
// get plain lines, still as Unicode text).
bool stdoutIsScreen();
bool stdinIsTerminal();

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};
TerminalSize terminalSize();

// Writes all of text to stdout: to a Windows console as Unicode text,
// anywhere else in the launcher's narrow encoding. False when the output
// fails.
bool writeOut(std::wstring_view text);

enum class InputRead {
  kBytes,  // bytes were appended: characters, arrow and page keys as the
           // escape sequences a terminal sends ("\x1b[A", "\x1b[5~")
  kNone,   // nothing this time (interrupted, or only events that are no key)
  kEnded,  // end of input or a read error: no key will come
};
// One read from stdin; blocks only where Wake::wait saw no input.
InputRead readInput(std::string& bytes);

// Reads an answer line from stdin while it is still line by line (before
// run()), without its line end. False when input ended before a line end;
// line then holds what came before.
bool readInputLine(std::string& line);

class TerminalSession {
 public:
  // rawKeys: stdin without line buffering and echo. fullScreen: alternate
  // screen, hidden cursor. The interrupt handler is installed when either
  // is asked for: it restores the terminal, lets a second Ctrl-C end the
  // process as by default, and wakes run() through wake with
  // kWakeInterrupt so that it returns.
  TerminalSession(bool rawKeys, bool fullScreen, const Wake& wake);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

 private:
  struct Saved;                   // what is restored, defined by each implementation
  std::unique_ptr<Saved> saved_;  // null unless this session holds the terminal
};

}  // namespace console_ui

#endif  // LAUNCHER_CONSOLE_UI_TERMINAL_H

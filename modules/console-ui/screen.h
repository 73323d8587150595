// The full-screen picture of the console UI: what one redraw shows, built
// from a copy of the UI state (ScreenView) and the terminal's size. Pure
// function; called by the thread that runs run(), outside every lock.
#ifndef LAUNCHER_CONSOLE_UI_SCREEN_H
#define LAUNCHER_CONSOLE_UI_SCREEN_H

#include <cstdint>
#include <string>
#include <vector>

namespace console_ui {

struct ScreenView {
  std::wstring status;  // the status word as sent
  std::wstring step;
  int currentPercent = 0;
  int overallPercent = 0;
  int64_t rate = 0;
  bool keyboard = true;           // false in automatic mode
  bool offerActions = false;      // check files and start the game may be offered
  bool offerControls = false;     // the launcher offers pause and limits (p, l)
  bool paused = false;            // the launcher reported the update paused
  int64_t timeLeft = -1;          // seconds the update still needs; -1: show none
  std::wstring question;          // non-empty while a yes/no question waits
  std::wstring limitsPrompt;      // non-empty while the limits are being asked
  std::vector<std::wstring> log;  // the log lines to show, oldest first
  size_t linesBelow = 0;          // lines newer than log's last (scrolled back)
};

// Fixed rows above and below the log.
inline constexpr int kRowsAroundLog = 9;

// Log rows a terminal of this height has room for.
int logRows(int height);

// Rows of the picture, each at most width columns, no escapes.
std::vector<std::wstring> screenRows(const ScreenView& view, int width, int height);

// The rows with colours and cursor movement, ready to be written to the
// terminal (terminal.h: writeOut): home, every row cleared to its end.
std::wstring renderScreenText(const ScreenView& view, int width, int height);
// The same in the narrow encoding.
std::string renderScreen(const ScreenView& view, int width, int height);

// The line of keys, the question or the limits prompt, as the bottom rows
// show it.
std::wstring promptText(const ScreenView& view);

// What the Speed row shows: "paused", or the rate with the time left.
std::wstring speedText(const ScreenView& view);

}  // namespace console_ui

#endif  // LAUNCHER_CONSOLE_UI_SCREEN_H

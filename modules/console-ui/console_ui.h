// ConsoleUI: the UI object of the console UI module (libUI.so, UI.dll). It shows the
// launcher's state on a terminal: the status as a sentence, the current and
// overall progress with percentages, the step text, the download rate and a
// scrolling log, and takes the keys s (start the game, offered only while the
// last setGameReady value is 1), c (check files, likewise) and q (quit).
// Under a launcher that offers the player controls (launcher/ui_extension.h:
// getObjExtension came before start()) it also shows the time the update
// still needs and whether it is paused, and takes p (pause, resume) and l
// (the download and upload limits, asked in the bottom row).
// askUser(0) and shouldStop(0) are asked as yes/no questions. When stdout is
// not a terminal it prints plain lines instead of redrawing. Automatic mode
// (modules/ui-auto/auto_settings.h) replaces the keyboard for scripts and tests.
//
// Threads: start() and run() are called on the launcher's main thread; run()
// draws and reads keys on it. Every other operation may be called from any
// thread at any time before destruction: it records the call, updates the
// state under mutex_ and wakes the drawing loop (terminal.h: Wake); it never
// writes to the terminal itself. Only questions wait, for the player's answer
// (or until run() ends, which answers every waiting question with no).
// The module starts no thread of its own.
#ifndef LAUNCHER_CONSOLE_UI_CONSOLE_UI_H
#define LAUNCHER_CONSOLE_UI_CONSOLE_UI_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/ui_extension.h"
#include "launcher/ui_module.h"
#include "modules/console-ui/key_decoder.h"
#include "modules/console-ui/limits_prompt.h"
#include "modules/console-ui/terminal.h"
#include "modules/ui-auto/auto_settings.h"
#include "modules/ui-auto/event_recorder.h"

namespace console_ui {

// The automatic mode and event file shared with the desktop UI.
using ui_auto::AutoAction;
using ui_auto::AutoSettings;
using ui_auto::EventRecorder;
using ui_auto::JsonArgs;

// run()'s result when SIGINT ended it (128 + the signal number, as a shell
// reports a process ended by that signal).
inline constexpr int kInterruptedResult = 130;
// run()'s result in automatic mode when the end never came.
inline constexpr int kTimedOutResult = 1;

class ConsoleUI final : public launcherUIInterface {
 public:
  // Opens the console where the system needs it (terminal.h), reads the
  // automatic mode from the environment. Null when the wake-up cannot be
  // made.
  static ConsoleUI* create();
  ~ConsoleUI() override;

  bool isReady() override;
  void start(int argc, char** argv, LauncherCallbacks* callbacks) override;
  int run() override;
  void appendLog(const std::wstring& line) override;
  void appendLogA(const std::string& line) override;
  int shouldStop(int reason) override;
  int askUser(int question) override;
  void setCurrentProgress(int64_t done, int64_t total) override;
  void setTotalProgress(int64_t done, int64_t total) override;
  void setStepText(const std::wstring& text) override;
  void setDownloadRate(int bytesPerSecond) override;
  void setStatus(const std::wstring& status) override;
  void setGameReady(int ready) override;

  // The module's getObjExtension for this object (main thread, before
  // start()): keeps controls and answers with this object's table; null
  // when it comes after start() or controls is unusable.
  const LauncherUIExtension* extend(const LauncherControls* controls);
  // The extension table's operations; any thread.
  void setTimeLeft(int64_t seconds);
  void setPaused(bool paused);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kBeforeRun, kRunning, kAfterRun };
  enum class Output { kScreen, kLines };
  enum class Wait { kMet, kTimedOut, kInterrupted };
  enum class Action { kNone, kQuit, kCheck, kStart, kPause, kResume, kAskLimits, kSetLimits };
  struct Question {
    std::wstring text;
    bool answered = false;
    bool yes = false;
  };

  explicit ConsoleUI(AutoSettings settings);

  // Called with mutex_ held.
  void changedLocked();
  void lineLocked(std::wstring line);
  void logLocked(std::wstring line);
  void progressLineLocked();
  bool offerActionsLocked() const;
  void answerAllLocked(bool yes);

  int ask(const std::wstring& text, int yes, int no);
  int askAtPrompt(const std::wstring& text, int yes, int no);
  void writeLines(const std::vector<std::wstring>& lines);
  void flushLines();

  // Drawing loop (run()'s thread only).
  int runInteractive();
  int runAutomatic();
  Wait waitUntil(const std::function<bool()>& condition, Clock::time_point deadline);
  bool pump(Clock::time_point until, std::vector<Key>* keys);
  Clock::duration refresh();
  Action handleKey(const Key& key);
  void callBack(Action action);
  // Automatic mode: the limits at start, the pause at its percent and the
  // resume when due.
  void setAutomaticLimits();
  void drivePause();
  Clock::time_point nextWake(Clock::time_point deadline) const;

  const AutoSettings settings_;
  const Output output_;
  const bool keyboard_;  // interactive mode: keys and questions come from stdin
  EventRecorder recorder_;
  Wake wake_;
  std::mutex outputMutex_;  // serialises writes to stdout (drawing loop, prompts, destructor)
  std::mutex promptMutex_;  // one question at the prompt at a time

  std::mutex mutex_;
  std::condition_variable answered_;  // a question was answered, or run() ended
  // State below is guarded by mutex_.
  Phase phase_ = Phase::kBeforeRun;
  LauncherCallbacks* callbacks_ = nullptr;
  bool started_ = false;
  std::wstring status_;
  std::wstring step_;
  int64_t currentDone_ = 0, currentTotal_ = 0;
  int64_t overallDone_ = 0, overallTotal_ = 0;
  int rate_ = 0;
  int gameReady_ = 0;
  bool checkRequested_ = false;            // c pressed, the check's first setGameReady not yet seen
  std::deque<std::wstring> log_;           // screen output: the newest lines
  std::deque<std::wstring> pendingLines_;  // line output: lines not yet printed
  size_t droppedLines_ = 0;
  int printedCurrentTenth_ = -1, printedOverallTenth_ = -1;
  std::deque<Question*> questions_;  // waiting callers' questions, oldest first
  bool keysOpen_ = true;             // stdin can still answer questions
  bool dirty_ = true;
  bool wakePending_ = false;
  bool updateEnded_ = false;
  bool checkArmed_ = false, checkStartSeen_ = false, checkEnded_ = false;
  const LauncherControls* controls_ = nullptr;  // the launcher's, from extend() before start()
  bool extendCalled_ = false;
  bool controlsOffered_ = false;  // start() came after extend(): p and l are offered
  bool paused_ = false;           // the launcher's last setPaused
  int64_t timeLeft_ = -1;         // the launcher's last setTimeLeft; -1: not estimable

  LauncherUIExtension extension_{};  // this object's table; filled once by the constructor

  // Drawing loop state, touched only by the thread inside run().
  KeyDecoder decoder_;
  bool stdinOpen_ = true;
  size_t scrollBack_ = 0;
  TerminalSize drawnSize_{0, 0};
  Clock::time_point lastDraw_{};
  std::optional<LimitsPrompt> limitsPrompt_;  // open after l, until Enter or Esc
  int64_t limitsDown_ = 0, limitsUp_ = 0;     // what the prompt answered, for kSetLimits
  ui_auto::AutoPause autoPause_;
};

}  // namespace console_ui

#endif  // LAUNCHER_CONSOLE_UI_CONSOLE_UI_H

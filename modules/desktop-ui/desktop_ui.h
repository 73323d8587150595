// DesktopUI: the UI object of the desktop UI module (bin/desktop/libUI.so).
// It owns the Qt application and the LauncherWindow, and turns the
// launcher's calls into window updates. askUser(0) (another launcher runs:
// end it?) and shouldStop(0) (installation older than every patch: stop?)
// are modal questions; askUser(1) is a message that does not wait.
// Automatic mode and the event file (modules/ui-auto) replace the player for
// scripts and tests; the screenshot mode (moment_shots.h) records what the
// window showed. Under a launcher that offers the player controls
// (launcher/ui_extension.h: getObjExtension came before start()) the window
// offers pause, resume and the limits dialog, and shows the launcher's time
// left and pause state, which reach this object through its extension table
// from any thread and are queued like every other change.
//
// Threads: the thread that calls start() becomes the GUI thread: it creates
// the QApplication and the window there, and run() executes the event loop
// on it. Every other operation may be called from any thread at any time
// before destruction: it records the call and queues the change onto the GUI
// thread (a queue of changes under mutex_, drained on the GUI thread after a
// QMetaObject::invokeMethod wake-up, queued), never touching a widget itself
// and never waiting, except a question asked from another thread while run()
// executes, which waits for the player's answer (or for run() to end, which
// answers no). Before start() and after run() the changes are dropped. The
// module starts no thread of its own.
#ifndef LAUNCHER_DESKTOP_UI_DESKTOP_UI_H
#define LAUNCHER_DESKTOP_UI_DESKTOP_UI_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/ui_extension.h"
#include "launcher/ui_module.h"
#include "modules/desktop-ui/auto_script.h"
#include "modules/desktop-ui/moment_shots.h"
#include "modules/ui-auto/auto_settings.h"
#include "modules/ui-auto/event_recorder.h"

class QApplication;
class QEventLoop;
class QMessageBox;

namespace desktop_ui {

class LauncherWindow;

// run()'s result in automatic mode when the update's end never came.
inline constexpr int kTimedOutResult = 1;

class DesktopUI final : public launcherUIInterface {
 public:
  // Reads the automatic and screenshot modes from the environment. Null when
  // no display can be reached (Qt would end the process).
  static DesktopUI* create();
  ~DesktopUI() override;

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
  // start()); null when it comes after start() or controls is unusable.
  const LauncherUIExtension* extend(const LauncherControls* controls);
  // The extension table's operations; any thread.
  void setTimeLeft(int64_t seconds);
  void setPaused(bool paused);

 private:
  enum class Phase { kBeforeRun, kRunning, kAfterRun };
  enum class Question { kEndOtherLauncher, kTooOldStop };
  struct PendingAnswer {
    bool answered = false;
    bool yes = false;
  };

  DesktopUI(ui_auto::AutoSettings settings, MomentShots shots);

  // Queues change onto the GUI thread; dropped while no window exists.
  void post(std::function<void()> change);

 public:
  // GUI thread: applies the queued changes in the order they were made.
  void drain();

 private:
  // Yes or no from the player; no when nobody can answer.
  bool ask(Question question);
  void tellTooOld();

  // GUI thread only.
  void makeWindow(const std::string& programName);
  bool askInDialog(Question question);
  void statusShown(const std::wstring& status);
  void gameReadyShown(int ready);
  void follow(AutoScript::Step step);
  void callBack(bool check);
  // The player controls, GUI thread; the launcher's functions are called
  // outside mutex_ (the launcher may report back at once).
  void askPause(bool pause);
  void openLimits();
  void setAutomaticLimits();
  void drivePause(int overallPercent);
  void resumeWhenDue();
  void takeTimeLeftMoment();
  void finish(int result);
  void tearDown();

  const ui_auto::AutoSettings settings_;
  ui_auto::EventRecorder recorder_;

  std::mutex mutex_;
  std::condition_variable answered_;  // a question was answered, or run() ended
  // State below is guarded by mutex_.
  Phase phase_ = Phase::kBeforeRun;
  bool started_ = false;
  std::thread::id guiThread_;         // start()'s thread; none before start()
  LauncherWindow* target_ = nullptr;  // context of the queued wake-ups; null before start() and after run()
  LauncherCallbacks* callbacks_ = nullptr;
  std::deque<std::function<void()>> changes_;   // made, not yet applied, oldest first
  const LauncherControls* controls_ = nullptr;  // the launcher's, from extend() before start()
  bool extendCalled_ = false;
  bool controlsOffered_ = false;  // start() came after extend()
  bool drainQueued_ = false;      // a wake-up is queued and has not begun

  // GUI thread only. QApplication keeps references to its argc and argv.
  int appArgc_ = 1;
  std::string programName_;
  char* appArgv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;  // null when the host made its own
  std::unique_ptr<LauncherWindow> window_;
  QEventLoop* loop_ = nullptr;               // run()'s loop while it executes
  std::vector<QMessageBox*> openQuestions_;  // questions on screen, innermost last
  bool finished_ = false;
  int result_ = 0;
  MomentShots shots_;
  AutoScript script_;
  bool checkRunning_ = false;   // "FILE_CHECK_START." shown, its setGameReady(1) not yet
  std::wstring shownStatus_;    // the last status word the window showed
  bool updateEnded_ = false;    // an end status was shown
  bool timeLeftTaken_ = false;  // the "time-left" moment was taken
  ui_auto::AutoPause autoPause_;
  LauncherUIExtension extension_{};  // this object's table; filled once by the constructor
};

}  // namespace desktop_ui

#endif  // LAUNCHER_DESKTOP_UI_DESKTOP_UI_H

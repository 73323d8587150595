// LauncherWindow: the desktop UI's one window. It shows the status as a
// sentence with an icon for success and failure, the current-item and
// overall progress bars, the step text, the download rate with the remaining
// time when it can be estimated, a collapsible log, and the buttons "Check
// files" and "Start", enabled only while the last game-ready value is 1 (a
// check started during an update or another check would overlap it). Under a
// launcher that offers the player controls it also has "Pause"/"Resume" and
// "Limits...", takes the remaining time of the whole update from the launcher
// instead of estimating the current item's, and says "Paused" in the status,
// the overall bar and the rate while the launcher reports the update paused.
//
// GUI thread only: DesktopUI queues every call onto that thread. The child
// widgets carry object names ("statusText", "checkFiles", ...) so that tests
// can find and read them.
#ifndef LAUNCHER_DESKTOP_UI_LAUNCHER_WINDOW_H
#define LAUNCHER_DESKTOP_UI_LAUNCHER_WINDOW_H

#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace desktop_ui {

class LauncherWindow final : public QWidget {
 public:
  // The handlers run on the GUI thread: onCheck and onStart when the player
  // presses the buttons, onClose when the window is closed.
  LauncherWindow(std::function<void()> onCheck, std::function<void()> onStart, std::function<void()> onClose);

  void showStatus(const std::wstring& status);
  void showCurrentProgress(int64_t done, int64_t total);
  void showTotalProgress(int64_t done, int64_t total);
  void showStepText(const std::wstring& text);
  void showDownloadRate(int bytesPerSecond);
  void showGameReady(int ready);
  void addLogLine(const QString& line);
  // The player controls: onPause(true) asks for a pause, onPause(false) to
  // resume; onLimits opens the limits. Shown from the call on.
  void offerControls(std::function<void(bool)> onPause, std::function<void()> onLimits);
  void showPaused(bool paused);
  // The launcher's time left for the whole update; negative: none to show.
  void showTimeLeft(int64_t seconds);

  // The status sentence as the label shows it.
  QString shownStatus() const;
  // What the window shows now: the current item's bar (0..kBarScale), the
  // launcher's time left (-1: none) and whether it says paused.
  int currentBarValue() const;
  int64_t shownTimeLeft() const { return timeLeft_; }
  bool shownPaused() const { return paused_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void refreshRate();
  void refreshPaused();

  std::function<void()> onClose_;
  QLabel* statusIcon_;
  QLabel* statusText_;
  QLabel* stepText_;
  QProgressBar* currentBar_;
  QProgressBar* totalBar_;
  QLabel* rateText_;
  QToolButton* logToggle_;
  QPlainTextEdit* log_;
  QPushButton* checkButton_;
  QPushButton* startButton_;
  QPushButton* pauseButton_;
  QPushButton* limitsButton_;
  std::function<void(bool)> onPause_;
  std::wstring status_;    // the last status word shown
  bool controls_ = false;  // the launcher offers the controls and reports the time left
  bool paused_ = false;
  int64_t timeLeft_ = -1;
  // The last current-item progress and rate, for the remaining time.
  int64_t currentDone_ = 0;
  int64_t currentTotal_ = 0;
  int rate_ = 0;
};

}  // namespace desktop_ui

#endif  // LAUNCHER_DESKTOP_UI_LAUNCHER_WINDOW_H

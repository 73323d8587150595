// LauncherWindow: the desktop UI's one window. It shows the status as a
// sentence with an icon for success and failure, the current-item and
// overall progress bars, the step text, the download rate with the remaining
// time when it can be estimated, a collapsible log, and the buttons "Check
// files" and "Start", enabled only while the last game-ready value is 1 (a
// check started during an update or another check would overlap it).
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

  // The status sentence as the label shows it.
  QString shownStatus() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void refreshRate();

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
  // The last current-item progress and rate, for the remaining time.
  int64_t currentDone_ = 0;
  int64_t currentTotal_ = 0;
  int rate_ = 0;
};

}  // namespace desktop_ui

#endif  // LAUNCHER_DESKTOP_UI_LAUNCHER_WINDOW_H

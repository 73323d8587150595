// MomentShots: the screenshot mode for tests and documentation. At each named
// moment (a status shown, a file check ended) it saves the window as a PNG in
// the folder of LAUNCHER_UI_SCREENSHOTS and appends the status text the
// window's label shows to the file of LAUNCHER_UI_STATUS_FILE, one line per
// moment, UTF-8:
//   <moment> TAB <PNG file name, or - without a folder> TAB <shown status>
// The first shot of a moment is "<moment>.png", later ones "<moment>-2.png",
// "<moment>-3.png", ... Either setting may be empty; with both empty nothing
// is done.
// GUI thread only.
#ifndef LAUNCHER_DESKTOP_UI_MOMENT_SHOTS_H
#define LAUNCHER_DESKTOP_UI_MOMENT_SHOTS_H

#include <map>
#include <string>

class QWidget;
class QString;

namespace desktop_ui {

class MomentShots {
 public:
  MomentShots(std::string folder, std::string statusFile);

  bool enabled() const { return !folder_.empty() || !statusFile_.empty(); }
  void take(const std::string& moment, QWidget& window, const QString& shownStatus);

 private:
  std::string folder_;
  std::string statusFile_;
  std::map<std::string, int> taken_;  // shots per moment so far
};

}  // namespace desktop_ui

#endif  // LAUNCHER_DESKTOP_UI_MOMENT_SHOTS_H

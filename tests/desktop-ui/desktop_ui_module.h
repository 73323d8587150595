// Test helpers for the desktop UI module: loading bin/desktop/libUI.so by its
// full path and calling getObj as the launcher does, setting the module's
// environment for one test, and a hook onto the module's GUI thread that
// reads and presses the window's widgets by their object names.
//
// The GUI helpers may be called from any thread but the GUI thread, and only
// while that thread runs an event loop (run(), or a question dialog before
// run()); each waits until the GUI thread has done its part. Calls that the
// same thread made on the UI object before are shown by then (queued calls
// are delivered in order).
#ifndef LAUNCHER_TESTS_DESKTOP_UI_DESKTOP_UI_MODULE_H
#define LAUNCHER_TESTS_DESKTOP_UI_DESKTOP_UI_MODULE_H

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "launcher/ui_extension.h"
#include "launcher/ui_module.h"

namespace desktop_test {

// A new UI object from the module, or null (with the reason in *error).
// Called on the thread that then calls start() and run().
std::unique_ptr<launcherUIInterface> createUi(std::string* error = nullptr);

// The module's getObjExtension, or null when it has none.
GetObjExtensionFunction moduleExtension();

// Sets environment variables for the life of the object, then restores them.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs work on the GUI thread and waits for it.
void onGui(const std::function<void()>& work);

// What the window shows, read back from its widgets.
struct WindowView {
  QString status;  // the status label
  QString tone;    // the status icon's tone: "normal", "good" or "bad"
  QString step;
  QString rate;
  int current = -1;  // progress bar values, 0..1000
  int total = -1;
  bool checkEnabled = false;
  bool startEnabled = false;
  bool logVisible = false;
  QStringList log;
  bool visible = false;  // the window itself
  bool pauseVisible = false;
  QString pauseText;  // "Pause" or "Resume"
  bool limitsVisible = false;
  QString totalText;  // the overall bar's text, e.g. "Paused (25%)"
};
WindowView readWindow();

// Presses a button of the window ("checkFiles", "start", "logToggle").
void click(const char* objectName);
// Fills in and closes the limits dialog the window shows (after "limits"
// was clicked): OK with these values, or Cancel. False when no dialog is
// open. The values it showed when it opened come back in shownDown/Up.
bool answerLimitsDialog(int download, int upload, bool ok, int* shownDown = nullptr, int* shownUp = nullptr);
// Closes the window as the player would.
void closeWindow();

// The text of the modal dialog on screen once one is shown, with its object
// name; nothing when none came within the timeout.
struct ModalView {
  QString objectName;
  QString text;
};
std::optional<ModalView> waitForModal(std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Presses Yes (true) or No (false) in the modal question on screen.
void answerModal(bool yes);

}  // namespace desktop_test

#endif  // LAUNCHER_TESTS_DESKTOP_UI_DESKTOP_UI_MODULE_H

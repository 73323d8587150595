// Helpers for the tests that load the built console UI module (libUI.so)
// with dlopen, as the launcher does: making UI objects, setting the
// automatic mode's environment for one test, reading the event file back,
// and putting a pipe in place of stdin. Test thread only.
#ifndef LAUNCHER_TESTS_CONSOLE_UI_CONSOLE_UI_MODULE_H
#define LAUNCHER_TESTS_CONSOLE_UI_CONSOLE_UI_MODULE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/ui_extension.h"
#include "launcher/ui_module.h"
#include "support/json_reader.h"

using UiPtr = std::unique_ptr<launcherUIInterface>;

// A new UI object from the module's getObj; null (with a test failure) when
// the module cannot be loaded.
UiPtr makeConsoleUi();

// The module's getObjExtension; null (with a test failure) when it has none.
GetObjExtensionFunction consoleUiExtension();

// Sets the given variables for its lifetime, after removing every
// LAUNCHER_UI_ variable the test's own environment may hold. Made before
// the UI object (which reads the environment once) and before any thread.
class ScopedUiEnvironment {
 public:
  explicit ScopedUiEnvironment(std::vector<std::pair<std::string, std::string>> variables);
  ~ScopedUiEnvironment();

 private:
  std::vector<std::string> names_;
};

struct RecordedCall {
  std::string op;
  JsonValue args;  // an array
};

// Every line of the event file, each checked to be one well-formed
// {"op":...,"args":[...]} object; *bad receives the first line that is not.
std::vector<RecordedCall> readRecordedCalls(const std::string& path, std::string* bad);

// A pipe in place of stdin for its lifetime; write() feeds keys.
class StdinPipe {
 public:
  StdinPipe();
  ~StdinPipe();
  void write(const std::string& bytes);
  void closeWriter();

 private:
  int savedStdin_ = -1;
  int writer_ = -1;
};

#endif  // LAUNCHER_TESTS_CONSOLE_UI_CONSOLE_UI_MODULE_H

// RecordingUI: a UI object for tests. Records every call it receives, in
// order, as one Event each, and answers isReady/shouldStop/askUser/run with
// values the test sets. Thread-safe: the launcher calls it from several
// threads at once.
#ifndef LAUNCHER_TESTS_SUPPORT_RECORDING_UI_H
#define LAUNCHER_TESTS_SUPPORT_RECORDING_UI_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/ui_module.h"

struct UiEvent {
  std::string op;          // "setStatus", "appendLog", ...
  std::wstring text;       // wide argument (appendLog, setStepText, setStatus)
  std::string narrowText;  // narrow argument (appendLogA)
  int64_t a = 0;           // first numeric argument
  int64_t b = 0;           // second numeric argument
};

class RecordingUI : public launcherUIInterface {
 public:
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

  // Answers. Defaults: ready, never stop, answer 0, run returns 0 at once.
  void setReady(bool ready);
  void setShouldStopAnswer(int reason, int answer);
  void setAskUserAnswer(int question, int answer);
  // run() calls this body when set (on the caller's thread) and returns its result.
  void setRunBody(std::function<int()> body);

  std::vector<UiEvent> events() const;
  // Only the events of one operation, in order.
  std::vector<UiEvent> events(const std::string& op) const;
  std::vector<std::wstring> statuses() const;
  std::vector<std::wstring> logLines() const;       // appendLog texts
  std::vector<std::string> narrowLogLines() const;  // appendLogA texts
  LauncherCallbacks* callbacks() const;

  // Waits until an event satisfying pred has been recorded.
  bool waitFor(const std::function<bool(const UiEvent&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool waitForStatus(const std::wstring& status,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void record(UiEvent event);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<UiEvent> events_;             // guarded by mutex_
  bool ready_ = true;                       // guarded by mutex_
  std::map<int, int> stopAnswers_;          // guarded by mutex_
  std::map<int, int> askAnswers_;           // guarded by mutex_
  std::function<int()> runBody_;            // guarded by mutex_
  LauncherCallbacks* callbacks_ = nullptr;  // guarded by mutex_
};

#endif  // LAUNCHER_TESTS_SUPPORT_RECORDING_UI_H

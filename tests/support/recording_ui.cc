/*
 * Turns UI calls into a list of UiEvent that a test can inspect or wait on. Most calls go through
 * record(), which appends under mutex_ and wakes waiters; those that need an answer then look it
 * up in what the test has set. The query methods work on copies taken under the same lock, so a
 * test can read them while other threads keep recording.
 */
#include "support/recording_ui.h"

#include <algorithm>

void RecordingUI::record(UiEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken waiter does not immediately block on mutex_.
  changed_.notify_all();
}

// Leaves no event, unlike the calls that go through record().
bool RecordingUI::isReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}
void RecordingUI::start(int argc, char** /*argv*/, LauncherCallbacks* callbacks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the event is recorded, so a test that has waited for "start" finds callbacks()
    // already set.
    callbacks_ = callbacks;
  }
  record({"start", {}, {}, argc, 0});
}
int RecordingUI::run() {
  record({"run", {}, {}, 0, 0});
  std::function<int()> body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that the body runs without the lock. It may therefore block for long or call
    // this object's methods, which would deadlock if mutex_ were still held.
    body = runBody_;
  }
  return body ? body() : 0;
}
void RecordingUI::appendLog(const std::wstring& line) { record({"appendLog", line, {}, 0, 0}); }
void RecordingUI::appendLogA(const std::string& line) { record({"appendLogA", {}, line, 0, 0}); }
// record() must return before the lock is taken here, because it locks mutex_ itself and a
// std::mutex is not recursive. A reason with no answer set gives 0.
int RecordingUI::shouldStop(int reason) {
  record({"shouldStop", {}, {}, reason, 0});
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stopAnswers_.find(reason);
  return it == stopAnswers_.end() ? 0 : it->second;
}
int RecordingUI::askUser(int question) {
  record({"askUser", {}, {}, question, 0});
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = askAnswers_.find(question);
  return it == askAnswers_.end() ? 0 : it->second;
}
void RecordingUI::setCurrentProgress(int64_t done, int64_t total) {
  record({"setCurrentProgress", {}, {}, done, total});
}
void RecordingUI::setTotalProgress(int64_t done, int64_t total) {
  record({"setTotalProgress", {}, {}, done, total});
}
void RecordingUI::setStepText(const std::wstring& text) { record({"setStepText", text, {}, 0, 0}); }
void RecordingUI::setDownloadRate(int bytesPerSecond) {
  record({"setDownloadRate", {}, {}, bytesPerSecond, 0});
}
void RecordingUI::setStatus(const std::wstring& status) { record({"setStatus", status, {}, 0, 0}); }
void RecordingUI::setGameReady(int ready) { record({"setGameReady", {}, {}, ready, 0}); }

void RecordingUI::setReady(bool ready) {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = ready;
}
void RecordingUI::setShouldStopAnswer(int reason, int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopAnswers_[reason] = answer;
}
void RecordingUI::setAskUserAnswer(int question, int answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  askAnswers_[question] = answer;
}
void RecordingUI::setRunBody(std::function<int()> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  runBody_ = std::move(body);
}

std::vector<UiEvent> RecordingUI::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}
std::vector<UiEvent> RecordingUI::events(const std::string& op) const {
  std::vector<UiEvent> out;
  // Iterates over a snapshot, so the lock is not held while filtering and later events are not
  // included.
  for (const UiEvent& e : events())
    if (e.op == op) out.push_back(e);
  return out;
}
std::vector<std::wstring> RecordingUI::statuses() const {
  std::vector<std::wstring> out;
  for (const UiEvent& e : events("setStatus")) out.push_back(e.text);
  return out;
}
std::vector<std::wstring> RecordingUI::logLines() const {
  std::vector<std::wstring> out;
  for (const UiEvent& e : events("appendLog")) out.push_back(e.text);
  return out;
}
std::vector<std::string> RecordingUI::narrowLogLines() const {
  std::vector<std::string> out;
  for (const UiEvent& e : events("appendLogA")) out.push_back(e.narrowText);
  return out;
}
LauncherCallbacks* RecordingUI::callbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_;
}

// Looks at the whole history each time, so an event recorded before the call counts at once.
// Returns false if nothing matches by the timeout. pred runs with mutex_ held and must not call
// this object's methods.
bool RecordingUI::waitFor(const std::function<bool(const UiEvent&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return std::any_of(events_.begin(), events_.end(), pred); });
}
bool RecordingUI::waitForStatus(const std::wstring& status, std::chrono::milliseconds timeout) const {
  return waitFor([&](const UiEvent& e) { return e.op == "setStatus" && e.text == status; }, timeout);
}

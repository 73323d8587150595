// A UI module as a third party would write it: built with include/ as its
// only project include folder and linked with nothing of the project, so it
// proves that the public headers are enough to drive the launcher and to
// understand what it reports.
//
// It is ready at once, writes each status it receives to the file named by
// MINIMAL_UI_EVENTS as "setStatus <status>", and returns from run() when the
// update ends: 0 after "UPDATE_COMPLETE.", 10 + the failure code after a
// status that begins with "UPDATE_ERROR.", 1 when no end comes within two
// minutes. Before returning it writes "end complete" or "end failed <code>".
// The launcher calls setStatus from its engine threads and run() on its
// main thread; a mutex and a condition variable join the two.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "launcher/status.h"
#include "launcher/ui_module.h"

namespace {

// The module's own narrowing: the statuses are ASCII.
std::string ascii(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

class MinimalUi : public launcherUIInterface {
 public:
  bool isReady() override { return true; }
  void start(int, char**, LauncherCallbacks*) override {}
  int run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_for(lock, std::chrono::minutes(2), [this] { return result_ >= 0; })) return 1;
    write(result_ == 0 ? "end complete" : "end failed " + std::to_string(result_ - 10));
    return result_;
  }
  void appendLog(const std::wstring&) override {}
  void appendLogA(const std::string&) override {}
  int shouldStop(int) override { return 0; }
  int askUser(int) override { return 0; }
  void setCurrentProgress(int64_t, int64_t) override {}
  void setTotalProgress(int64_t, int64_t) override {}
  void setStepText(const std::wstring&) override {}
  void setDownloadRate(int) override {}
  void setStatus(const std::wstring& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    write("setStatus " + ascii(status));
    if (result_ < 0 && launcher::endsUpdate(status)) {
      result_ = status == launcher::status::kUpdateComplete ? 0 : 10 + launcher::failureCode(status);
      ended_.notify_all();
    }
  }
  void setGameReady(int) override {}

 private:
  // Called with mutex_ held.
  void write(const std::string& line) {
    const char* path = std::getenv("MINIMAL_UI_EVENTS");
    if (path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  int result_ = -1;  // guarded by mutex_
};

}  // namespace

extern "C" __attribute__((visibility("default"))) launcherUIInterface* getObj() { return new MinimalUi; }

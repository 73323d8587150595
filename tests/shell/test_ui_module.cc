// A UI module for the launcher's process tests, built as libUI.so in a
// folder of its own (the tests point LD_LIBRARY_PATH at it). It is driven by
// environment variables the test sets and writes every call it receives to
// an event file, one line each:
//   TESTUI_EVENTS=<file>   where the lines go (nothing is written without it)
//   TESTUI_READY=0|1       isReady's answer once start ran (default 1)
//   TESTUI_STOP_<r>=<n>    shouldStop(r)'s answer (default 0)
//   TESTUI_ASK_<q>=<n>     askUser(q)'s answer (default 0)
//   TESTUI_RUN_RESULT=<n>  run's result (default 0)
//   TESTUI_RUN_MS=<ms>     how long run blocks (default 0)
//   TESTUI_RUN_UNTIL=<f>   run blocks until file f exists (at most 60 s)
//   TESTUI_RUN_UNTIL_STATUS=<prefix>
//                          run blocks until a status beginning with prefix
//                          was set (at most 60 s)
//   TESTUI_CLOSE_AT_TOTAL=<lo>-<hi>
//                          run returns at the first overall-progress report
//                          whose done value lies in [lo, hi]; that report
//                          is held until run has returned and 100 ms more,
//                          so the launcher shuts down while the step that
//                          reported (a download wait, an extraction) is
//                          still in progress
// Built three ways: the full module, one without getObj
// (TESTUI_WITHOUT_GETOBJ) and one whose getObj returns null
// (TESTUI_NULL_OBJECT).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/ui_module.h"
#include "support/thread_count.h"

namespace {

std::mutex eventMutex;

void event(const std::string& line) {
  const char* file = std::getenv("TESTUI_EVENTS");
  if (file == nullptr) return;
  std::lock_guard<std::mutex> lock(eventMutex);
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

int number(const std::string& name, int fallback) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? fallback : std::atoi(value);
}

// TESTUI_CLOSE_AT_TOTAL's range; false when it is unset or malformed.
bool closeRange(int64_t& low, int64_t& high) {
  const char* value = std::getenv("TESTUI_CLOSE_AT_TOTAL");
  if (value == nullptr) return false;
  const char* dash = std::strchr(value, '-');
  if (dash == nullptr) return false;
  low = std::atoll(value);
  high = std::atoll(dash + 1);
  return true;
}

std::string utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

__attribute__((constructor)) void loaded() { event("loaded"); }

// Threads of the process when the UI object was made, before the launcher
// started any of its own (a sanitizer runtime may have one of its own).
std::atomic<int> threadsAtStart{0};

class TestUI : public launcherUIInterface {
 public:
  // The number of the launcher's threads still alive: 0 once the engine
  // and the torrent side are gone.
  ~TestUI() override {
    const int atStart = threadsAtStart.load();
    event("destroyed threads=" + std::to_string(threadCountDownTo(atStart) - atStart));
  }
  bool isReady() override {
    bool ready = started_.load() && number("TESTUI_READY", 1) != 0;
    event(std::string("isReady -> ") + (ready ? "1" : "0"));
    return ready;
  }
  void start(int argc, char** argv, LauncherCallbacks* callbacks) override {
    std::string line = "start argc=" + std::to_string(argc) + " argv=";
    for (int i = 0; i < argc; ++i) line += (i > 0 ? "|" : "") + std::string(argv[i]);
    line += callbacks != nullptr && callbacks->checkFiles ? " checkFiles" : "";
    event(line);
    started_.store(true);
  }
  int run() override {
    event("run");
    using Clock = std::chrono::steady_clock;
    const char* until = std::getenv("TESTUI_RUN_UNTIL");
    int64_t low = 0;
    int64_t high = 0;
    bool waits =
        until != nullptr || std::getenv("TESTUI_RUN_UNTIL_STATUS") != nullptr || closeRange(low, high);
    auto deadline = Clock::now() + std::chrono::milliseconds(number("TESTUI_RUN_MS", waits ? 60000 : 0));
    while (Clock::now() < deadline && !(until && std::filesystem::exists(until)) && !closeRequested_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int result = number("TESTUI_RUN_RESULT", 0);
    event("run -> " + std::to_string(result));
    runReturned_.store(true);
    return result;
  }
  void appendLog(const std::wstring& line) override { event("appendLog " + utf8(line)); }
  void appendLogA(const std::string& line) override { event("appendLogA " + line); }
  int shouldStop(int reason) override {
    int answer = number("TESTUI_STOP_" + std::to_string(reason), 0);
    event("shouldStop " + std::to_string(reason) + " -> " + std::to_string(answer));
    return answer;
  }
  int askUser(int question) override {
    int answer = number("TESTUI_ASK_" + std::to_string(question), 0);
    event("askUser " + std::to_string(question) + " -> " + std::to_string(answer));
    return answer;
  }
  void setCurrentProgress(int64_t done, int64_t total) override {
    event("setCurrentProgress " + std::to_string(done) + " " + std::to_string(total));
  }
  void setTotalProgress(int64_t done, int64_t total) override {
    event("setTotalProgress " + std::to_string(done) + " " + std::to_string(total));
    int64_t low = 0;
    int64_t high = 0;
    if (!closeRange(low, high) || done < low || done > high || closeRequested_.exchange(true)) return;
    event("closing at " + std::to_string(done));
    // Bounded, so a launcher that never returns from run cannot hang here.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!runReturned_.load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  void setStepText(const std::wstring& text) override { event("setStepText " + utf8(text)); }
  void setDownloadRate(int bytesPerSecond) override {
    event("setDownloadRate " + std::to_string(bytesPerSecond));
  }
  void setStatus(const std::wstring& status) override {
    std::string text = utf8(status);
    event("setStatus " + text);
    const char* prefix = std::getenv("TESTUI_RUN_UNTIL_STATUS");
    if (prefix != nullptr && text.rfind(prefix, 0) == 0) closeRequested_.store(true);
  }
  void setGameReady(int ready) override { event("setGameReady " + std::to_string(ready)); }

 private:
  std::atomic<bool> started_{false};
  // Set by a report (engine threads) that ends run; read by run.
  std::atomic<bool> closeRequested_{false};
  // Set by run as it returns; read by a held report.
  std::atomic<bool> runReturned_{false};
};

}  // namespace

#ifndef TESTUI_WITHOUT_GETOBJ
extern "C" __attribute__((visibility("default"))) launcherUIInterface* getObj() {
#ifdef TESTUI_NULL_OBJECT
  event("getObj -> null");
  return nullptr;
#else
  event("getObj");
  threadsAtStart.store(threadCount());
  return new TestUI;
#endif
}
#endif

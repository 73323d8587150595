// The minimal third-party UI module of minimal_ui_module.cc, grown by the
// optional extension (launcher/ui_extension.h): built the same way, with
// include/ as its only project include folder and nothing of the project
// linked, so it shows that the public headers are enough to use the player
// controls too.
//
// It writes to the file named by MINIMAL_UI_EVENTS:
//   "getObjExtension size <n> version <v>"  when the launcher offers controls;
//   "start controls offered" or "start controls hidden" (no offer came first);
//   "setTimeLeft <s>" whenever the reported time left changes, "setPaused <p>";
//   "setStatus <status>" and, when the update ends, "limits <down> <up>" (the
//   launcher's getLimits, with controls) and "end complete" / "end failed <code>".
// With MINIMAL_UI_LIMITS=<down>:<up> it sets those limits from inside
// getObjExtension, before the launcher has built its engine.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "launcher/status.h"
#include "launcher/ui_extension.h"
#include "launcher/ui_module.h"

namespace {

std::string ascii(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

class MinimalExtensionUi : public launcherUIInterface {
 public:
  MinimalExtensionUi() {
    extension_.size = sizeof(LauncherUIExtension);
    extension_.version = kLauncherUIExtensionVersion;
    extension_.context = this;
    extension_.setTimeLeft = [](void* context, int64_t seconds) {
      static_cast<MinimalExtensionUi*>(context)->timeLeft(seconds);
    };
    extension_.setPaused = [](void* context, int paused) {
      static_cast<MinimalExtensionUi*>(context)->paused(paused);
    };
  }

  const LauncherUIExtension* extend(const LauncherControls* controls) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_ || controls == nullptr) return nullptr;
    write("getObjExtension size " + std::to_string(controls->size) + " version " +
          std::to_string(controls->version));
    if (!LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, setLimits) ||
        !LAUNCHER_UI_EXTENSION_HAS(LauncherControls, controls, getLimits))
      return nullptr;
    controls_ = controls;
    const char* limits = std::getenv("MINIMAL_UI_LIMITS");
    lock.unlock();
    if (limits != nullptr) {
      char* colon = nullptr;
      long long down = std::strtoll(limits, &colon, 10);
      long long up = colon != nullptr && *colon == ':' ? std::strtoll(colon + 1, nullptr, 10) : 0;
      // Not under mutex_: the launcher may report back at once.
      controls->setLimits(controls->context, down, up);
    }
    return &extension_;
  }

  bool isReady() override { return true; }
  void start(int, char**, LauncherCallbacks*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    write(controls_ != nullptr ? "start controls offered" : "start controls hidden");
  }
  int run() override {
    const LauncherControls* controls = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ended_.wait_for(lock, std::chrono::minutes(2), [this] { return result_ >= 0; })) return 1;
      controls = controls_;
    }
    int64_t down = 0, up = 0;
    bool known = controls != nullptr && controls->getLimits(controls->context, &down, &up) == 1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (known) write("limits " + std::to_string(down) + " " + std::to_string(up));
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
  void timeLeft(int64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seconds == lastTimeLeft_) return;
    lastTimeLeft_ = seconds;
    write("setTimeLeft " + std::to_string(seconds));
  }
  void paused(int paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    write("setPaused " + std::to_string(paused));
  }
  // Called with mutex_ held.
  void write(const std::string& line) {
    const char* path = std::getenv("MINIMAL_UI_EVENTS");
    if (path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }

  LauncherUIExtension extension_{};
  std::mutex mutex_;
  std::condition_variable ended_;
  // Guarded by mutex_.
  const LauncherControls* controls_ = nullptr;
  bool started_ = false;
  int64_t lastTimeLeft_ = -2;
  int result_ = -1;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) launcherUIInterface* getObj() {
  return new MinimalExtensionUi;
}

extern "C" __attribute__((visibility("default"))) const LauncherUIExtension* getObjExtension(
    launcherUIInterface* object, const LauncherControls* controls) {
  auto* ui = dynamic_cast<MinimalExtensionUi*>(object);
  return ui == nullptr ? nullptr : ui->extend(controls);
}

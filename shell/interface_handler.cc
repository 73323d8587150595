/*
 * Carries calls both ways between the launcher and its UI module. Outgoing calls pass through two
 * small helpers that hold the UI object alive while a lambda runs on it, or on a function of the
 * module's extension table. Incoming player controls arrive through a table of plain functions
 * whose context leads back to a PlayerControls object. That object is in one of three states, all
 * guarded by one mutex: requests are stored before attach, passed to the engine while attached,
 * and dropped after detach.
 */
#include "shell/interface_handler.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "engine/logic_thread.h"

// Each operation promotes the weak reference for exactly one call.
namespace {
// The type of skipped fixes the return type, so callers pass 0 or false to match their own result.
// The promoted pointer lives until call returns; if the other owners let go meanwhile, the UI
// object is destroyed on this thread.
template <typename Result, typename Call>
Result forward(const std::weak_ptr<launcherUIInterface>& weak, Result skipped, Call call) {
  if (std::shared_ptr<launcherUIInterface> ui = weak.lock()) return call(*ui);
  return skipped;
}
template <typename Call>
void forwardVoid(const std::weak_ptr<launcherUIInterface>& weak, Call call) {
  if (std::shared_ptr<launcherUIInterface> ui = weak.lock()) call(*ui);
}
}  // namespace

int InterfaceHandler::askUser(int question) {
  return forward(ui_, 0, [&](launcherUIInterface& ui) { return ui.askUser(question); });
}
void InterfaceHandler::setCurrentProgress(int64_t done, int64_t total) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setCurrentProgress(done, total); });
}
void InterfaceHandler::setTotalProgress(int64_t done, int64_t total) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setTotalProgress(done, total); });
}
void InterfaceHandler::setStepText(const std::wstring& text) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setStepText(text); });
}
void InterfaceHandler::setDownloadRate(int bytesPerSecond) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setDownloadRate(bytesPerSecond); });
}
void InterfaceHandler::setStatus(const std::wstring& status) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setStatus(status); });
}
void InterfaceHandler::setGameReady(int ready) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.setGameReady(ready); });
}
bool InterfaceHandler::isReady() {
  return forward(ui_, false, [](launcherUIInterface& ui) { return ui.isReady(); });
}
void InterfaceHandler::start(int argc, char** argv, LauncherCallbacks* callbacks) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.start(argc, argv, callbacks); });
}
int InterfaceHandler::run() {
  // The promotion lasts as long as run() does, so the UI object cannot be destroyed underneath it.
  return forward(ui_, 0, [](launcherUIInterface& ui) { return ui.run(); });
}
void InterfaceHandler::appendLog(const std::wstring& line) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.appendLog(line); });
}
void InterfaceHandler::appendLogA(const std::string& line) {
  forwardVoid(ui_, [&](launcherUIInterface& ui) { ui.appendLogA(line); });
}
int InterfaceHandler::shouldStop(int reason) {
  return forward(ui_, 0, [&](launcherUIInterface& ui) { return ui.shouldStop(reason); });
}

namespace {
// The extension's first version: what every table must hold to be used.
constexpr size_t kExtensionHeader = offsetof(LauncherUIExtension, context) + sizeof(void*);
}  // namespace

const LauncherUIExtension* usableExtension(const LauncherUIExtension* extension) {
  // The order matters: version is read only after size has shown that the table reaches through
  // context.
  if (extension == nullptr || extension->size < kExtensionHeader || extension->version == 0) return nullptr;
  return extension;
}

void InterfaceHandler::setTimeLeft(int64_t seconds) {
  const LauncherUIExtension* extension = extension_;
  if (!LAUNCHER_UI_EXTENSION_HAS(LauncherUIExtension, extension, setTimeLeft)) return;
  // The UI object goes unused in the lambda; it is promoted only to stay alive while the module's
  // function runs.
  forwardVoid(ui_, [&](launcherUIInterface&) { extension->setTimeLeft(extension->context, seconds); });
}

void InterfaceHandler::setPaused(bool paused) {
  const LauncherUIExtension* extension = extension_;
  if (!LAUNCHER_UI_EXTENSION_HAS(LauncherUIExtension, extension, setPaused)) return;
  forwardVoid(ui_, [&](launcherUIInterface&) { extension->setPaused(extension->context, paused ? 1 : 0); });
}

// --- PlayerControls -------------------------------------------------------

namespace {
PlayerControls& controlsOf(void* context) { return *static_cast<PlayerControls*>(context); }

// Out-of-range values are pulled to the nearest bound, not refused: -5 becomes 0, and anything
// above kMaxKiBs becomes kMaxKiBs.
PlayerSettings clampedLimits(int64_t downloadKiBs, int64_t uploadKiBs) {
  PlayerSettings settings;
  settings.downloadKiBs = std::clamp<int64_t>(downloadKiBs, 0, PlayerSettings::kMaxKiBs);
  settings.uploadKiBs = std::clamp<int64_t>(uploadKiBs, 0, PlayerSettings::kMaxKiBs);
  return settings;
}
}  // namespace

PlayerControls::PlayerControls(std::string settingsPath) : settingsPath_(std::move(settingsPath)) {
  table_.size = sizeof(LauncherControls);
  table_.version = kLauncherUIExtensionVersion;
  // The table's functions are captureless lambdas, so this pointer is their only way to the
  // object. It would dangle in a copy, hence the deleted copy operations.
  table_.context = this;
  table_.setPaused = [](void* context, int paused) { controlsOf(context).setPaused(paused != 0); };
  table_.setLimits = [](void* context, int64_t downloadKiBs, int64_t uploadKiBs) {
    controlsOf(context).setLimits(downloadKiBs, uploadKiBs);
  };
  table_.getLimits = [](void* context, int64_t* downloadKiBs, int64_t* uploadKiBs) {
    return controlsOf(context).getLimits(downloadKiBs, uploadKiBs) ? 1 : 0;
  };
}

void PlayerControls::attach(launcherLogicThread* engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null engine leaves the stored requests in place for a later attach; after detach no engine
  // is accepted.
  if (detached_ || engine == nullptr) return;
  engine_ = engine;
  // Applied under the mutex, so a newer request from a UI thread cannot slip in first and be
  // overwritten by the stored one.
  if (pendingLimits_) engine_->setPlayerSettings(*pendingLimits_);
  // This tests whether a request was stored, not its value: a stored false still reaches the
  // engine.
  if (pendingPause_) engine_->setPaused(*pendingPause_);
  pendingLimits_.reset();
  pendingPause_.reset();
}

void PlayerControls::detach() {
  // Taking the mutex waits for a call that is inside the engine.
  std::lock_guard<std::mutex> lock(mutex_);
  engine_ = nullptr;
  // engine_ is null both before attach and after detach; this flag tells them apart, so that late
  // requests are dropped instead of stored.
  detached_ = true;
}

// The engine is called under mutex_, so detach() cannot let it be destroyed
// mid-call; the engine reports the change to the sink, never back into here.
void PlayerControls::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (engine_ != nullptr) {
    engine_->setPaused(paused);
  } else if (!detached_) {
    // Only the latest request is kept: pause followed by resume leaves just false to apply.
    pendingPause_ = paused;
  }
}

void PlayerControls::setLimits(int64_t downloadKiBs, int64_t uploadKiBs) {
  // Clamped before the branch, so the engine and the stored copy both get values in range.
  PlayerSettings settings = clampedLimits(downloadKiBs, uploadKiBs);
  std::lock_guard<std::mutex> lock(mutex_);
  if (engine_ != nullptr) {
    engine_->setPlayerSettings(settings);
  } else if (!detached_) {
    pendingLimits_ = settings;
  }
}

bool PlayerControls::getLimits(int64_t* downloadKiBs, int64_t* uploadKiBs) {
  // Both pointers are checked before anything is written, so a false result leaves the caller's
  // values untouched.
  if (downloadKiBs == nullptr || uploadKiBs == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  PlayerSettings settings;
  if (engine_ != nullptr) {
    settings = engine_->playerSettings();
  } else if (detached_) {
    return false;
  } else if (pendingLimits_) {
    // The module reads back what it asked for, as clamped: after setting -5 it gets 0.
    settings = *pendingLimits_;
  } else {
    // What the engine will read when it is built.
    settings = loadPlayerSettings(settingsPath_, nullptr);
  }
  *downloadKiBs = settings.downloadKiBs;
  *uploadKiBs = settings.uploadKiBs;
  return true;
}

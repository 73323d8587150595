#include "engine/logic_thread.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/crc32.h"
#include "engine/disk_space.h"
#include "engine/engine_sink.h"
#include "engine/file_check.h"
#include "engine/patch_cycle.h"
#include "engine/release_trust.h"
#include "engine/sealed_digest.h"
#include "engine/self_update.h"
#include "engine/signed_download.h"
#include "engine/update_index.h"
#include "launcher/status.h"
#include "options/operator_settings.h"
#include "platform/crash_stack.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "torrent/torrent_thread.h"

namespace {

constexpr std::chrono::milliseconds kReadyPollInterval{100};

std::string playerSettingsPath() { return platform::narrow(workPath(L"launcher/player.cfg")); }

int64_t clampedKiBs(int64_t kibs) { return std::clamp<int64_t>(kibs, 0, PlayerSettings::kMaxKiBs); }

// Forwards everything to the engine's sink (skipping calls when there is
// none) and calls onEnd just before it forwards an end status. The UI may
// ask for the next file check the moment it sees that status, before the
// task or check that sent it has returned; clearing the busy state first
// means such a request is never refused. Thread-safe as far as the sink
// behind it and onEnd are.
class EndWatchingSink final : public EngineSink {
 public:
  EndWatchingSink(EngineSink* inner, std::function<void()> onEnd) : inner_(inner), onEnd_(std::move(onEnd)) {}

  void setStatus(const std::wstring& status) override {
    if (launcher::endsUpdate(status)) onEnd_();
    if (inner_ != nullptr) inner_->setStatus(status);
  }

  void appendLogA(const std::string& line) override {
    if (inner_ != nullptr) inner_->appendLogA(line);
  }
  void setCurrentProgress(int64_t done, int64_t total) override {
    if (inner_ != nullptr) inner_->setCurrentProgress(done, total);
  }
  void setDownloadRate(int bytesPerSecond) override {
    if (inner_ != nullptr) inner_->setDownloadRate(bytesPerSecond);
  }
  void appendLog(const std::wstring& line) override {
    if (inner_ != nullptr) inner_->appendLog(line);
  }
  void setTotalProgress(int64_t done, int64_t total) override {
    if (inner_ != nullptr) inner_->setTotalProgress(done, total);
  }
  void setStepText(const std::wstring& text) override {
    if (inner_ != nullptr) inner_->setStepText(text);
  }
  void setGameReady(int ready) override {
    if (inner_ != nullptr) inner_->setGameReady(ready);
  }
  void setTimeLeft(int64_t seconds) override {
    if (inner_ != nullptr) inner_->setTimeLeft(seconds);
  }
  void setPaused(bool paused) override {
    if (inner_ != nullptr) inner_->setPaused(paused);
  }
  bool isReady() override { return inner_ != nullptr && inner_->isReady(); }
  int shouldStop(int reason) override { return inner_ != nullptr ? inner_->shouldStop(reason) : 0; }
  int askUser(int question) override { return inner_ != nullptr ? inner_->askUser(question) : 0; }

 private:
  EngineSink* const inner_;
  const std::function<void()> onEnd_;
};

}  // namespace

launcherLogicThread::launcherLogicThread(torrentThread* torrentSide, EngineSink* sink)
    : torrent(torrentSide), handler(sink), fileCheck([](launcherLogicThread& engine, EngineSink& checkSink) {
        if (engine.handler != nullptr) runFileCheck(engine.fetch, checkSink, engine.trust);
      }) {
  // Nothing of an update can be written into a folder that refuses writes:
  // said once, plainly, instead of as a failure of every download.
  tasks.push_back([](EngineSink& taskHandler) {
    std::optional<std::string> refused = installationNotWritable();
    if (!refused) return true;
    taskHandler.appendLogA(*refused);
    taskHandler.setStatus(notWritableStatus());
    return false;
  });
  // With signed releases the manifest comes before anything it covers.
  tasks.push_back([this](EngineSink& taskHandler) {
    if (!trust.signedReleases) return true;
    ReleaseManifest manifest;
    int code = fetchTrustedManifest(taskFetch(taskHandler), trust, taskHandler, manifest, currentUtcSeconds(),
                                    &releaseManifestServer);
    if (code == 0) {
      releaseManifest = std::move(manifest);
      return true;
    }
    // At shutdown the fetch was cut short; nothing failed.
    if (isRunning()) taskHandler.setStatus(launcher::failureStatus(code));
    return false;
  });
  tasks.push_back([this](EngineSink& taskHandler) { return runSelfUpdate(taskFetch(taskHandler)); });
  tasks.push_back([this](EngineSink& taskHandler) {
    return handler != nullptr &&
           readUpdateIndex(taskFetch(taskHandler), taskHandler, updateEntries, latestVersion);
  });
  tasks.push_back([this](EngineSink&) { return runPatchCycleTask(); });
  startLogicThread();
}

launcherLogicThread::launcherLogicThread(torrentThread* torrentSide, EngineSink* sink, std::list<Task> queued,
                                         FileCheck fileCheckBody)
    : torrent(torrentSide), handler(sink), tasks(std::move(queued)), fileCheck(std::move(fileCheckBody)) {
  startLogicThread();
}

void launcherLogicThread::startLogicThread() {
  // Everything the tasks read is in place before the thread exists: a UI may
  // report ready at once, so the first task can run immediately.
  buildCrcTable();
  archive = std::make_unique<ArchiveLibrary>();
  // A key that does not load makes every sealed check fail later.
  loadPrivateKey();
  {
    std::lock_guard<std::mutex> lock(playerMutex);
    player = loadPlayerSettings(playerSettingsPath(), &playerDiagnostics);
    applyLimits();
  }
  fetch = fetchContextFromSettings(handler, running);
  fetch.budget = &budget;
  trust = trustFromSettings();
  taskSink = std::make_unique<EndWatchingSink>(handler, [this] { endUpdate(); });
  // Queued tasks hold file checks back from now on, not only once they
  // begin: a check accepted before the UI is ready would still be running
  // when they start writing the installation.
  updateRunning = !tasks.empty();
  logicThread = std::thread(&launcherLogicThread::logicMain, this);
}

bool launcherLogicThread::runPatchCycleTask() {
  if (handler == nullptr || torrent == nullptr) return false;
  PatchCycleContext context;
  context.handler = taskSink.get();
  context.torrent = torrent;
  context.archive = archive.get();
  context.running = &running;
  context.entries = &updateEntries;
  context.latestVersion = latestVersion;
  context.fetch = taskFetch(*taskSink);
  // The cycle holds entries of the manifest across its downloads.
  context.fetch.refreshManifest = nullptr;
  return runPatchCycle(context);
}

FetchContext launcherLogicThread::taskFetch(EngineSink& taskHandler) {
  FetchContext context = fetch;
  context.handler = &taskHandler;
  if (!releaseManifest) return context;
  context.manifest = &*releaseManifest;
  context.manifestServer = releaseManifestServer;
  context.refreshManifest = [this, &taskHandler](int& server) {
    if (releaseManifestRefreshed) return false;
    releaseManifestRefreshed = true;
    FetchContext plain = fetch;
    plain.handler = &taskHandler;
    if (!refreshTrustedManifest(plain, trust, taskHandler, *releaseManifest, releaseManifestServer))
      return false;
    server = releaseManifestServer;
    return true;
  };
  return context;
}

launcherLogicThread::~launcherLogicThread() {
  std::list<FileCheckThread> checks;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    running.store(0);
    checks = std::move(fileChecks);
  }
  stopRequested.notify_all();
  // After the flag: an extraction that returns now is not recorded.
  if (archive) archive->cancel();
  if (logicThread.joinable()) logicThread.join();
  for (FileCheckThread& check : checks) check.thread.join();
  updateEntries.clear();
  tasks.clear();
}

void launcherLogicThread::checkFiles() {
  const wchar_t* refusal = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!isRunning() || !fileCheck) return;
    if (checkInSlot != 0) {
      refusal = L"file check refused : a file check is already running";
    } else if (updateRunning) {
      refusal = L"file check refused : the update has not finished";
    } else {
      for (auto it = fileChecks.begin(); it != fileChecks.end();) {
        if (it->finished->load()) {
          it->thread.join();
          it = fileChecks.erase(it);
        } else {
          ++it;
        }
      }
      // At most the check that freed the slot with its end status is still
      // finishing (each later one waits for the one before it).
      std::shared_ptr<std::atomic<bool>> previous = fileChecks.empty() ? nullptr : fileChecks.back().finished;
      auto finished = std::make_shared<std::atomic<bool>>(false);
      const uint64_t id = ++lastCheckId;
      checkInSlot = id;
      try {
        std::thread thread([this, finished, previous, id] {
          installCrashStack();
          if (previous) previous->wait(false);
          // Destruction may have begun while the previous check finished.
          if (isRunning()) {
            EndWatchingSink checkSink(handler, [this, id] { endCheck(id); });
            fileCheck(*this, checkSink);
          }
          endCheck(id);
          finished->store(true);
          finished->notify_all();
        });
        fileChecks.push_back({std::move(thread), std::move(finished)});
      } catch (const std::system_error&) {
        // No thread: no check runs, so none may hold the slot.
        checkInSlot = 0;
        refusal = L"file check refused : no thread could be started for it";
      }
    }
  }
  // Logged outside the lock: the sink calls into the UI, which must never
  // wait on the engine's state.
  if (refusal != nullptr && handler != nullptr) handler->appendLog(refusal);
}

void launcherLogicThread::endUpdate() {
  std::lock_guard<std::mutex> lock(stateMutex);
  updateRunning = false;
}

void launcherLogicThread::endCheck(uint64_t id) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (checkInSlot == id) checkInSlot = 0;
}

void launcherLogicThread::logicMain() {
  installCrashStack();
  // The settings were read before any log existed, and a setting that was
  // not taken as written must not pass unnoticed: its lines go first, once,
  // whether or not the UI ever becomes ready.
  if (handler != nullptr) {
    for (const std::string& line : OperatorSettings::instance().diagnostics) handler->appendLogA(line);
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(playerMutex);
      lines = playerDiagnostics;
    }
    for (const std::string& line : lines) handler->appendLogA(line);
  }
  if (waitUntilReady()) runTasks();
  endUpdate();
}

bool launcherLogicThread::waitUntilReady() {
  std::unique_lock<std::mutex> lock(stateMutex);
  while (isRunning()) {
    lock.unlock();
    bool ready = handler != nullptr && handler->isReady();
    lock.lock();
    if (ready) return true;
    stopRequested.wait_for(lock, kReadyPollInterval, [this] { return !isRunning(); });
  }
  return false;
}

void launcherLogicThread::runTasks() {
  while (isRunning() && !tasks.empty()) {
    if (tasks.front()(*taskSink)) {
      tasks.pop_front();
    } else {
      tasks.clear();
    }
  }
}

void launcherLogicThread::applyLimits() {
  budget.setLimits(player.downloadKiBs * 1024, player.uploadKiBs * 1024);
  if (torrent != nullptr) {
    torrent->setRateLimits(static_cast<int>(budget.torrentDownloadShare()),
                           static_cast<int>(budget.uploadLimit()));
  }
}

void launcherLogicThread::setPlayerSettings(const PlayerSettings& settings) {
  PlayerSettings taken{clampedKiBs(settings.downloadKiBs), clampedKiBs(settings.uploadKiBs)};
  std::string error;
  bool saved = false;
  {
    std::lock_guard<std::mutex> lock(playerMutex);
    player = taken;
    applyLimits();
    saved = savePlayerSettings(playerSettingsPath(), taken, &error);
  }
  if (handler == nullptr) return;
  handler->appendLogA("limits : download " + std::to_string(taken.downloadKiBs) + " KiB/s, upload " +
                      std::to_string(taken.uploadKiBs) + " KiB/s (0: none)");
  if (!saved) handler->appendLogA("player.cfg not written : " + error);
}

PlayerSettings launcherLogicThread::playerSettings() const {
  std::lock_guard<std::mutex> lock(playerMutex);
  return player;
}

void launcherLogicThread::setPaused(bool paused) {
  {
    std::lock_guard<std::mutex> lock(pauseMutex);
    if (pausedNow.load() == paused) return;
    pausedNow = paused;
    budget.setPaused(paused);
    if (torrent != nullptr) torrent->setPaused(paused);
  }
  // Outside the lock: the sink calls into the UI, which may call back.
  if (handler != nullptr) {
    handler->appendLogA(paused ? "transfers paused" : "transfers resumed");
    handler->setPaused(paused);
  }
}

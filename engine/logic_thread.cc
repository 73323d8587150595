#include "engine/logic_thread.h"

#include <chrono>
#include <utility>

#include "engine/crc32.h"
#include "engine/engine_sink.h"
#include "engine/file_check.h"
#include "engine/patch_cycle.h"
#include "engine/sealed_digest.h"
#include "engine/self_update.h"
#include "engine/update_index.h"
#include "platform/crash_stack.h"

namespace {
constexpr std::chrono::milliseconds kReadyPollInterval{100};
}

launcherLogicThread::launcherLogicThread(torrentThread* torrentSide, EngineSink* sink)
    : torrent(torrentSide), handler(sink), fileCheck([](launcherLogicThread& engine) {
        if (engine.handler != nullptr) runFileCheck(engine.fetch, *engine.handler);
      }) {
  tasks.push_back([this] { return runSelfUpdate(fetch); });
  tasks.push_back([this] {
    return handler != nullptr && readUpdateIndex(fetch, *handler, updateEntries, latestVersion);
  });
  tasks.push_back([this] { return runPatchCycleTask(); });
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
  fetch = fetchContextFromSettings(handler, running);
  logicThread = std::thread(&launcherLogicThread::logicMain, this);
}

bool launcherLogicThread::runPatchCycleTask() {
  if (handler == nullptr || torrent == nullptr) return false;
  PatchCycleContext context;
  context.handler = handler;
  context.torrent = torrent;
  context.archive = archive.get();
  context.running = &running;
  context.entries = &updateEntries;
  context.latestVersion = latestVersion;
  context.fetch = fetch;
  return runPatchCycle(context);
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
  std::lock_guard<std::mutex> lock(stateMutex);
  if (!isRunning() || !fileCheck) return;
  for (auto it = fileChecks.begin(); it != fileChecks.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = fileChecks.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, finished] {
    installCrashStack();
    fileCheck(*this);
    finished->store(true);
  });
  fileChecks.push_back({std::move(thread), std::move(finished)});
}

void launcherLogicThread::logicMain() {
  installCrashStack();
  if (waitUntilReady()) runTasks();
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
    if (tasks.front()()) {
      tasks.pop_front();
    } else {
      tasks.clear();
    }
  }
}

#include "shell/logic_thread.h"

#include <chrono>
#include <utility>

#include "shell/interface_handler.h"

namespace {
constexpr std::chrono::milliseconds kReadyPollInterval{100};
}

launcherLogicThread::launcherLogicThread(torrentThread* torrentSide, InterfaceHandler* bridge)
    : torrent(torrentSide), handler(bridge) {
  // The update tasks join the queue here, in this order, as they are built:
  // the self-update, the update index, the patch cycle. The file check body
  // (runFileCheck) is set here too.
  startLogicThread();
}

launcherLogicThread::launcherLogicThread(torrentThread* torrentSide, InterfaceHandler* bridge,
                                         std::list<Task> queued, FileCheck fileCheckBody)
    : torrent(torrentSide), handler(bridge), tasks(std::move(queued)), fileCheck(std::move(fileCheckBody)) {
  startLogicThread();
}

void launcherLogicThread::startLogicThread() {
  // ---- Preparation the tasks rely on goes here, before the logic thread
  // starts: the CRC-32 table, the archive library (load, QvDllInitEx2) and
  // the private key for sealed text. A UI may report ready at once, so the
  // first task can run as soon as the thread exists. ----
  logicThread = std::thread(&launcherLogicThread::logicMain, this);
}

launcherLogicThread::~launcherLogicThread() {
  std::list<FileCheckThread> checks;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    running.store(0);
    checks = std::move(fileChecks);
  }
  stopRequested.notify_all();
  // ---- The archive library's Cancel goes here, so an extraction in
  // progress ends before the logic thread is joined. ----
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
    fileCheck(*this);
    finished->store(true);
  });
  fileChecks.push_back({std::move(thread), std::move(finished)});
}

void launcherLogicThread::logicMain() {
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

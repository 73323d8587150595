// launcherLogicThread: the engine. It owns the update work: a queue of
// tasks that its logic thread runs one after another once its sink (the UI,
// in the launcher) reports ready, the versions the update index offers, and
// the file checks the UI asks for through checkFiles. It reports through an
// EngineSink and knows nothing of the UI module.
//
// Built and destroyed by the entry on the main thread, after the torrent
// side and before it respectively. The logic thread runs the readiness poll
// and then the tasks; checkFiles is called from the UI's threads and starts
// one file-check thread per call. Destruction clears `running` (which ends
// the readiness poll at once and tells long waits inside tasks and file
// checks to give up), then joins the logic thread and every file-check
// thread, so nothing outlives the engine.
#ifndef LAUNCHER_ENGINE_LOGIC_THREAD_H
#define LAUNCHER_ENGINE_LOGIC_THREAD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <vector>

#include "engine/archive_library.h"
#include "engine/http_fetch.h"
#include "engine/update_index_entry.h"

class EngineSink;
class torrentThread;

// One queued update task: true lets the queue go on, false drops the rest.
using Task = std::function<bool()>;

class launcherLogicThread {
 public:
  // The body of a file check, run on its own thread with this engine.
  using FileCheck = std::function<void(launcherLogicThread&)>;

  // The engine of the launcher: queues the update tasks and starts the
  // logic thread. Neither pointer is owned; both must outlive the engine.
  launcherLogicThread(torrentThread* torrentSide, EngineSink* sink);
  // For tests: exactly these tasks, in this order, and this file check.
  launcherLogicThread(torrentThread* torrentSide, EngineSink* sink, std::list<Task> queued,
                      FileCheck fileCheckBody);
  ~launcherLogicThread();
  launcherLogicThread(const launcherLogicThread&) = delete;
  launcherLogicThread& operator=(const launcherLogicThread&) = delete;

  // Starts a file check on a new thread and returns at once. Nothing starts
  // once destruction has begun, or when there is no file-check body.
  void checkFiles();

  // False once destruction has begun; tasks and file checks poll it during
  // long waits.
  bool isRunning() const { return running.load() != 0; }

 private:
  struct FileCheckThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Prepares what the tasks rely on (CRC table, archive library, private
  // key, fetch settings), then starts the logic thread.
  void startLogicThread();
  bool runPatchCycleTask();
  void logicMain();
  // True once the UI reported ready; false when destruction began first.
  bool waitUntilReady();
  void runTasks();

  // 1 from construction until destruction begins. Written under stateMutex
  // (so the readiness poll's wait sees the change), read anywhere.
  std::atomic<int32_t> running{1};
  torrentThread* torrent;
  EngineSink* handler;
  // Filled before the logic thread starts; afterwards only the logic thread
  // touches it, so it needs no lock.
  std::list<Task> tasks;
  // Logic thread only (filled by the update index task, read by the patch
  // cycle).
  std::vector<UpdateIndexEntry> updateEntries;
  int32_t latestVersion = 0;  // logic thread only
  const FileCheck fileCheck;
  // The archive module, loaded and initialised before the logic thread
  // starts; its callback table lives as long as the engine.
  std::unique_ptr<ArchiveLibrary> archive;
  // Sink, running flag and the operator's fetch settings; set before the
  // logic thread starts, read-only afterwards (logic and file-check threads).
  FetchContext fetch;

  std::mutex stateMutex;
  std::condition_variable stopRequested;  // notified when running becomes 0
  std::list<FileCheckThread> fileChecks;  // guarded by stateMutex

  // Started last, when everything the tasks use is in place; joined in the
  // destructor.
  std::thread logicThread;
};

#endif  // LAUNCHER_ENGINE_LOGIC_THREAD_H

// launcherLogicThread: the engine. It owns the update work: a queue of
// tasks that its logic thread runs one after another once its sink (the UI,
// in the launcher) reports ready, the versions the update index offers, and
// the file checks the UI asks for through checkFiles. It reports through an
// EngineSink and knows nothing of the UI module. It also holds the player's
// controls: the limits of launcher/player.cfg (read when it is built, so
// they hold from the first fetch) and the pause, both applied to every
// transfer through its TransferBudget and the torrent side; a UI sets them
// from its own threads.
//
// Built and destroyed by the entry on the main thread, after the torrent
// side and before it respectively. The logic thread logs the lines of
// OperatorSettings::instance().diagnostics, runs the readiness poll and then
// the tasks; checkFiles is called from the UI's threads and starts
// one file-check thread per accepted call. Destruction clears `running`
// (which ends the readiness poll at once and tells long waits inside tasks
// and file checks to give up), then joins the logic thread and every
// file-check thread, so nothing outlives the engine.
//
// One file check at a time, and none beside the update: checkFiles refuses,
// with a log line, while a check holds the check slot or while the queued
// tasks have not finished (from construction until the queue is done or
// dropped), since both would write the same files. A UI calls checkFiles as
// soon as it sees an end status (launcher::endsUpdate), which a task or a
// check sends just before it returns; so the tasks and each check report
// through a sink of the engine's that frees the update or the slot before it
// forwards an end status. Returning frees them too (for runs that end
// without one, e.g. at shutdown). A check accepted this way waits for the
// previous check's thread to return before it begins, so the previous
// check's last calls (bars full, setGameReady(1)) never land inside the new
// one.
#ifndef LAUNCHER_ENGINE_LOGIC_THREAD_H
#define LAUNCHER_ENGINE_LOGIC_THREAD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <vector>

#include "engine/archive_library.h"
#include "engine/http_fetch.h"
#include "engine/release_manifest.h"
#include "engine/release_trust.h"
#include "engine/transfer_budget.h"
#include "engine/update_index_entry.h"
#include "options/player_settings.h"

class EngineSink;
class torrentThread;

// One queued update task: true lets the queue go on, false drops the rest.
// It reports through the sink it is given (the engine's sink over the one
// the engine was built with).
using Task = std::function<bool(EngineSink&)>;

class launcherLogicThread {
 public:
  // The body of a file check, run on its own thread with this engine and the
  // sink it reports through (the engine's sink over the one the engine was
  // built with).
  using FileCheck = std::function<void(launcherLogicThread&, EngineSink&)>;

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
  // once destruction has begun, or when there is no file-check body. While a
  // check runs or the update has not finished, nothing starts either and
  // the sink gets "file check refused : a file check is already running" or
  // "file check refused : the update has not finished"; should no thread
  // be available, "file check refused : no thread could be started for it".
  void checkFiles();

  // False once destruction has begun; tasks and file checks poll it during
  // long waits.
  bool isRunning() const { return running.load() != 0; }

  // Pauses every transfer (the torrent session, every HTTP fetch) within a
  // second, or resumes them where they were; the sink hears setPaused. Only
  // a change is acted on. The pause is not kept: a new start downloads.
  // Any thread.
  void setPaused(bool paused);
  bool paused() const { return pausedNow.load(); }

  // The player's limits: applied at once to every transfer, then written to
  // launcher/player.cfg (a failure to write is logged; the limits hold for
  // this run all the same). Values are clamped to 0 to
  // PlayerSettings::kMaxKiBs. Any thread.
  void setPlayerSettings(const PlayerSettings& settings);
  PlayerSettings playerSettings() const;

  // For tests and the patch cycle: the budget every transfer draws from.
  TransferBudget& transferBudget() { return budget; }

 private:
  struct FileCheckThread {
    std::thread thread;
    // Set (and notified) when the body has returned; the next check waits
    // for it.
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Prepares what the tasks rely on (CRC table, archive library, private
  // key, fetch settings), then starts the logic thread.
  void startLogicThread();
  bool runPatchCycleTask();
  // fetch, reporting to taskHandler, with the release manifest once one was
  // accepted, and the way to fetch it again once when a file it lists has
  // changed on every server (the patch cycle's context drops it). Logic
  // thread.
  FetchContext taskFetch(EngineSink& taskHandler);
  void logicMain();
  // True once the UI reported ready; false when destruction began first.
  bool waitUntilReady();
  void runTasks();
  // The update no longer holds file checks back: its end status was
  // forwarded, or the queue is done or dropped. Any thread.
  void endUpdate();
  // Check `id` no longer holds the slot: its end status was forwarded, or its
  // body returned. A later check that already took the slot keeps it. Any
  // thread.
  void endCheck(uint64_t id);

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
  // sign.public_keys and its tolerance; set before the logic thread starts,
  // read-only afterwards (logic and file-check threads).
  TrustSettings trust;
  // Signed mode: the manifest the update tasks accepted; logic thread only
  // (a file check fetches its own).
  std::optional<ReleaseManifest> releaseManifest;
  int releaseManifestServer = 0;          // whose copy it is: 0 the primary, 1 the secondary
  bool releaseManifestRefreshed = false;  // fetched again once already

  // What the tasks report through: handler, freeing the update at an end
  // status. Made before the logic thread starts; lives as long as the engine.
  std::unique_ptr<EngineSink> taskSink;

  std::mutex stateMutex;
  std::condition_variable stopRequested;  // notified when running becomes 0
  std::list<FileCheckThread> fileChecks;  // guarded by stateMutex
  // Guarded by stateMutex: true from construction while tasks are queued,
  // until the update ends (endUpdate).
  bool updateRunning = false;
  // Guarded by stateMutex: the id of the check holding the slot, 0 when none;
  // and the last id given out (ids only grow, so a late endCheck of an
  // earlier check cannot free a later check's slot).
  uint64_t checkInSlot = 0;
  uint64_t lastCheckId = 0;

  // Applies player to the budget and the torrent session; playerMutex held.
  void applyLimits();

  // Every transfer's limits and pause; lives as long as the engine.
  TransferBudget budget;
  std::atomic<bool> pausedNow{false};
  // The player's settings as last set, read from launcher/player.cfg before
  // the logic thread starts, with the lines of what was not taken as
  // written (logged by the logic thread once). Guarded by playerMutex, which
  // also keeps two writes of the file apart.
  mutable std::mutex playerMutex;
  PlayerSettings player;
  std::vector<std::string> playerDiagnostics;
  // Serialises setPaused, so the session and the budget hear the changes in
  // one order (the sink hears them after the lock is released).
  std::mutex pauseMutex;

  // Started last, when everything the tasks use is in place; joined in the
  // destructor.
  std::thread logicThread;
};

#endif  // LAUNCHER_ENGINE_LOGIC_THREAD_H

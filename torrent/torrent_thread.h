// torrentThread: the one BitTorrent session of the process and the torrent
// thread that reports the progress and rate of listed torrents to its sink,
// announces finished ones in the log, logs each torrent's errors (file
// errors, failing web seeds, failing trackers, peers that broke off with an
// error, peers banned for pieces that failed their hash check) once per
// torrent and cause and each failure to listen once, drops a web seed whose
// pieces fail their hash check again and again, and, when
// the operator prefers peers, holds a new torrent's web seeds back until its
// tracker has said whether other players have it, and sets a downloading
// torrent's web seeds aside while its peers can serve it.
// Torrents handed over with seedUntilShutdown go on seeding until the
// object is destroyed; their files are deleted after the session is gone.
//
// Built by the entry on the main thread before the engine, destroyed after
// it; the sink it is given must outlive it. addTorrent, removeTorrent,
// seedUntilShutdown, isSeedingFile and lastError are called by the patch
// cycle on the logic thread (errorCount by tests, setRateLimits by whoever
// applies the player's limits); the returned handle may be used from that thread (libtorrent
// handles are thread-safe).
// setRateLimits and setPaused may come from any thread (the engine's logic
// thread and the UI's, through the engine); a pause setPaused begins
// gracefully is made a session pause by the torrent thread (finishPause).
// All three take pauseMutex_ (which also holds the download limit a pause
// lifts and the resume puts back); it is taken before mutex_, never after
// it.
// The torrent lists and the errors seen are shared between those calls and
// the torrent thread under mutex_ (so are the web seeds addTorrent held
// back, until the torrent thread takes them over); the web-seed state is the
// torrent thread's alone.
#ifndef LAUNCHER_TORRENT_TORRENT_THREAD_H
#define LAUNCHER_TORRENT_TORRENT_THREAD_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "options/operator_settings.h"
#include "torrent/torrent_sink.h"

// A web seed is dropped from a torrent (remove_url_seed) once this many of
// the pieces it sent have failed their hash check.
inline constexpr int kCorruptPieceLimit = 3;

// The largest torrent file addTorrent decodes; a longer one is refused
// unread. A release's torrent file is a few hundred kilobytes.
inline constexpr uint64_t kMaxTorrentFileBytes = 32u << 20;

class torrentThread {
 public:
  // Starts the session and the torrent thread. settings supplies the DHT
  // routers, the DHT/LSD/UPnP/NAT-PMP switches, the listen interfaces and
  // the web-seed policy. sink is borrowed.
  torrentThread(TorrentSink& sink, const OperatorSettings& settings);
  // Stops the torrent thread, logs "seeded N bytes of <name>" for each
  // torrent seeding until shutdown, destroys the session (all its torrents
  // at once) and only then deletes those torrents' files.
  ~torrentThread();
  torrentThread(const torrentThread&) = delete;
  torrentThread& operator=(const torrentThread&) = delete;

  // Both paths are narrow strings in the launcher's narrow encoding. Returns
  // an empty handle when the torrent could not be added (the reason is
  // logged to the sink).
  // A non-empty webSeed replaces the web seeds the torrent file names. With
  // prefer_peers, a torrent that has trackers starts without its web seeds;
  // the torrent thread adds them (see docs/torrent.md).
  lt::torrent_handle addTorrent(const std::string& torrentFile, const std::string& savePath,
                                const std::string& webSeed = {});

  // Takes the torrent out of the session and off the reported list, and
  // waits until the session has let go of it: its torrent object is gone,
  // and with it the storage that had its files open, so the caller may then
  // delete or rewrite those files without the session writing to them
  // again. True once that is so, at once for an empty handle or a torrent
  // already removed, and logs "<name> removed from the session"; false when
  // `limit` passed first (logged as "<name> not removed from the session
  // within N ms"). Not from the torrent thread.
  bool removeTorrent(const lt::torrent_handle& torrent,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Keeps a finished torrent seeding until this object is destroyed; files
  // (narrow paths: its archive, its torrent file) are deleted then, after the
  // session has let go of them. Takes it off the reported list, and logs
  // "<name> seeding until the launcher closes". Not for an empty handle.
  void seedUntilShutdown(const lt::torrent_handle& torrent, std::vector<std::string> files);
  // Whether path (narrow) is one of the files of a torrent seeding until
  // shutdown, which nobody else may delete meanwhile.
  bool isSeedingFile(const std::string& path);

  // The last error line logged or repeated for this torrent (see the
  // formats in docs/torrent.md); empty when it has had none.
  std::string lastError(const lt::torrent_handle& torrent);
  // How many errors the torrent has reported, repeats included (each is
  // logged only the first time).
  int errorCount(const lt::torrent_handle& torrent);

  // The session's download and upload limits in bytes per second, 0 for
  // none. They hold for every peer and web seed, on the local network too.
  // Any thread; applied by the session within its next tick.
  void setRateLimits(int downloadBytesPerSecond, int uploadBytesPerSecond);
  // Pauses the whole session (every connection closes, none is made) or
  // resumes it; torrents added meanwhile wait for the resume. The torrents
  // keep what they have. The downloading torrents pause gracefully first:
  // they ask for nothing more, take in what they had asked for without the
  // download limit, and the session pauses once it has arrived, or
  // kPauseGrace after the call, closing what is still connected, whichever
  // comes first (the torrent thread sees to it). The resume puts the limit
  // back first. Any thread; never waits.
  void setPaused(bool paused);
  bool paused() const { return paused_.load(); }

  // For tests: the session itself (adding peers, reading the port).
  lt::session& session();

 private:
  // The torrent thread's body: reports every listed torrent, then handles
  // the session's alerts, until running_ is cleared; then handles the
  // alerts still pending.
  void transferLoop();
  // Pauses the session when the graceful pause setPaused began is done
  // with, or once its grace has passed, closing what is still connected
  // (torrent thread, destructor).
  void finishPause();
  // Pauses the session; pauseMutex_ held.
  void pauseSessionLocked();
  // Ends the drain, resumes the session (unless its pause was still to
  // come), then the torrents paused gracefully, and gives the web seeds
  // anew; returns what failed, for the log; pauseMutex_ held.
  std::string resumeLocked();
  // A pause's or a quit's drain: the blocks the torrents asked for before
  // it come in, instead of being fetched again after the resume or at the
  // next start. A gracefully paused torrent counts as one that only
  // uploads, and the library closes its connections to seeds as redundant
  // at once, with those blocks still on their way (75-290 KB at a 1 MiB/s
  // limit in the restart test); while draining, such connections stay, and
  // the download limit is lifted, so that what was asked (a second's worth
  // at the limit, see request_queue_time) comes within the pause's grace
  // rather than being cut off by it. Returns what failed, for the log;
  // pauseMutex_ held.
  std::string setDrainingLocked(bool draining);
  // The session's download limit now: none while draining; pauseMutex_ held.
  int sessionDownloadLimitLocked() const { return draining_ ? 0 : downloadLimit_; }
  // At shutdown (the destructor, after the torrent thread ended): lets the
  // downloading torrents among torrents take in what is already on its way
  // to them, for at most kDrainLimit.
  void drainDownloads(const std::vector<lt::torrent_handle>& torrents);
  void handleAlert(lt::alert* alert);
  // Once per torrent, when it downloads after its check of the files
  // already there: how much of it a partial archive left by an earlier run
  // held (torrent thread).
  void logRecheck(const lt::torrent_handle& torrent, const lt::torrent_status& status);
  // One finished torrent: rate 0, progress (1, 1), unlisted, logged.
  void announceFinished(const lt::torrent_handle& torrent, const std::string& name);
  // Logs line for the torrent unless the same cause was logged for it
  // before; either way it becomes the torrent's last error.
  void reportError(const lt::torrent_handle& torrent, const std::string& cause, const std::string& line);
  // The web-seed policy for one downloading torrent (torrent thread).
  void applyWebSeedPolicy(const lt::torrent_handle& torrent, std::chrono::steady_clock::time_point now);
  // Logs line once per torrent (torrent thread).
  void logOnce(const lt::torrent_handle& torrent, const std::string& line);
  // Moves the web seeds addTorrent held back (taken out of heldSeeds_ under
  // mutex_) into webSeeds_ (torrent thread).
  void takeOverHeldSeeds(std::map<lt::torrent_handle, std::set<std::string>> held);
  // A tracker's first answer to a torrent whose web seeds are held back
  // (torrent thread): peers < 0 for a failed announce.
  void trackerAnswered(const lt::torrent_handle& torrent, int peers);
  // Gives a torrent its web seeds back, logging why (torrent thread).
  void restoreWebSeeds(const lt::torrent_handle& torrent, const std::string& why);
  // A torrent's web seeds, those the policy set aside included (torrent
  // thread).
  std::set<std::string> webSeedsOf(const lt::torrent_handle& torrent);
  // The URL of the torrent's web seed at endpoint, one dropped for wrong
  // bytes included; empty for a peer (torrent thread).
  std::string webSeedFor(const lt::torrent_handle& torrent, const lt::tcp::endpoint& endpoint);
  // The library banned the source at `from` for a piece that failed its
  // hash check: a peer is logged, a web seed counted and dropped at
  // kCorruptPieceLimit (torrent thread).
  void corruptPiece(const lt::torrent_handle& torrent, const std::string& name,
                    const lt::tcp::endpoint& from);

  // What one torrent has reported so far.
  struct Errors {
    std::set<std::string> causes;  // logged once each
    std::string last;
    int count = 0;
  };

  // Where a torrent whose web seeds were held back at its start stands.
  enum class Start {
    kDone,          // the once-a-second policy applies
    kAwaitTracker,  // until the first tracker answer, or waitUntil
    kAwaitPeer,     // the tracker named peers: until one has pieces it lacks, or waitUntil
  };

  // One torrent's web seeds as the policy handles them.
  struct WebSeeds {
    std::set<std::string> aside;  // the web seeds taken out; empty while in use
    Start start = Start::kDone;
    std::chrono::steady_clock::time_point waitUntil;
    std::chrono::steady_clock::time_point answeredAt;
    std::chrono::steady_clock::time_point lastLook;
    std::chrono::steady_clock::time_point heldUntil;
    int slowLooks = 0;
    std::set<std::string> logged;
  };

  // One torrent's pieces that failed their hash check, and the web seeds
  // blamed for them.
  struct Corruption {
    int failedPieces = 0;
    std::map<std::string, int> bySeed;             // URL -> pieces blamed on it
    std::map<std::string, std::string> droppedAt;  // endpoint -> URL of a dropped web seed
  };

  // A torrent that seeds until shutdown, and the files that go with it.
  struct Seeding {
    lt::torrent_handle torrent;
    std::string name;
    std::vector<std::string> files;
  };

  TorrentSink& sink_;
  const bool preferPeers_;
  const int64_t peerRateFloor_;  // bytes a second
  const std::chrono::seconds peerWait_;
  // Destroyed by the destructor before the seeding torrents' files go.
  std::optional<lt::session> session_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<Seeding> seeding_;
  // The web seeds addTorrent held back, until the torrent thread takes them
  // over. Guarded by mutex_.
  std::map<lt::torrent_handle, std::set<std::string>> heldSeeds_;
  // The torrent thread's alone.
  std::map<lt::torrent_handle, WebSeeds> webSeeds_;
  std::map<lt::torrent_handle, Corruption> corruption_;
  std::set<std::string> listenFailures_;    // logged once each
  std::set<lt::torrent_handle> rechecked_;  // logRecheck has seen them
  // Torrents reported to the UI: appended by addTorrent (logic thread),
  // pruned by removeTorrent (logic thread) and transferLoop (torrent
  // thread). Guarded by mutex_.
  std::vector<lt::torrent_handle> torrents_;
  // Written by the torrent thread, read by the logic thread. Kept after a
  // torrent is removed, so its late alerts are still told apart from new
  // causes; one entry per torrent the process ever had. Guarded by mutex_.
  std::map<lt::torrent_handle, Errors> errors_;
  std::thread thread_;
  // Written by the constructor (before the thread starts) and the destructor.
  std::atomic<bool> running_{false};
  // Whether setPaused last paused the session; any thread.
  std::atomic<bool> paused_{false};
  // The player's pause: the torrents setPaused paused gracefully (resumed,
  // after the session, at the resume), when, and whether the session pause
  // that follows is still to come. Guarded by pauseMutex_, which also
  // orders setPaused against finishPause.
  std::mutex pauseMutex_;
  std::vector<lt::torrent_handle> pausedTorrents_;
  std::chrono::steady_clock::time_point pauseAsked_;
  bool pausePending_ = false;
  // The download limit setRateLimits was last given, and whether a drain
  // has lifted it. Guarded by pauseMutex_.
  int downloadLimit_ = 0;
  bool draining_ = false;
};

#endif  // LAUNCHER_TORRENT_TORRENT_THREAD_H

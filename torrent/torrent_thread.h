// torrentThread: the one BitTorrent session of the process and the torrent
// thread that reports the progress and rate of listed torrents to its sink,
// announces finished ones in the log, and logs each torrent's errors (file
// errors, failing web seeds, failing trackers, peers that broke off with an
// error) once per torrent and cause.
//
// Built by the entry on the main thread before the engine, destroyed after
// it; the sink it is given must outlive it. addTorrent, removeTorrent and
// lastError are called by the patch cycle on the logic thread (errorCount by
// tests); the returned handle may be used from that thread (libtorrent
// handles are thread-safe).
// setRateLimits and setPaused may come from any thread (the engine's logic
// thread and the UI's, through the engine).
// The torrent list and the errors seen are shared between those calls and
// the torrent thread under mutex_.
#ifndef LAUNCHER_TORRENT_TORRENT_THREAD_H
#define LAUNCHER_TORRENT_TORRENT_THREAD_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "options/operator_settings.h"
#include "torrent/torrent_sink.h"

// The largest torrent file addTorrent decodes; a longer one is refused
// unread. A release's torrent file is a few hundred kilobytes.
inline constexpr uint64_t kMaxTorrentFileBytes = 32u << 20;

class torrentThread {
 public:
  // Starts the session and the torrent thread. settings supplies the DHT
  // routers and the DHT/LSD/UPnP/NAT-PMP switches. sink is borrowed.
  torrentThread(TorrentSink& sink, const OperatorSettings& settings);
  ~torrentThread();
  torrentThread(const torrentThread&) = delete;
  torrentThread& operator=(const torrentThread&) = delete;

  // Both paths are narrow strings in the launcher's narrow encoding. Returns
  // an empty handle when the torrent could not be added (the reason is
  // logged to the sink).
  lt::torrent_handle addTorrent(const std::string& torrentFile, const std::string& savePath);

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
  // keep what they have. Any thread.
  void setPaused(bool paused);
  bool paused() const { return paused_.load(); }

  // For tests: the session itself (adding peers, reading the port).
  lt::session& session();

 private:
  // The torrent thread's body: reports every listed torrent, then handles
  // the session's alerts, until running_ is cleared; then handles the
  // alerts still pending.
  void transferLoop();
  void handleAlert(lt::alert* alert);
  // One finished torrent: rate 0, progress (1, 1), unlisted, logged.
  void announceFinished(const lt::torrent_handle& torrent, const std::string& name);
  // Logs line for the torrent unless the same cause was logged for it
  // before; either way it becomes the torrent's last error.
  void reportError(const lt::torrent_handle& torrent, const std::string& cause, const std::string& line);

  // What one torrent has reported so far.
  struct Errors {
    std::set<std::string> causes;  // logged once each
    std::string last;
    int count = 0;
  };

  TorrentSink& sink_;
  lt::session session_;
  std::mutex mutex_;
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
};

#endif  // LAUNCHER_TORRENT_TORRENT_THREAD_H

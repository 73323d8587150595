// torrentThread: the one BitTorrent session of the process and the torrent
// thread that reports the progress and rate of listed torrents to its sink
// and announces finished ones in the log.
//
// Built by the entry on the main thread before the engine, destroyed after
// it; the sink it is given must outlive it. addTorrent is called by the patch cycle on the logic thread; the
// returned handle may be used from that thread (libtorrent handles are
// thread-safe). The torrent list is shared between addTorrent and the
// torrent thread under mutex_.
#ifndef LAUNCHER_TORRENT_TORRENT_THREAD_H
#define LAUNCHER_TORRENT_TORRENT_THREAD_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "options/operator_settings.h"
#include "torrent/torrent_sink.h"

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

  // For tests: the session itself (adding peers, reading the port).
  lt::session& session();

 private:
  // The torrent thread's body: reports every listed torrent, then handles
  // the session's finished alerts, until running_ is cleared.
  void transferLoop();
  // One finished torrent: rate 0, progress (1, 1), unlisted, logged.
  void announceFinished(const lt::torrent_handle& torrent, const std::string& name);

  TorrentSink& sink_;
  lt::session session_;
  std::mutex mutex_;
  // Torrents reported to the UI: appended by addTorrent (logic thread),
  // read and pruned by transferLoop (torrent thread). Guarded by mutex_.
  std::vector<lt::torrent_handle> torrents_;
  std::thread thread_;
  // Written by the constructor (before the thread starts) and the destructor.
  std::atomic<bool> running_{false};
};

#endif  // LAUNCHER_TORRENT_TORRENT_THREAD_H

// TorrentSink: where the torrent side reports what it sees: the progress and
// rate of the torrent being downloaded and log lines (why a torrent could
// not be added, which one finished). The torrent side knows nothing of who
// listens; the launcher hands it the engine's sink, tests a recorder.
//
// Called from the torrent thread and from the thread that adds a torrent
// (the logic thread); an implementation must be safe to call from both at
// once and must not block for long.
#ifndef LAUNCHER_TORRENT_TORRENT_SINK_H
#define LAUNCHER_TORRENT_TORRENT_SINK_H

#include <cstdint>
#include <string>

class TorrentSink {
 public:
  virtual ~TorrentSink() = default;
  // A line in the launcher's narrow encoding.
  virtual void appendLogA(const std::string& line) = 0;
  // Bytes of the current download done and wanted.
  virtual void setCurrentProgress(int64_t done, int64_t total) = 0;
  virtual void setDownloadRate(int bytesPerSecond) = 0;
};

#endif  // LAUNCHER_TORRENT_TORRENT_SINK_H

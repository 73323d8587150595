// TorrentProgress: whether a downloading torrent got anywhere since the
// patch cycle last looked, for the cycle's stall limit
// (torrent.stall_seconds). Payload bytes alone are no measure: a web seed or
// peer that sends wrong bytes for every piece keeps them coming for ever,
// and one that sends the same blocks again, or never the last block of a
// piece, does too. Progress is
//   - a piece more that passed its hash check, or
//   - a block more written to the archive than ever before (the library's
//     accurate count of done bytes above its highest so far), but only while
//     no piece has failed its hash check since the last one that passed:
//     after a failure, received blocks may be more of the same garbage, and
//     only a verified piece says otherwise.
// The block rule keeps an honest download whose pieces take longer than the
// stall limit (large pieces under a low download limit) going; the bytes of
// a failed piece are taken out of the done count, so refetching them never
// counts twice.
//
// Owned by the patch cycle's wait for one torrent, on the logic thread; not
// thread-safe. Fed with plain numbers, so tests drive it without a session.
#ifndef LAUNCHER_ENGINE_TORRENT_PROGRESS_H
#define LAUNCHER_ENGINE_TORRENT_PROGRESS_H

#include <cstdint>

class TorrentProgress {
 public:
  // One look at the torrent: its verified pieces (torrent_status::num_pieces),
  // its done bytes counting finished blocks of unfinished pieces
  // (total_done with accurate counters) and the bytes that failed their hash
  // check so far (total_failed_bytes).
  struct Sample {
    int64_t verifiedPieces = 0;
    int64_t doneBytes = 0;
    int64_t failedBytes = 0;
  };

  // True when sample shows progress over the samples before it; the first
  // sample is measured against nothing received.
  bool advanced(const Sample& sample);

  // Whether a piece has failed its hash check since the last one passed.
  bool suspect() const { return suspect_; }

 private:
  Sample last_;
  int64_t mostDone_ = 0;
  bool suspect_ = false;
};

#endif  // LAUNCHER_ENGINE_TORRENT_PROGRESS_H

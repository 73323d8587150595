#include "engine/torrent_progress.h"

#include <algorithm>

bool TorrentProgress::advanced(const Sample& sample) {
  const bool verified = sample.verifiedPieces > last_.verifiedPieces;
  const bool failed = sample.failedBytes > last_.failedBytes;
  // A failure and a pass in one look: which came last is unknown, so the
  // pass counts now and the failure holds for what comes next.
  if (verified) suspect_ = false;
  if (failed) suspect_ = true;
  const bool moreBlocks = sample.doneBytes > mostDone_;
  mostDone_ = std::max(mostDone_, sample.doneBytes);
  last_ = sample;
  return verified || (moreBlocks && !suspect_);
}

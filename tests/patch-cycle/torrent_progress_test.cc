// What the patch cycle's stall limit counts as progress of a torrent: a
// sequence of looks at it (verified pieces, done bytes, failed bytes) and
// whether each one advanced.
#include "engine/torrent_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kBlock = 16 * 1024;
constexpr int64_t kPiece = 4 * kBlock;

struct Look {
  TorrentProgress::Sample sample;
  bool advanced;
};

struct Case {
  const char* name;
  std::vector<Look> looks;
};

const Case kCases[] = {
    {"nothing arrives", {{{0, 0, 0}, false}, {{0, 0, 0}, false}}},
    {"blocks of a piece, then the piece passes",
     {{{0, kBlock, 0}, true},
      {{0, 2 * kBlock, 0}, true},
      {{0, 2 * kBlock, 0}, false},
      {{1, kPiece, 0}, true}}},
    // Every piece fails: its blocks are taken out of the done bytes, and
    // the next piece's blocks bring them back to where they were, or past
    // it (more pieces at once); none of it counts after the first failure.
    {"every piece fails its hash check",
     {{{0, 3 * kBlock, 0}, true},
      {{0, 0, kPiece}, false},
      {{0, 3 * kBlock, kPiece}, false},
      {{0, 6 * kBlock, kPiece}, false},
      {{0, 0, 2 * kPiece}, false},
      {{0, 7 * kBlock, 2 * kPiece}, false}}},
    // A pass after a failure: blocks count again from then on, but only
    // those above the most ever done.
    {"a piece passes after failures",
     {{{0, 2 * kBlock, 0}, true},
      {{0, 0, kPiece}, false},
      {{0, kBlock, kPiece}, false},
      {{1, kPiece, kPiece}, true},
      {{1, kPiece + kBlock, kPiece}, true}}},
    // Within one look a failure and a pass: the pass counts, the failure
    // holds for the blocks after it.
    {"a pass and a failure in one look",
     {{{0, kBlock, 0}, true}, {{1, kPiece, kPiece}, true}, {{1, kPiece + kBlock, kPiece}, false}}},
    // A source that sends blocks again, or never the last block of a piece:
    // the done bytes stay, nothing counts however many bytes arrive.
    {"the same blocks again",
     {{{0, 3 * kBlock, 0}, true}, {{0, 3 * kBlock, 0}, false}, {{0, 3 * kBlock, 0}, false}}},
    // What an earlier run left, found by the check, is done already.
    {"a partial archive from an earlier run",
     {{{5, 5 * kPiece, 0}, true}, {{5, 5 * kPiece, 0}, false}, {{5, 5 * kPiece + kBlock, 0}, true}}},
};

TEST(TorrentProgress, OnlyNewBlocksAndVerifiedPiecesCount) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TorrentProgress progress;
    for (size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_EQ(progress.advanced(c.looks[i].sample), c.looks[i].advanced) << "look " << i;
    }
  }
}

}  // namespace

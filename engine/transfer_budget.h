// TransferBudget: the player's download and upload limits and the pause,
// shared by everything the engine transfers. HTTP fetches draw every body
// chunk from one token bucket (their write callbacks wait in take(), which
// holds libcurl off the socket, so TCP slows the server down); the torrent
// session gets its share (torrentDownloadShare, which the patch cycle asks
// at every poll and hands to torrentThread::setRateLimits when it changed),
// and what it receives is charged to the same bucket, so HTTP and torrent
// together stay within the one limit. While paused, take() and
// waitWhilePaused() hold every HTTP fetch until the resume, and report how
// long they held it, so that a fetch's stall and minimum-rate watch does
// not count the pause (nor the waits its own limit imposes).
//
// Owned by the engine (launcherLogicThread), which outlives every fetch;
// the setters come from any thread (the UI's, through the engine), take()
// and charge() from the logic and file-check threads. All state is guarded
// by mutex_.
#ifndef LAUNCHER_ENGINE_TRANSFER_BUDGET_H
#define LAUNCHER_ENGINE_TRANSFER_BUDGET_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TransferBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes per second; 0 for no limit. A lower limit holds from the next
  // chunk on: what the old one left owed is cut to one second's worth.
  void setLimits(int64_t downloadBytesPerSecond, int64_t uploadBytesPerSecond);
  int64_t downloadLimit() const;
  int64_t uploadLimit() const;

  void setPaused(bool paused);
  bool paused() const;

  // An HTTP fetch received `bytes` of body: waits while paused, then until
  // the bucket has paid for them, or until running (when given) clears.
  // Returns how long it waited.
  Clock::duration take(int64_t bytes, const std::atomic<int>* running);
  // Waits while paused, or until running clears; returns how long.
  Clock::duration waitWhilePaused(const std::atomic<int>* running);

  // An HTTP body began, and the kernel will take in up to `bytes` of it
  // ahead of the reads that pay for them (its receive buffer): they are
  // paid for now, so that what the server sends holds the limit from the
  // first second. refundAhead gives them back when the transfer ends: the
  // buffer is empty then, and each of those bytes was paid by its read.
  void chargeAhead(int64_t bytes);
  void refundAhead(int64_t bytes);

  // The torrent session received `bytes` (payload and overhead alike): the
  // bucket pays for them without waiting, so concurrent HTTP waits instead.
  void charge(int64_t bytes);

  // An HTTP transfer begins or ends (HttpFetch, around each request).
  void httpStarted();
  void httpEnded();

  // The session's download limit now: the whole limit, or half of it while
  // an HTTP transfer is open and took bytes within the last second (HTTP
  // then has the other half), never below kTorrentFloor (a limit of 0 would
  // mean none to the session); 0 when there is no limit. The share is whole
  // again as soon as the last transfer ends: the torrent that follows the
  // update's look-ups starts at the full limit.
  int64_t torrentDownloadShare();

  // The receive buffer a socket gets under a download limit (0: the
  // system's own, which grows to many megabytes): a quarter of a second at
  // the limit, at least 16 KiB, at most 4 MiB. A large buffer lets the
  // kernel take in data at the link's full speed, whatever the launcher then
  // reads, so the limit would not hold on the link for the first megabytes.
  static int64_t receiveBufferFor(int64_t bytesPerSecond);

  // The least the torrent is left while HTTP takes the rest: enough to keep
  // its connections alive.
  static constexpr int64_t kTorrentFloor = 1024;

 private:
  // Adds what the time since lastRefill_ earned; mutex_ held.
  void refill(Clock::time_point now);
  // Moves the HTTP count on to the second that now falls in; mutex_ held.
  void rollHttpSecond(Clock::time_point now);

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a limit or the pause changed
  int64_t downloadLimit_ = 0;        // guarded by mutex_
  int64_t uploadLimit_ = 0;          // guarded by mutex_
  bool paused_ = false;              // guarded by mutex_
  // The bucket, in bytes: positive is what may still come at once (at most
  // a tenth of a second's worth), negative what was received ahead of the
  // limit. Guarded by mutex_.
  double tokens_ = 0;
  Clock::time_point lastRefill_ = Clock::now();  // guarded by mutex_
  // HTTP body bytes of the current second and of the one before. Guarded by
  // mutex_.
  Clock::time_point httpSecondStart_ = Clock::now();
  int64_t httpThisSecond_ = 0;
  int64_t httpLastSecond_ = 0;
  int httpOpen_ = 0;  // transfers between httpStarted and httpEnded; guarded by mutex_
};

#endif  // LAUNCHER_ENGINE_TRANSFER_BUDGET_H

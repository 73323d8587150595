#include "engine/transfer_budget.h"

#include <algorithm>

namespace {

// How often a wait looks at the running flag, and so how soon a shutdown
// ends it.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// The burst the bucket allows after an idle spell: a tenth of a second's
// worth, small beside any window a limit is judged over.
constexpr double kBurstSeconds = 0.1;

bool stopping(const std::atomic<int>* running) { return running != nullptr && running->load() == 0; }

}  // namespace

void TransferBudget::setLimits(int64_t downloadBytesPerSecond, int64_t uploadBytesPerSecond) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    refill(now);
    downloadLimit_ = std::max<int64_t>(0, downloadBytesPerSecond);
    uploadLimit_ = std::max<int64_t>(0, uploadBytesPerSecond);
    if (downloadLimit_ == 0) {
      tokens_ = 0;
    } else {
      tokens_ = std::clamp(tokens_, -static_cast<double>(downloadLimit_),
                           static_cast<double>(downloadLimit_) * kBurstSeconds);
    }
  }
  changed_.notify_all();
}

int64_t TransferBudget::downloadLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloadLimit_;
}

int64_t TransferBudget::uploadLimit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploadLimit_;
}

void TransferBudget::setPaused(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused;
    // The pause earns nothing: what arrives after it is paid at the limit.
    refill(Clock::now());
    if (!paused) tokens_ = std::min(tokens_, 0.0);
  }
  changed_.notify_all();
}

bool TransferBudget::paused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paused_;
}

void TransferBudget::refill(Clock::time_point now) {
  if (downloadLimit_ > 0 && !paused_) {
    double seconds = std::chrono::duration<double>(now - lastRefill_).count();
    double burst = static_cast<double>(downloadLimit_) * kBurstSeconds;
    tokens_ = std::min(burst, tokens_ + seconds * static_cast<double>(downloadLimit_));
  }
  lastRefill_ = now;
}

void TransferBudget::rollHttpSecond(Clock::time_point now) {
  auto elapsed = now - httpSecondStart_;
  if (elapsed < std::chrono::seconds(1)) return;
  httpLastSecond_ = elapsed < std::chrono::seconds(2) ? httpThisSecond_ : 0;
  httpThisSecond_ = 0;
  httpSecondStart_ = now;
}

TransferBudget::Clock::duration TransferBudget::take(int64_t bytes, const std::atomic<int>* running) {
  const Clock::time_point began = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (paused_ && !stopping(running)) changed_.wait_for(lock, kWaitSlice);
  Clock::time_point now = Clock::now();
  refill(now);
  rollHttpSecond(now);
  httpThisSecond_ += bytes;
  if (downloadLimit_ > 0) tokens_ -= static_cast<double>(bytes);
  // Waits until the bucket is out of debt; a pause meanwhile holds the
  // wait (refill earns nothing while paused), a limit lifted ends it.
  while (downloadLimit_ > 0 && (tokens_ < 0 || paused_) && !stopping(running)) {
    auto owed = std::chrono::duration<double>(-tokens_ / static_cast<double>(downloadLimit_));
    auto wait =
        paused_ ? Clock::duration(kWaitSlice)
                : std::min<Clock::duration>(kWaitSlice, std::chrono::duration_cast<Clock::duration>(owed) +
                                                            std::chrono::microseconds(100));
    changed_.wait_for(lock, wait);
    refill(Clock::now());
  }
  while (paused_ && !stopping(running)) changed_.wait_for(lock, kWaitSlice);
  return Clock::now() - began;
}

TransferBudget::Clock::duration TransferBudget::waitWhilePaused(const std::atomic<int>* running) {
  const Clock::time_point began = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (paused_ && !stopping(running)) changed_.wait_for(lock, kWaitSlice);
  return Clock::now() - began;
}

void TransferBudget::charge(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  refill(Clock::now());
  if (downloadLimit_ > 0)
    tokens_ = std::max(tokens_ - static_cast<double>(bytes), -static_cast<double>(downloadLimit_));
}

void TransferBudget::chargeAhead(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  refill(Clock::now());
  if (downloadLimit_ > 0 && bytes > 0) tokens_ -= static_cast<double>(bytes);
}

void TransferBudget::refundAhead(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  refill(Clock::now());
  // Every byte of the answer was paid for by its read as well: the whole
  // advance comes back, or the next transfers would run that much below the
  // limit. A limit lowered meanwhile cut the debt to a second's worth, so
  // no more than that is given.
  if (downloadLimit_ > 0 && bytes > 0)
    tokens_ = std::min(tokens_ + static_cast<double>(bytes), static_cast<double>(downloadLimit_));
}

void TransferBudget::httpStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++httpOpen_;
}

void TransferBudget::httpEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (httpOpen_ > 0) --httpOpen_;
}

int64_t TransferBudget::torrentDownloadShare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (downloadLimit_ == 0) return 0;
  rollHttpSecond(Clock::now());
  // While HTTP is at work the two halve the limit: a share of "the limit
  // less what HTTP took" would leave HTTP no room to grow into, since the
  // torrent's bytes are charged to the same bucket.
  bool httpActive = httpOpen_ > 0 && (httpLastSecond_ > 0 || httpThisSecond_ > 0);
  return std::max(kTorrentFloor, httpActive ? downloadLimit_ / 2 : downloadLimit_);
}

int64_t TransferBudget::receiveBufferFor(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return 0;
  return std::clamp<int64_t>(bytesPerSecond / 4, 16 * 1024, 4 * 1024 * 1024);
}

/*
 * Turns running byte totals into smoothed rates, and those into the seconds an update still needs.
 * Download and unpack samples each feed their own rate through observe, estimate divides the bytes
 * left by these rates, and report thins the result out for display. A pause drops only the open
 * intervals: the rates learned so far survive it.
 */
#include "engine/time_left.h"

#include <cmath>

namespace {

// Samples closer than this are merged into the next: a rate over a few
// milliseconds says more about buffers than about the link.
constexpr auto kMinInterval = std::chrono::milliseconds(250);

}  // namespace

void TimeLeftEstimator::observe(Rate& rate, Clock::time_point now, int64_t count) {
  // The first sample, also after a pause, only sets the baseline, so bytes that arrived during the
  // pause count towards no rate.
  if (!rate.last) {
    rate.last = now;
    rate.lastCount = count;
    return;
  }
  auto interval = now - *rate.last;
  // The baseline stays put here, so samples 100 ms apart are measured at every third one, over 300
  // ms.
  if (interval < kMinInterval) return;
  double seconds = std::chrono::duration<double>(interval).count();
  // A total that falls counts as no growth and becomes the new baseline.
  int64_t grown = count > rate.lastCount ? count - rate.lastCount : 0;
  double instant = static_cast<double>(grown) / seconds;
  if (!rate.seeded) {
    rate.bytesPerSecond = instant;
    rate.seeded = true;
  } else {
    // Weighting by elapsed time makes uneven sampling harmless: 1 s moves the average about 10%
    // towards the new rate, 10 s about 63%.
    double weight = 1.0 - std::exp(-seconds / std::chrono::duration<double>(kSmoothing).count());
    rate.bytesPerSecond += weight * (instant - rate.bytesPerSecond);
  }
  rate.measured += interval;
  rate.counted += grown;
  rate.last = now;
  rate.lastCount = count;
}

void TimeLeftEstimator::observeDownload(Clock::time_point now, int64_t received) {
  if (paused_) {
    download_.lastCount = received;
    return;
  }
  observe(download_, now, received);
}

void TimeLeftEstimator::observeUnpack(Clock::time_point now, int64_t unpacked) {
  if (paused_) {
    unpack_.lastCount = unpacked;
    return;
  }
  observe(unpack_, now, unpacked);
}

void TimeLeftEstimator::setPaused(Clock::time_point now, bool paused) {
  (void)now;
  // Repeating the current state must not drop the open interval.
  if (paused == paused_) return;
  paused_ = paused;
  // The interval that spans the pause is not a rate of anything; the next
  // sample starts afresh from its own count.
  download_.last.reset();
  unpack_.last.reset();
}

int64_t TimeLeftEstimator::estimate(int64_t downloadLeft, int64_t unpackLeft) const {
  if (paused_) return -1;
  double seconds = 0;
  if (downloadLeft > 0) {
    if (download_.measured < kMinDownloadTime || download_.counted < kMinDownloadBytes ||
        download_.bytesPerSecond <= 0)
      return -1;
    seconds += static_cast<double>(downloadLeft) / download_.bytesPerSecond;
  }
  if (unpackLeft > 0) {
    // Unlike the download, an unmeasured unpack never blocks the figure: 100 MiB left counts as 5
    // s.
    bool measured = unpack_.measured >= kMinDownloadTime && unpack_.bytesPerSecond > 0;
    seconds +=
        static_cast<double>(unpackLeft) / (measured ? unpack_.bytesPerSecond : kAssumedUnpackBytesPerSecond);
  }
  if (downloadLeft <= 0 && unpackLeft <= 0) return 0;
  // Rounding up keeps 0 for when nothing is left.
  return static_cast<int64_t>(std::ceil(seconds));
}

std::optional<int64_t> TimeLeftEstimator::report(Clock::time_point now, int64_t downloadLeft,
                                                 int64_t unpackLeft) {
  if (lastReport_ && now - *lastReport_ < std::chrono::seconds(1)) return std::nullopt;
  int64_t value = estimate(downloadLeft, unpackLeft);
  // An unchanged value leaves lastReport_ alone, so the next change need not wait another second.
  if (lastValue_ && *lastValue_ == value) return std::nullopt;
  lastReport_ = now;
  lastValue_ = value;
  return value;
}

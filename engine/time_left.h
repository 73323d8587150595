// TimeLeftEstimator: how long the whole update still needs, from the bytes
// still to download and to unpack and the rates seen so far. Rates are
// smoothed (an exponential moving average with a time constant of about
// ten seconds), so the figure does not jump with every burst; nothing is
// said (-1) until a few seconds and a few hundred kilobytes of download
// have been seen, while paused, nor while there is nothing left to judge
// by. The time of a pause is left out of the rates: the first sample after
// a resume starts a new interval.
//
// Owned by the patch cycle, on the logic thread (the archive module's
// progress callback runs on it too); not thread-safe. The clock is given to
// every call, so tests drive it without sleeping.
#ifndef LAUNCHER_ENGINE_TIME_LEFT_H
#define LAUNCHER_ENGINE_TIME_LEFT_H

#include <chrono>
#include <cstdint>
#include <optional>

class TimeLeftEstimator {
 public:
  using Clock = std::chrono::steady_clock;

  // Before any unpacking was measured, unpacking is counted at this pace, a
  // slow disk's.
  static constexpr double kAssumedUnpackBytesPerSecond = 20.0 * 1024 * 1024;
  // The least download seen before a figure is given.
  static constexpr std::chrono::seconds kMinDownloadTime{3};
  static constexpr int64_t kMinDownloadBytes = 256 * 1024;
  // The smoothing's time constant.
  static constexpr std::chrono::seconds kSmoothing{10};

  // Cumulative bytes received so far (any source; only its growth counts).
  void observeDownload(Clock::time_point now, int64_t received);
  // Cumulative bytes unpacked so far.
  void observeUnpack(Clock::time_point now, int64_t unpacked);
  // While paused estimate() gives -1 and the rates stand still.
  void setPaused(Clock::time_point now, bool paused);

  // Seconds for downloadLeft bytes and then unpackLeft bytes; -1 when not
  // estimable.
  int64_t estimate(int64_t downloadLeft, int64_t unpackLeft) const;

  // The figure to report now, or nothing: at most once a second, and only
  // a value that differs from the last one reported.
  std::optional<int64_t> report(Clock::time_point now, int64_t downloadLeft, int64_t unpackLeft);

 private:
  struct Rate {
    std::optional<Clock::time_point> last;  // the previous sample, none after a pause
    int64_t lastCount = 0;
    double bytesPerSecond = 0;
    Clock::duration measured{};  // unpaused time with samples
    int64_t counted = 0;         // bytes seen growing
    bool seeded = false;
  };
  static void observe(Rate& rate, Clock::time_point now, int64_t count);

  Rate download_;
  Rate unpack_;
  bool paused_ = false;
  std::optional<Clock::time_point> lastReport_;
  std::optional<int64_t> lastValue_;
};

#endif  // LAUNCHER_ENGINE_TIME_LEFT_H

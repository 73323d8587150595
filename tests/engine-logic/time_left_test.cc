// The time-left estimator on a made-up clock: when it speaks, what it says
// for steady and changing rates, the pause, and how often it reports.
#include "engine/time_left.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Clock = TimeLeftEstimator::Clock;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

// Feeds `rate` bytes per second for `seconds`, one sample each half second.
void feed(TimeLeftEstimator& estimator, Clock::time_point& now, int64_t& received, int64_t rate,
          int seconds) {
  for (int i = 0; i < 2 * seconds; ++i) {
    now += 500ms;
    received += rate / 2;
    estimator.observeDownload(now, received);
  }
}

TEST(TimeLeft, SilentUntilEnoughHasBeenSeen) {
  struct Case {
    const char* name;
    int64_t rate;
    int seconds;
    int64_t expected;  // for 10 MiB left to download, nothing to unpack
  };
  const Case cases[] = {
      {"nothing yet", 0, 0, -1},
      {"two seconds are too few", 1 * kMiB, 2, -1},
      {"too few bytes however long", 50 * 1024, 4, -1},
      {"four seconds at 1 MiB/s", 1 * kMiB, 4, 10},
      {"four seconds at 2 MiB/s", 2 * kMiB, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeLeftEstimator estimator;
    Clock::time_point now{};
    int64_t received = 0;
    estimator.observeDownload(now, received);
    feed(estimator, now, received, c.rate, c.seconds);
    EXPECT_EQ(estimator.estimate(10 * kMiB, 0), c.expected);
  }
}

TEST(TimeLeft, CountsUnpackingAtTheAssumedPaceUntilMeasured) {
  TimeLeftEstimator estimator;
  Clock::time_point now{};
  int64_t received = 0;
  estimator.observeDownload(now, received);
  feed(estimator, now, received, 1 * kMiB, 5);
  // 10 s of download, then 40 MiB at the assumed 20 MiB/s.
  EXPECT_EQ(estimator.estimate(10 * kMiB, 40 * kMiB), 12);
  // Unpacking measured at 10 MiB/s replaces the assumption.
  int64_t unpacked = 0;
  estimator.observeUnpack(now, unpacked);
  for (int i = 0; i < 8; ++i) {
    now += 500ms;
    unpacked += 5 * kMiB;
    estimator.observeUnpack(now, unpacked);
  }
  EXPECT_EQ(estimator.estimate(10 * kMiB, 40 * kMiB), 14);
  EXPECT_EQ(estimator.estimate(0, 0), 0);
}

// A rate that halves moves the figure over about ten seconds rather than at
// once; one burst barely moves it.
TEST(TimeLeft, SmoothsChangesOfRate) {
  TimeLeftEstimator estimator;
  Clock::time_point now{};
  int64_t received = 0;
  estimator.observeDownload(now, received);
  feed(estimator, now, received, 2 * kMiB, 20);
  EXPECT_EQ(estimator.estimate(20 * kMiB, 0), 10);
  // One second at ten times the rate.
  feed(estimator, now, received, 20 * kMiB, 1);
  int64_t afterBurst = estimator.estimate(20 * kMiB, 0);
  EXPECT_GE(afterBurst, 4);
  EXPECT_LT(afterBurst, 10);
  feed(estimator, now, received, 2 * kMiB, 30);
  EXPECT_EQ(estimator.estimate(20 * kMiB, 0), 10);
  // The rate halves: after 2 s the figure has moved less than half way,
  // after 30 s it has arrived.
  feed(estimator, now, received, 1 * kMiB, 2);
  int64_t early = estimator.estimate(20 * kMiB, 0);
  EXPECT_GT(early, 10);
  EXPECT_LT(early, 15);
  feed(estimator, now, received, 1 * kMiB, 30);
  int64_t late = estimator.estimate(20 * kMiB, 0);
  EXPECT_GE(late, 19);
  EXPECT_LE(late, 21);
}

// Paused: -1. The pause's time is not a rate of zero: after the resume the
// figure is what it was.
TEST(TimeLeft, APauseSaysNothingAndLeavesTheRate) {
  TimeLeftEstimator estimator;
  Clock::time_point now{};
  int64_t received = 0;
  estimator.observeDownload(now, received);
  feed(estimator, now, received, 1 * kMiB, 10);
  EXPECT_EQ(estimator.estimate(30 * kMiB, 0), 30);
  estimator.setPaused(now, true);
  for (int i = 0; i < 60; ++i) {
    now += 1s;
    estimator.observeDownload(now, received);
  }
  EXPECT_EQ(estimator.estimate(30 * kMiB, 0), -1);
  estimator.setPaused(now, false);
  EXPECT_EQ(estimator.estimate(30 * kMiB, 0), 30);
  feed(estimator, now, received, 1 * kMiB, 2);
  EXPECT_EQ(estimator.estimate(30 * kMiB, 0), 30);
}

TEST(TimeLeft, ReportsAtMostOnceASecondAndOnlyChanges) {
  TimeLeftEstimator estimator;
  Clock::time_point now{};
  int64_t received = 0;
  estimator.observeDownload(now, received);
  std::vector<int64_t> reported;
  int64_t left = 60 * kMiB;
  for (int i = 0; i < 40; ++i) {  // 10 s, a sample every 250 ms
    now += 250ms;
    received += kMiB / 4;
    left -= kMiB / 4;
    estimator.observeDownload(now, received);
    if (auto value = estimator.report(now, left, 0)) reported.push_back(*value);
  }
  // The first report says "not yet"; then, once a second at most, the
  // figure as it falls.
  ASSERT_GE(reported.size(), 3u);
  EXPECT_LE(reported.size(), 10u);
  EXPECT_EQ(reported.front(), -1);
  EXPECT_EQ(reported.back(), 50);
  for (size_t i = 1; i < reported.size(); ++i) EXPECT_NE(reported[i], reported[i - 1]);
}

}  // namespace

// HTTP fetches under the player's budget: a limit holds on the link from
// the first second, a pause stops every byte without the stall or
// minimum-rate watch failing the download, and the resume goes on where it
// was. Counted by a relay with small buffers in front of a loopback file
// server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/limits/counting_relay.h"
#include "engine/http_fetch.h"
#include "engine/transfer_budget.h"
#include "platform/text_encoding.h"
#include "support/file_contents.h"
#include "support/temp_install.h"
#include "tools/fileserver/web_seed_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;

struct Case {
  const char* name;
  bool resuming;  // downloadFileResuming, else downloadFile
  bool pause;     // a pause of 4.5 s in the middle
};

TEST(HttpBudget, LimitAndPauseHoldAndTheDownloadCompletes) {
  const Case cases[] = {
      {"plain, limited", false, false},
      {"resuming, limited", true, false},
      {"resuming, limited and paused", true, true},
      {"plain, limited and paused", false, true},
  };
  constexpr int64_t kLimit = 1 * kMiB;
  constexpr int64_t kSize = 4 * kMiB;
  TempInstall install;
  const std::string body = noise(kSize, 3);
  install.write("served/file.bin", body);
  WebSeedServer files(install.path("served"));
  CountingRelay relay(files.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(install.path("file.bin"));
    TransferBudget budget;
    budget.setLimits(kLimit, 0);
    std::atomic<int> running{1};
    FetchContext context;
    context.running = &running;
    context.budget = &budget;
    // Either would end a transfer that counted the pause: no byte for 1 s,
    // or less than 256 KiB in 2 s.
    context.stallSeconds = 1;
    context.minRateBytes = 128 * 1024;
    context.rateWindowSeconds = 2;
    const std::wstring url = platform::widen(relay.base() + "/file.bin");
    const std::wstring target = platform::widen(install.path("file.bin").string());
    const int64_t sentBefore = relay.bytesSent();
    const auto began = Clock::now();
    bool done = false;
    std::thread fetch([&] {
      done = c.resuming ? downloadFileResuming(context, url, target) : downloadFile(context, url, target);
    });
    Clock::duration paused{};
    if (!c.pause) {
      // From the first second on the link: the bytes the kernel takes in
      // ahead of the reads (its receive buffer, half a second's worth here)
      // are paid for when the body begins, so the server's count stays
      // within the limit, the bucket's tenth of a second and the relay's
      // own buffers. A slow machine only sends less.
      std::this_thread::sleep_until(began + 1500ms);
      const int64_t sent = relay.bytesSent() - sentBefore;
      const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
      EXPECT_LE(sent, static_cast<int64_t>(elapsed * kLimit) + kLimit / 10 + 64 * 1024)
          << "after " << elapsed << " s";
    }
    if (c.pause) {
      auto deadline = Clock::now() + 60s;
      while (relay.bytesSent() - sentBefore < kSize / 4 && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      budget.setPaused(true);
      auto pausedAt = Clock::now();
      std::this_thread::sleep_for(1500ms);
      const int64_t before = relay.bytesSent();
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(relay.bytesSent(), before) << "bytes flowed while paused";
      budget.setPaused(false);
      paused = Clock::now() - pausedAt;
    }
    fetch.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began - paused).count();
    std::printf("[ http ] %s: %lld bytes in %.2f s unpaused\n", c.name,
                static_cast<long long>(relay.bytesSent() - sentBefore), seconds);
    ASSERT_TRUE(done);
    EXPECT_EQ(slurp(install.path("file.bin")), body);
    // 4 MiB at 1 MiB/s, less the bucket's tenth of a second and the relay's
    // buffers: never much less than 4 s.
    EXPECT_GE(seconds, 3.5);
  }
}

// The torrent session's share of the download limit: half while an HTTP
// transfer is open and drawing bytes, whole again the moment the last one
// ends, and no share at all (no limit) without a limit.
TEST(HttpBudget, TorrentShareIsHalfOnlyWhileHttpIsOpenAndDrawing) {
  TransferBudget budget;
  EXPECT_EQ(budget.torrentDownloadShare(), 0);
  budget.setLimits(4 * kMiB, 0);
  EXPECT_EQ(budget.torrentDownloadShare(), 4 * kMiB);

  budget.httpStarted();
  // Open but nothing received yet (a slow server): the torrent keeps all.
  EXPECT_EQ(budget.torrentDownloadShare(), 4 * kMiB);
  budget.take(1024, nullptr);
  EXPECT_EQ(budget.torrentDownloadShare(), 2 * kMiB);
  budget.httpStarted();
  budget.httpEnded();
  EXPECT_EQ(budget.torrentDownloadShare(), 2 * kMiB);
  budget.httpEnded();
  // Bytes within the last second, but no transfer open any more.
  EXPECT_EQ(budget.torrentDownloadShare(), 4 * kMiB);

  budget.setLimits(0, 0);
  budget.httpStarted();
  budget.take(1024, nullptr);
  EXPECT_EQ(budget.torrentDownloadShare(), 0);
  budget.httpEnded();
}

}  // namespace

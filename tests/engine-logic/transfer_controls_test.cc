// The player's controls on the real engine: the launcher's engine object
// with its real tasks and a real torrent session, updating a temporary
// installation from a loopback update server (web seeds and HTTP), with
// limits and the pause set from the test thread as a UI would set them. What
// the limits let through is counted at the server, and the bounds are on
// the least time a number of bytes takes, never on the most. Each test runs
// in its own process (the operator's settings load once).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "bench/limits/counting_relay.h"
#include "engine/engine_sink.h"
#include "engine/http_fetch.h"
#include "engine/logic_thread.h"
#include "engine/version_record.h"
#include "launcher/status.h"
#include "options/operator_settings.h"
#include "options/player_settings.h"
#include "patch_server.h"
#include "platform/text_encoding.h"
#include "release.h"
#include "shell/interface_handler.h"
#include "support/file_contents.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "torrent/torrent_thread.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1 << 20;

// Forwards to the shell's sink over a recording UI, as the launcher's sink
// is, and keeps what the engine reports of the controls.
class ControlsSink final : public EngineSink {
 public:
  explicit ControlsSink(EngineSink& inner) : inner_(inner) {}

  void setTimeLeft(int64_t seconds) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timeLeft_.push_back(seconds);
    }
    inner_.setTimeLeft(seconds);
  }
  void setPaused(bool paused) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_.push_back(paused);
    }
    inner_.setPaused(paused);
  }
  std::vector<int64_t> timeLeft() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeLeft_;
  }
  std::vector<bool> paused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
  }

  void appendLogA(const std::string& line) override { inner_.appendLogA(line); }
  void setCurrentProgress(int64_t done, int64_t total) override { inner_.setCurrentProgress(done, total); }
  void setDownloadRate(int bytesPerSecond) override { inner_.setDownloadRate(bytesPerSecond); }
  void appendLog(const std::wstring& line) override { inner_.appendLog(line); }
  void setStatus(const std::wstring& status) override { inner_.setStatus(status); }
  void setTotalProgress(int64_t done, int64_t total) override { inner_.setTotalProgress(done, total); }
  void setStepText(const std::wstring& text) override { inner_.setStepText(text); }
  void setGameReady(int ready) override { inner_.setGameReady(ready); }
  bool isReady() override { return inner_.isReady(); }
  int shouldStop(int reason) override { return inner_.shouldStop(reason); }
  int askUser(int question) override { return inner_.askUser(question); }

 private:
  EngineSink& inner_;
  mutable std::mutex mutex_;
  std::vector<int64_t> timeLeft_;  // guarded by mutex_
  std::vector<bool> paused_;       // guarded by mutex_
};

// The launcher's two halves, built and destroyed in the entry's order.
// The number right after `key` in the first log line that holds it; -1
// when no line does.
int64_t numberAfter(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& line : lines) {
    size_t at = line.find(key);
    if (at != std::string::npos) return std::atoll(line.c_str() + at + key.size());
  }
  return -1;
}

struct Launcher {
  explicit Launcher(EngineSink& sink)
      : torrents(sink, OperatorSettings::instance()), engine(&torrents, &sink) {}
  torrentThread torrents;
  launcherLogicThread engine;
};

class TransferControls : public ::testing::Test {
 protected:
  // The engine loads the archive module by its name, as the launcher does
  // beside its program; loaded once by path first, the name finds it.
  static void SetUpTestSuite() {
    ASSERT_NE(::dlopen(QVMAIN_PATH, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
  }

  // The installation's settings; written before the first engine, which
  // loads the operator's settings once for the process.
  void prepare(int64_t downloadKiBs, const std::string& torrentExtra = "") {
    writeConfig(install_, torrentExtra);
    if (downloadKiBs > 0) {
      std::string error;
      ASSERT_TRUE(
          savePlayerSettings(install_.path("launcher/player.cfg").string(), {downloadKiBs, 0}, &error))
          << error;
    }
  }

  // Every address of the installation, web seeds included, names the relay.
  void writeConfig(const TempInstall& install, const std::string& torrentExtra = "") const {
    install.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"" + relay_.base() +
                                             "\"/><second value=\"" + relay_.base() + "\"/></info>");
    // torrentExtra lands in the [torrent] section the loopback text opens.
    install.write("launcher/operator.cfg",
                  TempInstall::loopbackOperatorConfig(
                      torrentExtra + "[seal]\nprivate_key = " + server_.privateKeyHex() + "\n"));
    install.write("data/internal.txt", "[DOWNLOADPATH]\nDOWNLOAD=" + relay_.base() + "/pds\n");
  }

  // One version whose archive holds `size` incompressible bytes; its size.
  int64_t publish(size_t size) {
    server_.publish(1, {{"data/big.bin", noise(size, 11)}, {"readme.txt", "version 1"}});
    return static_cast<int64_t>(fs::file_size(archivePath()));
  }
  fs::path archivePath() const { return server_.root() / "pds" / publish::archiveNameFor(1, "zip"); }
  int64_t pieceLength() const {
    lt::torrent_info info(fs::path(archivePath().string() + ".torrent").string());
    return info.piece_length();
  }

  // Waits until the download of the archive has passed `part` of it.
  bool waitForProgress(double part) const {
    return ui_->waitFor(
        [&](const UiEvent& e) {
          return e.op == "setCurrentProgress" && e.b > 0 && e.a < e.b &&
                 static_cast<double>(e.a) >= part * static_cast<double>(e.b);
        },
        60s);
  }

  bool logContains(const std::string& part) const {
    for (const std::string& line : ui_->narrowLogLines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // Samples the server's byte count every 100 ms until stopped.
  class Sampler {
   public:
    explicit Sampler(const CountingRelay& server) : server_(server), thread_([this] { run(); }) {}
    ~Sampler() {
      stop_ = true;
      thread_.join();
    }
    // Bytes sent in [from, to] (seconds after the sampler started), from
    // the samples nearest inside.
    int64_t bytesBetween(double from, double to) const {
      std::lock_guard<std::mutex> lock(mutex_);
      std::optional<int64_t> first, last;
      for (const auto& [at, bytes] : samples_) {
        if (at >= from && !first) first = bytes;
        if (at <= to) last = bytes;
      }
      return first && last ? *last - *first : -1;
    }

   private:
    void run() {
      auto start = Clock::now();
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          samples_.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(),
                                server_.bytesSent());
        }
        std::this_thread::sleep_for(100ms);
      }
    }

   public:
    // Bytes of each whole second so far, for the log of a run.
    std::string perSecond() const {
      std::string text;
      for (int second = 0;; ++second) {
        int64_t bytes = bytesBetween(second, second + 1);
        if (bytes < 0 || !covers(second + 1)) break;
        text += std::to_string(bytes / 1024) + " ";
      }
      return text + "KiB";
    }

   private:
    bool covers(double at) const {
      std::lock_guard<std::mutex> lock(mutex_);
      return !samples_.empty() && samples_.back().first >= at;
    }
    const CountingRelay& server_;
    mutable std::mutex mutex_;
    std::vector<std::pair<double, int64_t>> samples_;  // guarded by mutex_
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  // What the engine logged and reported, when a test failed.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const UiEvent& e : ui_->events()) {
      if (e.op == "appendLogA") std::printf("  log: %s\n", e.narrowText.c_str());
      if (e.op == "appendLog" || e.op == "setStatus")
        std::printf("  %s: %s\n", e.op.c_str(), platform::narrow(e.text).c_str());
    }
  }

  TempInstall install_;
  PatchServer server_;
  CountingRelay relay_{std::stoi(server_.base().substr(server_.base().rfind(':') + 1))};
  std::shared_ptr<RecordingUI> ui_ = std::make_shared<RecordingUI>();
  InterfaceHandler handler_{ui_};
  ControlsSink sink_{handler_};
};

// A torrent download and an HTTP download at once share the one limit: the
// bytes the server sends while both run take at least as long as the limit
// allows for them together (each limited alone would take half as long).
TEST_F(TransferControls, OneLimitHoldsAcrossTorrentAndHttp) {
  constexpr int64_t kLimitKiBs = 1024;
  constexpr int64_t kLimit = kLimitKiBs * 1024;
  prepare(kLimitKiBs);
  const int64_t archive = publish(5 * kMiB);
  const std::string extra = noise(3 * kMiB, 5);
  {
    std::ofstream out(server_.root() / "extra.bin", std::ios::binary);
    out << extra;
  }
  Sampler sampler(relay_);
  Launcher launcher(sink_);
  ASSERT_EQ(launcher.engine.playerSettings(), (PlayerSettings{kLimitKiBs, 0}));
  ASSERT_EQ(launcher.engine.transferBudget().downloadLimit(), kLimit);
  ASSERT_TRUE(waitForProgress(0.05)) << "the torrent download never began";
  const int64_t sentBefore = relay_.bytesSent();
  const auto began = Clock::now();
  // Another fetch of the engine's, drawing from the same budget.
  std::atomic<int> running{1};
  FetchContext fetch;
  fetch.running = &running;
  fetch.budget = &launcher.engine.transferBudget();
  const std::wstring target = platform::widen(install_.path("extra.bin").string());
  bool fetched = false;
  std::thread http(
      [&] { fetched = downloadFile(fetch, platform::widen(relay_.base() + "/extra.bin"), target); });
  http.join();
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(ui_->waitForStatus(launcher::status::kUpdateComplete, 120s));
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const int64_t sent = relay_.bytesSent() - sentBefore;
  std::printf("[ limits ] %lld bytes in %.2f s with both at work (%.0f B/s, limit %lld B/s, archive %lld)\n",
              static_cast<long long>(sent), seconds, static_cast<double>(sent) / seconds,
              static_cast<long long>(kLimit), static_cast<long long>(archive));
  std::printf("[ limits ] per second: %s\n", sampler.perSecond().c_str());
  EXPECT_EQ(slurp(install_.path("extra.bin")), extra);
  EXPECT_EQ(readVersionRecord(), 1);
  // The HTTP file alone is 3 MiB; what the buffers on the way held before
  // the limit bit is allowed for with one more MiB.
  ASSERT_GE(sent, 3 * kMiB);
  EXPECT_GE(seconds, static_cast<double>(sent - kMiB) / (1.1 * static_cast<double>(kLimit)));
}

// A limit set while the torrent downloads holds from then on, and is
// written to launcher/player.cfg.
TEST_F(TransferControls, ALimitChangedWhileDownloadingTakesEffect) {
  prepare(4096);
  publish(24 * kMiB);
  Sampler sampler(relay_);
  const auto start = Clock::now();
  Launcher launcher(sink_);
  ASSERT_TRUE(waitForProgress(0.1));
  launcher.engine.setPlayerSettings({256, 32});
  const double changedAt = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(launcher.engine.playerSettings(), (PlayerSettings{256, 32}));
  std::vector<std::string> lines;
  EXPECT_EQ(loadPlayerSettings(install_.path("launcher/player.cfg").string(), &lines),
            (PlayerSettings{256, 32}));
  // After two seconds for the buffers to drain, six seconds at the new
  // limit: 1.5 MiB, where the old one would have let 24 through.
  std::this_thread::sleep_for(8s);
  const int64_t window = sampler.bytesBetween(changedAt + 2, changedAt + 8);
  std::printf("[ limits ] %lld bytes in the 6 s after the change to 256 KiB/s\n",
              static_cast<long long>(window));
  ASSERT_GE(window, 0);
  EXPECT_LE(window, static_cast<int64_t>(1.2 * 6 * 256 * 1024) + kMiB / 2);
  // No limit: the rest comes as fast as it can.
  launcher.engine.setPlayerSettings({0, 0});
  EXPECT_TRUE(ui_->waitForStatus(launcher::status::kUpdateComplete, 120s));
  EXPECT_EQ(readVersionRecord(), 1);
}

// While paused, no byte leaves the server (after a second for the pause to
// reach every connection), the sink hears it, the time left is not
// guessed, and the stall limit (5 s here) does not count the pause (7.5 s):
// the torrent is not given up for HTTP. The resume completes the update.
TEST_F(TransferControls, PauseStopsEveryByteAndTheResumeCompletes) {
  prepare(1024, "stall_seconds = 5\n");
  const int64_t archive = publish(8 * kMiB);
  Sampler sampler(relay_);
  Launcher launcher(sink_);
  ASSERT_TRUE(waitForProgress(0.15));
  launcher.engine.setPaused(true);
  EXPECT_TRUE(launcher.engine.paused());
  std::this_thread::sleep_for(1500ms);
  const int64_t pausedAt = relay_.bytesSent();
  std::this_thread::sleep_for(6s);
  const int64_t stillPaused = relay_.bytesSent();
  std::printf("[ pause ] %lld bytes sent during 6 s of pause (archive %lld)\n",
              static_cast<long long>(stillPaused - pausedAt), static_cast<long long>(archive));
  EXPECT_EQ(stillPaused, pausedAt);
  std::vector<int64_t> timeLeft = sink_.timeLeft();
  ASSERT_FALSE(timeLeft.empty());
  EXPECT_EQ(timeLeft.back(), -1);
  launcher.engine.setPaused(false);
  ASSERT_TRUE(ui_->waitForStatus(launcher::status::kUpdateComplete, 120s));
  std::printf("[ pause ] per second: %s\n", sampler.perSecond().c_str());
  EXPECT_EQ(sink_.paused(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(logContains("torrent stall")) << "the pause was taken for a stall";
  EXPECT_TRUE(logContains("transfers paused"));
  EXPECT_TRUE(logContains("transfers resumed"));
  EXPECT_EQ(readVersionRecord(), 1);
  EXPECT_EQ(slurp(install_.path("data/big.bin")), noise(8 * kMiB, 11));
  // Figures were given before the end, and the end says nothing is left.
  timeLeft = sink_.timeLeft();
  EXPECT_TRUE(std::any_of(timeLeft.begin(), timeLeft.end(), [](int64_t s) { return s > 0; }));
  EXPECT_EQ(timeLeft.back(), 0);
}

// Quitting while paused (and while downloading) keeps the partial archive;
// the next start, which is not paused, rechecks it and fetches again only
// what was in flight at the quit (the piece being received and the socket
// buffers' worth), counted at the server against an uninterrupted update.
TEST_F(TransferControls, QuitWhilePausedOrDownloadingRefetchesAtMostOnePiece) {
  prepare(1024);
  const int64_t archive = publish(6 * kMiB);
  const int64_t piece = pieceLength();

  // The reference: one uninterrupted update in an installation of its own.
  int64_t reference = 0;
  {
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    TempInstall other;
    writeConfig(other);
    int64_t before = relay_.bytesSent();
    {
      Launcher launcher(handler);
      ASSERT_TRUE(ui->waitForStatus(launcher::status::kUpdateComplete, 120s));
    }
    reference = relay_.bytesSent() - before;
  }
  fs::current_path(install_.root());

  for (bool pauseFirst : {true, false}) {
    SCOPED_TRACE(pauseFirst ? "quit while paused" : "quit while downloading");
    fs::remove_all(install_.path("launcher/update"));
    fs::remove_all(install_.path("data"));
    fs::remove(install_.path("launcher/version.cfg"));
    writeConfig(install_);
    ui_ = std::make_shared<RecordingUI>();
    handler_ = InterfaceHandler(ui_);
    const int64_t before = relay_.bytesSent();
    {
      Launcher launcher(sink_);
      ASSERT_TRUE(waitForProgress(0.4));
      if (pauseFirst) {
        launcher.engine.setPaused(true);
        std::this_thread::sleep_for(1500ms);
      }
    }
    EXPECT_TRUE(install_.exists("launcher/update/patch-1.zip"));
    EXPECT_FALSE(install_.exists("launcher/version.cfg"));
    const int64_t received = numberAfter(ui_->narrowLogLines(), " bytes kept of ");
    ui_ = std::make_shared<RecordingUI>();
    handler_ = InterfaceHandler(ui_);
    {
      Launcher next(sink_);
      EXPECT_FALSE(next.engine.paused());
      ASSERT_TRUE(ui_->waitForStatus(launcher::status::kUpdateComplete, 120s));
    }
    // At the launcher: what the session received in the first run, less
    // what the next start's check found in the partial archive, is what
    // the launcher takes in twice.
    const int64_t found = numberAfter(ui_->narrowLogLines(), " rechecked : ");
    ASSERT_GT(received, 0) << "no line on what the closed run received";
    ASSERT_GT(found, 0) << "no line on what the next start found";
    std::printf("[ restart ] %s: %lld of %lld bytes received are there at the next start\n",
                pauseFirst ? "paused" : "downloading", static_cast<long long>(found),
                static_cast<long long>(received));
    EXPECT_LE(received - found, piece);
    const int64_t both = relay_.bytesSent() - before;
    // On the link: everything but the archive comes twice, the archive
    // once, and again only what the server sent that the launcher did not
    // keep. The pause and the quit take in what was on its way (measured
    // here: about 1 KB, the difference in HTTP headers; up to 290 KB before
    // connections to the seed were kept for it).
    const int64_t again = both - 2 * reference + archive;
    std::printf("[ restart ] %s: %lld bytes fetched again (piece %lld, archive %lld)\n",
                pauseFirst ? "paused" : "downloading", static_cast<long long>(again),
                static_cast<long long>(piece), static_cast<long long>(archive));
    EXPECT_LE(again, piece);
    EXPECT_EQ(readVersionRecord(), 1);
    EXPECT_EQ(slurp(install_.path("data/big.bin")), noise(6 * kMiB, 11));
  }
}

}  // namespace

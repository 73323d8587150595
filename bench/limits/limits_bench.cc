// The player's limits on the link. First the download: the launcher's
// engine and torrent side (as the launcher builds them) update a temporary
// installation from a loopback update server to a 200 MiB version under a
// 4 MiB/s download limit (launcher/player.cfg), through the web seed, then
// a file check repairs 60 MiB over HTTP. Then the upload: the torrent side
// seeds a 100 MiB archive to a second launcher's torrent side on loopback
// (over TCP: torrent.outgoing_utp = 0) under a 4 MiB/s upload limit. Bytes
// are counted by a relay in front of the server (download) and by the
// receiving session (upload), every 100 ms; printed are the rate of
// each second and of every 10 s window (stepped by a second) while bytes
// flow, the first 3 s per 100 ms, and the largest deviation from the limit,
// of every window and of those from the third second on.
//
//   bench_limits [MiB/s [MiB]]   (defaults: 4 MiB/s, 200 MiB; the log on stderr)
#include <dlfcn.h>
#include <stdlib.h>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/limits/counting_relay.h"
#include "engine/engine_sink.h"
#include "engine/logic_thread.h"
#include "keys.h"
#include "launcher/status.h"
#include "options/operator_settings.h"
#include "options/player_settings.h"
#include "release.h"
#include "tools/fileserver/web_seed_server.h"
#include "torrent/torrent_thread.h"
#include "torrent_maker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;

void writeNoise(const fs::path& path, int64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(1 << 16);
  for (int64_t done = 0; done < size;) {
    for (uint64_t& word : block) word = random();
    auto bytes = static_cast<std::streamsize>(std::min<int64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), bytes);
    done += bytes;
  }
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Takes what the engine reports; keeps the statuses.
class BenchSink final : public EngineSink {
 public:
  // Log lines go to stderr, so a run that went wrong shows why.
  void appendLog(const std::wstring& line) override { std::fprintf(stderr, "log: %ls\n", line.c_str()); }
  void appendLogA(const std::string& line) override { std::fprintf(stderr, "log: %s\n", line.c_str()); }
  void setStatus(const std::wstring& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
  }
  void setCurrentProgress(int64_t, int64_t) override {}
  void setDownloadRate(int) override {}
  void setTotalProgress(int64_t, int64_t) override {}
  void setStepText(const std::wstring&) override {}
  void setGameReady(int) override {}
  bool isReady() override { return true; }
  int shouldStop(int) override { return 0; }
  int askUser(int) override { return 0; }

  // The first end status from the `from`-th status on; empty after timeout.
  std::wstring waitForEnd(size_t from, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::wstring end;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < statuses_.size(); ++i) {
        if (launcher::endsUpdate(statuses_[i])) {
          end = statuses_[i];
          return true;
        }
      }
      return false;
    });
    return end;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::wstring> statuses_;  // guarded by mutex_
};

// A byte count and when it was taken.
struct Sample {
  Clock::time_point when;
  int64_t bytes;
};

// The rate between two samples, by the time that really passed between
// them: a count that was slow to come (a session busy hashing) would
// otherwise make the next interval look short and its rate high.
double rateBetween(const Sample& from, const Sample& to) {
  double seconds = std::chrono::duration<double>(to.when - from.when).count();
  return seconds > 0 ? static_cast<double>(to.bytes - from.bytes) / seconds : 0;
}

// A byte count sampled every 100 ms on a thread of its own.
class Sampler {
 public:
  explicit Sampler(std::function<int64_t()> count) : count_(std::move(count)), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_) {
      {
        // Stamped halfway through the call that gets the count.
        Clock::time_point before = Clock::now();
        int64_t bytes = count_();
        Clock::time_point after = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back({before + (after - before) / 2, bytes});
      }
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::function<int64_t()> count_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;  // guarded by mutex_; one per 100 ms
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Prints the phase's rates: every second, every 10 s window stepped by a
// second, from the first sample in which bytes flowed to the last one.
// Returns the largest deviation of a window from the limit, in percent.
double report(const char* phase, const std::vector<Sample>& samples, int64_t limit) {
  size_t first = 1;
  while (first < samples.size() && samples[first].bytes == samples[first - 1].bytes) ++first;
  size_t last = samples.size() - 1;
  while (last > first && samples[last].bytes == samples[last - 1].bytes) --last;
  std::printf("%s: %.1f MiB in %.1f s, limit %.2f MiB/s\n  per second (MiB/s):", phase,
              static_cast<double>(samples[last].bytes - samples[first - 1].bytes) / kMiB,
              std::chrono::duration<double>(samples[last].when - samples[first - 1].when).count(),
              static_cast<double>(limit) / kMiB);
  for (size_t at = first - 1; at + 10 <= last; at += 10)
    std::printf(" %.2f", rateBetween(samples[at], samples[at + 10]) / kMiB);
  std::printf("\n  first 3 s per 100 ms (KiB):");
  for (size_t at = first - 1; at + 1 <= last && at < first + 29; ++at)
    std::printf(" %lld", static_cast<long long>((samples[at + 1].bytes - samples[at].bytes) / 1024));
  std::printf("\n  10 s windows (MiB/s):");
  auto deviation = [limit](double rate) {
    return std::abs(rate - static_cast<double>(limit)) * 100 / static_cast<double>(limit);
  };
  double worst = 0;
  for (size_t at = first - 1; at + 100 <= last; at += 10) {
    double rate = rateBetween(samples[at], samples[at + 100]);
    worst = std::max(worst, deviation(rate));
    std::printf(" %.3f", rate / kMiB);
  }
  std::printf("\n  largest deviation of a 10 s window from the limit: %.1f %%\n", worst);
  // The first window holds the start (the update's look-ups, the session's
  // first connection): how far the windows after it are off shows whether
  // the limit holds once the transfer runs.
  double later = 0;
  for (size_t at = first - 1 + 20; at + 100 <= last; at += 10)
    later = std::max(later, deviation(rateBetween(samples[at], samples[at + 100])));
  std::printf("  largest deviation of the windows from the third second on: %.1f %%\n", later);
  return worst;
}

int downloadPart(const fs::path& work, int64_t limit, int64_t bigMiB) {
  const fs::path www = work / "www";
  const fs::path keys = work / "keys";
  publish::KeyPairText pair;
  std::string error;
  if (!publish::generateKeyPair(2048, pair, &error) || !publish::writeKeyPair(keys, pair, &error)) {
    std::fprintf(stderr, "keys: %s\n", error.c_str());
    return 1;
  }
  WebSeedServer server(www);
  CountingRelay relay(server.port());
  const fs::path version = work / "v1";
  std::printf("writing %lld MiB of version 1 and publishing it...\n", static_cast<long long>(bigMiB));
  writeNoise(version / "data/big.bin", bigMiB * kMiB, 1);
  for (int i = 0; i < 6; ++i)
    writeNoise(version / ("data/repair" + std::to_string(i) + ".bin"), 10 * kMiB, 10 + i);
  writeText(version / "readme.txt", "version 1");
  publish::ReleaseRequest request;
  request.version = 1;
  request.folder = version;
  request.serverRoot = www;
  request.publicKey = keys / "public.key";
  request.baseUrl = relay.base();
  request.mask = OperatorSettings::kDefaultFileListMask;
  if (!publish::publishRelease(request, &error)) {
    std::fprintf(stderr, "publish: %s\n", error.c_str());
    return 1;
  }

  const fs::path install = work / "install";
  fs::create_directories(install / "launcher");
  writeText(install / "launcher/update.cfg", "<info code=\"KR\"><first value=\"" + relay.base() +
                                                 "\"/><second value=\"" + relay.base() + "\"/></info>");
  writeText(install / "launcher/operator.cfg",
            "[torrent]\ndht_routers =\ndht = 0\nlsd = 0\nupnp = 0\nnatpmp = 0\n[seal]\nprivate_key = " +
                pair.privateKeyHex + "\n");
  if (!savePlayerSettings((install / "launcher/player.cfg").string(), {limit / 1024, 0}, &error)) {
    std::fprintf(stderr, "player.cfg: %s\n", error.c_str());
    return 1;
  }
  fs::current_path(install);

  BenchSink sink;
  torrentThread torrents(sink, OperatorSettings::instance());
  Sampler sampler([&relay] { return relay.bytesSent(); });
  {
    launcherLogicThread engine(&torrents, &sink);
    std::wstring end = sink.waitForEnd(0, 600s);
    if (end != launcher::status::kUpdateComplete) {
      std::fprintf(stderr, "the update ended with \"%ls\"\n", end.c_str());
      return 1;
    }
    std::vector<Sample> download = sampler.samples();
    // Damaged files for the check to repair.
    for (int i = 0; i < 6; ++i)
      writeNoise(install / ("data/repair" + std::to_string(i) + ".bin"), 10 * kMiB, 99 + i);
    const size_t from = sink.count();
    const size_t repairFrom = sampler.samples().size();
    engine.checkFiles();
    end = sink.waitForEnd(from, 600s);
    std::vector<Sample> all = sampler.samples();
    sampler.stop();
    report("download (update through the web seed)", download, limit);
    std::vector<Sample> repairs(all.begin() + static_cast<std::ptrdiff_t>(repairFrom), all.end());
    report("repairs (file check over HTTP)", repairs, limit);
    std::printf("file check ended with \"%ls\"\n", end.c_str());
  }
  return 0;
}

int uploadPart(const fs::path& work, int64_t limit) {
  const fs::path seedFolder = work / "seed";
  const fs::path leechFolder = work / "leech";
  fs::create_directories(leechFolder);
  writeNoise(seedFolder / "upload.bin", 100 * kMiB, 7);
  std::string error;
  const fs::path torrentFile = work / "upload.bin.torrent";
  if (!publish::writeTorrent(seedFolder / "upload.bin", {}, torrentFile, &error)) {
    std::fprintf(stderr, "torrent: %s\n", error.c_str());
    return 1;
  }
  OperatorSettings settings;
  settings.dhtRouters.clear();
  settings.dht = settings.lsd = settings.upnp = settings.natpmp = false;
  // uTP between two sessions on one host has no queue to measure its delay
  // by: it runs into lost datagrams and half-second timeouts whatever the
  // limit (docs/player-settings.md). Launchers that connect by TCP are what
  // shows the limiter.
  settings.outgoingUtp = false;
  BenchSink sink;
  torrentThread seeder(sink, settings);
  seeder.setRateLimits(0, static_cast<int>(limit));
  lt::torrent_handle seeding = seeder.addTorrent(torrentFile.string(), seedFolder.string());
  if (!seeding.is_valid()) return 1;
  while (!seeding.status().is_seeding) std::this_thread::sleep_for(50ms);

  // The receiving end is another launcher's torrent side, with the same
  // settings but no limit: in a swarm the peers are launchers.
  BenchSink leechSink;
  torrentThread leecher(leechSink, settings);
  lt::torrent_handle leeching = leecher.addTorrent(torrentFile.string(), leechFolder.string());
  if (!leeching.is_valid()) return 1;
  leeching.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.session().listen_port()));
  Sampler sampler([&leeching] { return leeching.status().total_payload_download; });
  auto deadline = Clock::now() + 600s;
  while (!leeching.status().is_seeding && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  sampler.stop();
  report("upload (seeding to a second launcher)", sampler.samples(), limit);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine loads the archive module by name, as the launcher does from
  // its own folder; the build puts it beside this program.
  const fs::path module = fs::read_symlink("/proc/self/exe").parent_path() / "libQvMain.so";
  if (::dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  double mibs = argc > 1 ? std::atof(argv[1]) : 4.0;
  auto limit = static_cast<int64_t>(mibs * kMiB);
  std::string pattern = (fs::temp_directory_path() / "bench-limits-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  int64_t bigMiB = argc > 2 ? std::atoll(argv[2]) : 200;
  int result = downloadPart(work, limit, bigMiB);
  fs::current_path(work);
  if (result == 0) result = uploadPart(work, limit);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return result;
}

// torrent_bench: how fast the torrent side fetches a patch archive from a
// web seed, against curl fetching the same file from the same loopback
// server. Both write into a folder on the same file system; the figures are
// payload bytes over wall time, in GB/s (10^9 bytes per second).
//
//   torrent_bench [--mib N] [--rounds N] [--folder PATH] [--set name=value]...
//
// --set applies a libtorrent setting on top of the torrent side's own, to
// try a tuning before it is made part of the session's settings.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "launcher/ui_module.h"
#include "options/operator_settings.h"
#include "shell/interface_handler.h"
#include "support/torrent_files.h"
#include "support/web_seed_server.h"
#include "torrent/torrent_thread.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The UI side is not measured: every call is dropped.
class SilentUI : public launcherUIInterface {
 public:
  bool isReady() override { return true; }
  void start(int, char**, LauncherCallbacks*) override {}
  int run() override { return 0; }
  void appendLog(const std::wstring&) override {}
  void appendLogA(const std::string&) override {}
  int shouldStop(int) override { return 0; }
  int askUser(int) override { return 0; }
  void setCurrentProgress(int64_t, int64_t) override {}
  void setTotalProgress(int64_t, int64_t) override {}
  void setStepText(const std::wstring&) override {}
  void setDownloadRate(int) override {}
  void setStatus(const std::wstring&) override {}
  void setGameReady(int) override {}
};

struct Options {
  int64_t mib = 1024;
  int rounds = 3;
  std::filesystem::path folder;
  std::vector<std::pair<std::string, std::string>> settings;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--mib") {
      options.mib = std::atoll(value.c_str());
    } else if (arg == "--rounds") {
      options.rounds = std::atoi(value.c_str());
    } else if (arg == "--folder") {
      options.folder = value;
    } else if (arg == "--set" && value.find('=') != std::string::npos) {
      options.settings.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else {
      return false;
    }
  }
  return options.mib > 0 && options.rounds > 0;
}

bool writeArchive(const std::filesystem::path& path, int64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 generator(42);
  std::vector<uint64_t> block(1 << 17);
  for (int64_t written = 0; written < bytes && out; written += static_cast<int64_t>(block.size() * 8)) {
    for (uint64_t& word : block) word = generator();
    int64_t size = std::min<int64_t>(bytes - written, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
  }
  return static_cast<bool>(out);
}

bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() ||
        std::memcmp(x.data(), y.data(), static_cast<size_t>(left.gcount())))
      return false;
  }
  return !left && !right;
}

// Seconds curl takes to fetch url into target; negative when it fails.
double timeCurl(const std::string& url, const std::filesystem::path& target) {
  std::string output = target.string();
  // --noproxy: a proxy from the environment must not take loopback traffic away.
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "-o", output, url};
  std::vector<char*> argvList;
  for (std::string& arg : args) argvList.push_back(arg.data());
  argvList.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argvList.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TorrentRun {
  double seconds = -1;          // addTorrent until seeding and finished
  double firstPayload = -1;     // addTorrent until the first payload byte
  double shutdownSeconds = -1;  // destruction of the torrent side
};

TorrentRun timeTorrent(const Options& options, const std::filesystem::path& torrentFile,
                       const std::filesystem::path& saveFolder) {
  OperatorSettings loopback;
  loopback.dhtRouters.clear();
  loopback.lsd = loopback.upnp = loopback.natpmp = false;
  auto ui = std::make_shared<SilentUI>();
  InterfaceHandler handler(ui);
  TorrentRun run;

  auto transfer = std::make_unique<torrentThread>(handler, loopback);
  if (!options.settings.empty()) {
    lt::settings_pack pack;
    for (const auto& [name, value] : options.settings) {
      int key = lt::setting_by_name(name);
      if (key < 0) {
        std::fprintf(stderr, "unknown setting %s\n", name.c_str());
        return run;
      }
      if ((key & lt::settings_pack::type_mask) == lt::settings_pack::string_type_base) {
        pack.set_str(key, value);
      } else if ((key & lt::settings_pack::type_mask) == lt::settings_pack::int_type_base) {
        pack.set_int(key, std::atoi(value.c_str()));
      } else {
        pack.set_bool(key, value == "1" || value == "true");
      }
    }
    transfer->session().apply_settings(std::move(pack));
  }

  auto start = Clock::now();
  lt::torrent_handle torrent = transfer->addTorrent(torrentFile.string(), saveFolder.string());
  if (!torrent.is_valid()) return run;
  // The patch cycle's own test for a finished download, polled finely.
  for (;;) {
    lt::torrent_status status = torrent.status({});
    if (run.firstPayload < 0 && status.total_payload_download > 0) {
      run.firstPayload = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (status.is_seeding && status.is_finished) break;
    if (Clock::now() - start > std::chrono::minutes(10)) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto stop = Clock::now();
  transfer.reset();
  run.shutdownSeconds = std::chrono::duration<double>(Clock::now() - stop).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: torrent_bench [--mib N] [--rounds N] [--folder PATH] [--set name=value]...\n");
    return 2;
  }
  bool ownFolder = options.folder.empty();
  if (ownFolder) {
    std::string pattern = (std::filesystem::temp_directory_path() / "torrent-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    options.folder = pattern;
  }
  const std::filesystem::path seedFolder = options.folder / "seed";
  const std::filesystem::path saveFolder = options.folder / "launcher" / "update";
  const std::filesystem::path curlFolder = options.folder / "curl";
  for (const auto& folder : {seedFolder, saveFolder, curlFolder}) std::filesystem::create_directories(folder);

  const std::string name = "patch_bench.bin";
  const int64_t bytes = options.mib << 20;
  if (!writeArchive(seedFolder / name, bytes)) return 1;
  WebSeedServer server(seedFolder);
  const std::filesystem::path torrentFile = options.folder / "patch_bench.torrent";
  if (!writeTorrentFile(seedFolder / name, torrentFile, {server.url(name)})) return 1;
  lt::torrent_info info(torrentFile.string());
  std::printf("archive %lld MiB, piece size %d KiB, %d pieces, web seed %s\n",
              static_cast<long long>(options.mib), info.piece_length() / 1024, info.num_pieces(),
              server.url(name).c_str());
  for (const auto& [key, value] : options.settings)
    std::printf("setting %s=%s\n", key.c_str(), value.c_str());

  std::vector<double> curlRates, torrentRates;
  bool ok = true;
  for (int round = 1; round <= options.rounds && ok; ++round) {
    double curlSeconds = timeCurl(server.url(name), curlFolder / name);
    TorrentRun torrent = timeTorrent(options, torrentFile, saveFolder);
    ok = curlSeconds > 0 && torrent.seconds > 0 && sameContents(seedFolder / name, curlFolder / name) &&
         sameContents(seedFolder / name, saveFolder / name);
    if (!ok) {
      std::printf("round %d failed (curl %.3f s, torrent %.3f s)\n", round, curlSeconds, torrent.seconds);
      break;
    }
    double curlRate = static_cast<double>(bytes) / curlSeconds / 1e9;
    double torrentRate = static_cast<double>(bytes) / torrent.seconds / 1e9;
    curlRates.push_back(curlRate);
    torrentRates.push_back(torrentRate);
    std::printf(
        "round %d: curl %.3f GB/s (%.2f s), torrent %.3f GB/s (%.2f s, first payload after %.2f s, "
        "shutdown %.2f s), ratio %.2f\n",
        round, curlRate, curlSeconds, torrentRate, torrent.seconds, torrent.firstPayload,
        torrent.shutdownSeconds, torrentRate / curlRate);
    std::fflush(stdout);
    std::filesystem::remove(curlFolder / name);
    std::filesystem::remove(saveFolder / name);
  }
  if (ok) {
    auto median = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    double curlMedian = median(curlRates), torrentMedian = median(torrentRates);
    std::vector<double> ratios;
    for (size_t i = 0; i < curlRates.size(); ++i) ratios.push_back(torrentRates[i] / curlRates[i]);
    // The machine's load moves both figures of a round together, so the
    // median of the rounds' ratios is the steadier comparison.
    std::printf("median: curl %.3f GB/s, torrent %.3f GB/s, ratio of medians %.2f, median ratio %.2f\n",
                curlMedian, torrentMedian, torrentMedian / curlMedian, median(ratios));
  }
  if (ownFolder) std::filesystem::remove_all(options.folder);
  return ok ? 0 : 1;
}

// torrent_bench: how fast the torrent side fetches a patch archive from a
// web seed, against curl fetching the same file from the same loopback
// server. Both write into a folder on the same file system; the figures are
// payload bytes over wall time, in GB/s (10^9 bytes per second), and the
// peak resident size of this process while the torrent side downloads (the
// archive pages a memory-mapped disk back end keeps resident count there,
// as `top` shows them; curl runs in a child of its own and does not).
//
//   torrent_bench [--mib N] [--rounds N] [--folder PATH] [--set name=value]...
//
// --set applies a libtorrent setting on top of the torrent side's own, to
// try a tuning before it is made part of the session's settings.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "options/operator_settings.h"
#include "support/torrent_files.h"
#include "tools/fileserver/web_seed_server.h"
#include "torrent/torrent_thread.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What the torrent side reports is not measured: every call is dropped.
class SilentSink : public TorrentSink {
 public:
  void appendLogA(const std::string&) override {}
  void setCurrentProgress(int64_t, int64_t) override {}
  void setDownloadRate(int) override {}
};

struct Options {
  int64_t mib = 1024;
  int rounds = 3;
  std::filesystem::path folder;
  std::vector<std::pair<std::string, std::string>> settings;
};

constexpr char kUsage[] =
    "usage: torrent_bench [--mib N] [--rounds N] [--folder PATH] [--set name=value]...\n"
    "\n"
    "How fast the torrent side fetches a patch archive from a web seed, against curl fetching the\n"
    "same file from the same server on 127.0.0.1. Each round times both and checks both copies; the\n"
    "figures are payload bytes over wall time, in GB/s, with the peak resident size of the process while\n"
    "the torrent side downloads; the medians of the rounds end the report.\n"
    "\n"
    "  --mib N           size of the archive in MiB (default: 1024)\n"
    "  --rounds N        number of rounds (default: 3)\n"
    "  --folder PATH     where the archive and both copies are written; created when missing and kept\n"
    "                    (default: a new folder in the temp folder, removed at the end)\n"
    "  --set name=value  a libtorrent setting applied on top of the torrent side's own, to try a tuning\n"
    "                    before it is made part of the session's settings; may be repeated. A boolean\n"
    "                    setting takes 1, true, 0 or false\n"
    "  -h, --help        print this help and exit\n";

// Archives above this many MiB do not fit in the 64-bit byte count.
constexpr int64_t kMaxMiB = INT64_MAX >> 20;

// A command line the program cannot run with: one line naming the problem, and the exit status for it.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "torrent_bench: %s; run torrent_bench --help for usage\n", problem.c_str());
  return 2;
}

// The whole text as one number: atoi and atoll read "x" as 0 and "10k" as 10.
template <typename Number>
bool parseNumber(const std::string& text, Number& number) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  return error == std::errc() && stop == end;
}

// What is wrong with the name=value of a --set; empty when nothing is. The torrent side would only
// find an unknown name after the archive is written, and would take a bad value as 0 or false.
std::string settingProblem(const std::string& assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string::npos) return "--set takes name=value, not '" + assignment + "'";
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  const int key = lt::setting_by_name(name);
  if (key < 0) return "unknown libtorrent setting '" + name + "'";
  const int type = key & lt::settings_pack::type_mask;
  int number = 0;
  if (type == lt::settings_pack::int_type_base && !parseNumber(value, number))
    return "setting " + name + " takes a whole number, not '" + value + "'";
  if (type == lt::settings_pack::bool_type_base && value != "1" && value != "true" && value != "0" &&
      value != "false")
    return "setting " + name + " takes 1, true, 0 or false, not '" + value + "'";
  return {};
}

// Reads the command line into options; returns what is wrong with it, empty when nothing is. help is
// set by -h or --help, which ends the reading.
std::string parse(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      return {};
    }
    if (arg != "--mib" && arg != "--rounds" && arg != "--folder" && arg != "--set")
      return (arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ") + arg;
    if (i + 1 >= argc) return arg + " needs a value";
    const std::string value = argv[++i];
    if (arg == "--mib") {
      if (!parseNumber(value, options.mib) || options.mib < 1 || options.mib > kMaxMiB)
        return "--mib takes a whole number of MiB from 1 to " + std::to_string(kMaxMiB) + ", not '" + value +
               "'";
    } else if (arg == "--rounds") {
      if (!parseNumber(value, options.rounds) || options.rounds < 1)
        return "--rounds takes a whole number from 1 up, not '" + value + "'";
    } else if (arg == "--folder") {
      if (value.empty()) return "--folder takes a folder, not an empty path";
      options.folder = value;
    } else {
      const std::string problem = settingProblem(value);
      if (!problem.empty()) return problem;
      options.settings.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    }
  }
  return {};
}

// Makes and removes a file in `folder`; returns why that failed, empty when it worked. A real file
// rather than access(), which grants root everything, even in /proc where nothing can be created.
std::string createProblem(const std::string& folder) {
  std::string pattern = folder + "/.bench-probe-XXXXXX";
  const int probe = ::mkstemp(pattern.data());
  if (probe < 0) return std::strerror(errno);
  ::close(probe);
  ::unlink(pattern.c_str());
  return {};
}

// What keeps `folder` from holding the archive and its copies, after creating it when missing; empty
// when nothing does. Checked before the archive is written, so a bad --folder is reported as such
// rather than as an uncaught exception.
std::string folderProblem(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(folder, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    return "--folder " + folder.string() + " is not a folder";
  if (!std::filesystem::exists(status) && !std::filesystem::create_directories(folder, error) && error)
    return "cannot create --folder " + folder.string() + ": " + error.message();
  const std::string problem = createProblem(folder.string());
  if (!problem.empty()) return "cannot write in --folder " + folder.string() + ": " + problem;
  return {};
}

// An exception's text on one line, since the report of a failed run is a single line.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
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

// The peak resident size (VmHWM) is reset to the current one, so the next
// reading covers only what follows; false where the kernel does not allow it.
bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The process's peak resident size in MiB since the last reset; negative
// when /proc does not say.
double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

struct TorrentRun {
  double seconds = -1;          // addTorrent until seeding and finished
  double peakMiB = -1;          // peak resident size of the process meanwhile
  double firstPayload = -1;     // addTorrent until the first payload byte
  double shutdownSeconds = -1;  // destruction of the torrent side
};

TorrentRun timeTorrent(const Options& options, const std::filesystem::path& torrentFile,
                       const std::filesystem::path& saveFolder) {
  OperatorSettings loopback;
  loopback.dhtRouters.clear();
  loopback.lsd = loopback.upnp = loopback.natpmp = false;
  SilentSink handler;
  TorrentRun run;

  const bool peakReset = resetPeakResident();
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
  if (peakReset) run.peakMiB = peakResidentMiB();
  auto stop = Clock::now();
  transfer.reset();
  run.shutdownSeconds = std::chrono::duration<double>(Clock::now() - stop).count();
  return run;
}

// The measurements, in options.folder, which exists.
int run(const Options& options) {
  const std::filesystem::path seedFolder = options.folder / "seed";
  const std::filesystem::path saveFolder = options.folder / "launcher" / "update";
  const std::filesystem::path curlFolder = options.folder / "curl";
  for (const auto& folder : {seedFolder, saveFolder, curlFolder}) std::filesystem::create_directories(folder);

  const std::string name = "patch_bench.bin";
  const int64_t bytes = options.mib << 20;
  if (!writeArchive(seedFolder / name, bytes)) {
    std::fprintf(stderr, "torrent_bench: cannot write %s\n", (seedFolder / name).c_str());
    return 1;
  }
  WebSeedServer server(seedFolder);
  const std::filesystem::path torrentFile = options.folder / "patch_bench.torrent";
  if (!writeTorrentFile(seedFolder / name, torrentFile, {server.url(name)})) {
    std::fprintf(stderr, "torrent_bench: cannot write %s\n", torrentFile.c_str());
    return 1;
  }
  lt::torrent_info info(torrentFile.string());
  std::printf("archive %lld MiB, piece size %d KiB, %d pieces, web seed %s\n",
              static_cast<long long>(options.mib), info.piece_length() / 1024, info.num_pieces(),
              server.url(name).c_str());
  for (const auto& [key, value] : options.settings)
    std::printf("setting %s=%s\n", key.c_str(), value.c_str());

  std::vector<double> curlRates, torrentRates, peaks;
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
        "shutdown %.2f s, peak resident %.0f MiB), ratio %.2f\n",
        round, curlRate, curlSeconds, torrentRate, torrent.seconds, torrent.firstPayload,
        torrent.shutdownSeconds, torrent.peakMiB, torrentRate / curlRate);
    peaks.push_back(torrent.peakMiB);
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
    std::printf(
        "median: curl %.3f GB/s, torrent %.3f GB/s, ratio of medians %.2f, median ratio %.2f, "
        "highest peak resident %.0f MiB\n",
        curlMedian, torrentMedian, torrentMedian / curlMedian, median(ratios),
        *std::max_element(peaks.begin(), peaks.end()));
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  const std::string problem = parse(argc, argv, options, help);
  if (!problem.empty()) return usageError(problem);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool ownFolder = options.folder.empty();
  int status = 1;
  try {
    if (ownFolder) {
      std::string pattern = (std::filesystem::temp_directory_path() / "torrent-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "torrent_bench: cannot create %s: %s\n", pattern.c_str(), std::strerror(errno));
        return 1;
      }
      options.folder = pattern;
    } else {
      const std::string folderError = folderProblem(options.folder);
      if (!folderError.empty()) return usageError(folderError);
    }
    status = run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torrent_bench: %s\n", oneLine(error.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "torrent_bench: stopped by an exception that is not a std::exception\n");
  }
  // Our own folder goes however the run ended, so a failed run does not leave the archive behind.
  if (ownFolder && !options.folder.empty()) {
    std::error_code error;
    std::filesystem::remove_all(options.folder, error);
    if (error) {
      std::fprintf(stderr, "torrent_bench: cannot remove %s: %s\n", options.folder.c_str(),
                   error.message().c_str());
      status = 1;
    }
  }
  return status;
}

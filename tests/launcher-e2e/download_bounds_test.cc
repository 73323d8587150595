// The real launcher against a server that never stops sending, at each
// fetch whose size the launcher knows: from the torrent file (the archive's
// HTTP fallback), from the file list (a repair, a delta target fetched
// whole), from a fixed cap (the index), and in signed mode from the smaller
// of the manifest's figure and the torrent's or the cap (an archive and an
// index listed at 2^64-1 bytes).
// Each run must end in time with its code and the line that names the
// bound; while it runs, no file it writes grows past the bound (sampled
// every few milliseconds: an unbounded download grows by gigabytes in
// seconds on loopback); afterwards nothing of the download is left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/http_fetch.h"
#include "engine/release_manifest.h"
#include "launcher_run.h"
#include "support/fault_proxy.h"
#include "support/file_contents.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kDataSize = 60000;
constexpr int kFetchStallSeconds = 2;
constexpr int kTorrentStallSeconds = 3;

// An update server, signing or not, and the proxy every installation
// fetches through.
class EndlessMirror {
 public:
  explicit EndlessMirror(bool signing) : signing_(signing) {
    if (signing) server_.enableSigning();
    std::string base = server_.base();
    proxy_ = std::make_unique<FaultProxy>(std::stoi(base.substr(base.rfind(':') + 1)));
  }

  PatchServer& server() { return server_; }
  FaultProxy& proxy() { return *proxy_; }

  // Version 0, fetching everything through the proxy; with seedsThroughProxy
  // the torrents' web seeds too (data/internal.txt's download path), so that
  // a fault on the archive reaches both the web seed and the HTTP fallback.
  void prepare(const TempInstall& install, bool seedsThroughProxy) const {
    const std::string base = proxy_->base();
    install.write("launcher/update.cfg",
                  "<info code=\"KR\"><first value=\"" + base + "\"/><second value=\"" + base + "\"/></info>");
    std::string sign = signing_ ? "[sign]\npublic_keys = " + server_.signingPublicKeyText() + "\n" : "";
    install.write("launcher/operator.cfg",
                  TempInstall::loopbackOperatorConfig(
                      "stall_seconds = " + std::to_string(kTorrentStallSeconds) +
                      "\n[fetch]\nstall_seconds = " + std::to_string(kFetchStallSeconds) +
                      "\n[seal]\nprivate_key = " + server_.privateKeyHex() + "\n" + sign));
    if (seedsThroughProxy) {
      install.write("data/internal.txt", "[DOWNLOADPATH]\nURLINFO=" + base + "/Update/Files/pure\nLAUNCHER=" +
                                             base + "/Update/Files_2/pure\nDOWNLOAD=" + base +
                                             "/pds\nFILECHECK=" + base + "/pds/Real/\n");
    }
  }

 private:
  bool signing_;
  PatchServer server_;
  std::unique_ptr<FaultProxy> proxy_;
};

// A run to its end, with the largest size seen of any file whose path in
// the installation starts with `watched`.
struct WatchedRun {
  bool ended = false;
  std::string status;
  std::vector<std::string> events;
  uint64_t largest = 0;
  std::string largestPath;
};

void sample(const TempInstall& install, const std::string& watched, WatchedRun& run) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(install.root(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string relative = fs::relative(it->path(), install.root(), ec).generic_string();
    if (ec || relative.rfind(watched, 0) != 0) continue;
    std::error_code sizeError;
    uint64_t size = fs::is_regular_file(it->path(), sizeError) ? fs::file_size(it->path(), sizeError) : 0;
    if (!sizeError && size > run.largest) {
      run.largest = size;
      run.largestPath = relative;
    }
  }
}

// A launcher whose download grows past bound is ended at once: the test
// has failed, and an unbounded download would fill the disk.
WatchedRun runWatching(const TempInstall& install, bool check, const std::string& watched, uint64_t bound) {
  WatchedRun run;
  std::vector<std::string> env = {"LAUNCHER_UI_TIMEOUT=120"};
  if (check) env.push_back("LAUNCHER_UI_THEN=check");
  LauncherRun launcher(install, UiKind::kConsoleUi, env);
  // A failure detector only: the runs end within the stall limits.
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < deadline) {
    sample(install, watched, run);
    if (run.largest > bound) break;
    std::optional<ChildExit> end = launcher.wait(5ms);
    if (!end.has_value()) continue;
    EXPECT_TRUE(end->exited) << "signal " << end->signal;
    run.ended = true;
    break;
  }
  if (!run.ended) {
    launcher.kill();
    launcher.wait(10s);
  }
  sample(install, watched, run);
  std::vector<std::string> statuses = launcher.statuses();
  run.status = statuses.empty() ? "" : statuses.back();
  run.events = launcher.events();
  return run;
}

// Any file of the installation whose path holds part.
std::vector<std::string> filesHolding(const TempInstall& install, const std::string& part) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(install.root(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string relative = fs::relative(it->path(), install.root(), ec).generic_string();
    if (!ec && it->is_regular_file() && relative.find(part) != std::string::npos) found.push_back(relative);
  }
  return found;
}

void updateCleanly(const TempInstall& install) {
  std::string status;
  std::vector<std::string> events = runToEnd(install, false, status);
  ASSERT_EQ(status, "UPDATE_COMPLETE.") << logText(events);
}

void damage(const TempInstall& install, const std::string& name) {
  std::string bytes = install.read(name);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
  install.write(name, bytes);
}

struct BoundCase {
  const char* name;
  bool signing;
  bool seedsThroughProxy;
  // Publishes, prepares the installation beyond prepare() and returns the
  // bound the launcher must keep to.
  std::function<uint64_t(EndlessMirror&, const TempInstall&)> stage;
  const char* endless;  // the request target the proxy answers without end
  bool check;           // the run does the file check after the update
  const char* status;
  // The logged line that names the bound, before and after its figure.
  const char* before;
  const char* after;
  const char* watched;   // the download's path in the installation (a prefix)
  const char* leftover;  // no file whose path holds this remains afterwards
};

const std::vector<BoundCase>& boundCases() {
  static const std::vector<BoundCase> list = {
      {"unsigned: the archive over HTTP, past the size its torrent file gives", false, true,
       [](EndlessMirror& mirror, const TempInstall&) {
         mirror.server().publish(1, versionFiles(1, kDataSize));
         return static_cast<uint64_t>(fs::file_size(mirror.server().root() / "pds/patch-1.zip"));
       },
       "/pds/patch-1.zip", false, "UPDATE_ERROR.code : 7", "download fail : longer than the ",
       " bytes expected (cut off there)", "launcher/update/patch-1.zip", "launcher/update/"},
      {"unsigned: a repair from pds/Real/, past the size the file list gives", false, false,
       [](EndlessMirror& mirror, const TempInstall& install) {
         mirror.server().publish(1, versionFiles(1, kDataSize));
         updateCleanly(install);
         damage(install, "data/common.bin");
         return static_cast<uint64_t>(kDataSize);
       },
       "/pds/Real/", true, "UPDATE_ERROR.code : 12", "download fail : longer than the ",
       " bytes expected (cut off there)", "data/common.bin.repair-", ".repair-"},
      {"unsigned: a delta target fetched whole, past the size the file list gives", false, false,
       [](EndlessMirror& mirror, const TempInstall& install) {
         mirror.server().publish(1, deltaVersionFiles(1, kDataSize));
         updateCleanly(install);
         damage(install, "data/common.bin");
         mirror.server().publishDelta(2, deltaVersionFiles(2, kDataSize));
         return static_cast<uint64_t>(deltaVersionFiles(2, kDataSize).at("data/common.bin").size());
       },
       "/pds/Real/", false, "UPDATE_ERROR.code : 12", "download fail : longer than the ",
       " bytes expected (cut off there)", "data/common.bin.repair-", ".repair-"},
      {"unsigned: the index, past any index", false, false,
       [](EndlessMirror& mirror, const TempInstall&) {
         mirror.server().publish(1, versionFiles(1, kDataSize));
         return kMaxIndexBytes;
       },
       "/urlinfo_new.ini", false, "UPDATE_ERROR.code : 5", "download fail : longer than the ",
       " bytes expected (cut off there)", "launcher/update/urlinfo_new.ini", "launcher/update/"},
      {"signed: an archive the manifest lists at 2^64-1 bytes, past the size its torrent file gives", true,
       true,
       [](EndlessMirror& mirror, const TempInstall&) {
         mirror.server().publish(1, versionFiles(1, kDataSize));
         ReleaseManifest manifest = mirror.server().manifest();
         manifest.serial += 1;
         manifest.files.at("pds/patch-1.zip").size = UINT64_MAX;
         mirror.server().writeManifest(manifest, mirror.server().signingKey());
         return static_cast<uint64_t>(fs::file_size(mirror.server().root() / "pds/patch-1.zip"));
       },
       "/pds/patch-1.zip", false, "UPDATE_ERROR.code : 18",
       "release check fail : pds/patch-1.zip : longer than the ",
       " bytes the launcher takes of it (the release manifest lists 18446744073709551615)",
       "launcher/update/patch-1.zip", "launcher/update/"},
      {"signed: an index the manifest lists at 2^64-1 bytes, past any index", true, false,
       [](EndlessMirror& mirror, const TempInstall&) {
         mirror.server().publish(1, versionFiles(1, kDataSize));
         ReleaseManifest manifest = mirror.server().manifest();
         manifest.serial += 1;
         manifest.files.at("Update/Files/pure/urlinfo_new.ini").size = UINT64_MAX;
         mirror.server().writeManifest(manifest, mirror.server().signingKey());
         return kMaxIndexBytes;
       },
       "/urlinfo_new.ini", false, "UPDATE_ERROR.code : 18",
       "release check fail : Update/Files/pure/urlinfo_new.ini : longer than the ",
       " bytes the launcher takes of it (the release manifest lists 18446744073709551615)",
       "launcher/update/urlinfo_new.ini", "launcher/update/"},
  };
  return list;
}

TEST(DownloadBounds, AServerThatKeepsSendingIsCutOffAtWhatIsKnownOfTheFile) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  for (const BoundCase& c : boundCases()) {
    SCOPED_TRACE(c.name);
    EndlessMirror mirror(c.signing);
    TempInstall install;
    mirror.prepare(install, c.seedsThroughProxy);
    const uint64_t bound = c.stage(mirror, install);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string record =
        install.exists("launcher/version.cfg") ? install.read("launcher/version.cfg") : "";

    mirror.proxy().setFault(c.endless, Fault::kEndless);
    WatchedRun run = runWatching(install, c.check, c.watched, bound);
    EXPECT_LE(run.largest, bound) << run.largestPath << " grew past the bound";
    if (!run.ended) {
      ADD_FAILURE() << "the launcher did not end (or was ended for its download); the log:\n"
                    << logText(run.events);
      continue;
    }
    EXPECT_GT(mirror.proxy().faulted(), 0) << "the endless answer was never asked for";
    EXPECT_EQ(run.status, c.status) << logText(run.events);
    const std::string line = std::string(c.before) + std::to_string(bound) + c.after;
    EXPECT_TRUE(loggedContaining(run.events, {line})) << "no line \"" << line << "\"; the log:\n"
                                                      << logText(run.events);
    EXPECT_TRUE(filesHolding(install, c.leftover).empty())
        << "left behind: " << ::testing::PrintToString(filesHolding(install, c.leftover));
    // Nothing was recorded for a version that did not arrive.
    EXPECT_EQ(install.exists("launcher/version.cfg") ? install.read("launcher/version.cfg") : "", record);
  }
}

}  // namespace

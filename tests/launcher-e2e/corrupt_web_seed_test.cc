// The real launcher against a web seed that sends wrong bytes for every
// piece of the archive (the torrent's own web seed, the server the torrent
// file names). The web seed is dropped with a log line naming it, the
// torrent is given up within the stall limit, and the version goes on to
// the HTTP fallback from the update servers, whose whole file is checked
// against the sealed digest: a mirror with the right archive completes the
// update, one with the same wrong bytes ends it with the digest's code,
// the installation as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/status.h"
#include "launcher_run.h"
#include "release.h"
#include "support/file_contents.h"
#include "tools/fileserver/web_seed_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A few pieces of the library's smallest size.
constexpr size_t kDataSize = 200000;
constexpr int kTorrentStallSeconds = 3;

enum class Fallback { kRightBytes, kWrongBytes };

struct Case {
  const char* name;
  Fallback fallback;
  std::string status;
};

TEST(CorruptWebSeed, IsDroppedAndTheVersionEndsThroughTheHttpFallback) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  const Case cases[] = {
      {"fallback serves the archive", Fallback::kRightBytes, "UPDATE_COMPLETE."},
      {"fallback serves the same wrong bytes", Fallback::kWrongBytes,
       "UPDATE_ERROR.code : " + std::to_string(launcher::failure::kDigestMismatch)},
  };
  const std::map<std::string, std::string> files = versionFiles(1, kDataSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchServer server;
    server.publish(1, files);
    const std::string archive = "pds/" + publish::archiveNameFor(1, "zip");
    // The update servers of the installation: a copy of the tree taken while
    // its archive was right (beside it, removed with it), or the web seed's
    // server itself.
    const fs::path mirrorTree = server.root().parent_path() / "mirror";
    fs::copy(server.root(), mirrorTree, fs::copy_options::recursive);
    std::string wrong = slurp(server.root() / archive);
    ASSERT_GT(wrong.size(), 3u * 16 * 1024) << "fewer pieces than a web seed is dropped at";
    for (char& byte : wrong) byte = static_cast<char>(byte ^ 0x5A);
    std::ofstream(server.root() / archive, std::ios::binary | std::ios::trunc) << wrong;
    WebSeedServer mirror(mirrorTree);
    const std::string updateServer = c.fallback == Fallback::kRightBytes ? mirror.base() : server.base();

    TempInstall install;
    install.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"" + updateServer +
                                             "\"/><second value=\"" + updateServer + "\"/></info>");
    install.write("launcher/operator.cfg", TempInstall::loopbackOperatorConfig(
                                               "stall_seconds = " + std::to_string(kTorrentStallSeconds) +
                                               "\n[seal]\nprivate_key = " + server.privateKeyHex() + "\n"));
    const std::map<std::string, std::string> before = snapshot(install);

    LauncherRun launcher(install, UiKind::kConsoleUi, {"LAUNCHER_UI_TIMEOUT=120"});
    // A hang detector only: the run takes the stall limit and a few
    // downloads of 200 KB.
    std::optional<ChildExit> end = launcher.wait(120s);
    if (!end.has_value()) {
      launcher.kill();
      launcher.wait(10s);
      FAIL() << "the launcher did not end; the log:\n" << logText(launcher.events());
    }
    EXPECT_TRUE(end->exited) << "signal " << end->signal;
    std::vector<std::string> statuses = launcher.statuses();
    std::vector<std::string> events = launcher.events();
    EXPECT_EQ(statuses.empty() ? "" : statuses.back(), c.status) << logText(events);

    const std::string seedUrl = server.base() + "/" + archive;
    EXPECT_TRUE(loggedContaining(events, {"web seed dropped : " + seedUrl + " : "})) << logText(events);
    EXPECT_TRUE(loggedContaining(
        events, {"received no verified data for " + std::to_string(kTorrentStallSeconds) + " s"}))
        << logText(events);
    EXPECT_TRUE(loggedContaining(events, {"archive over HTTP : "})) << logText(events);

    if (c.fallback == Fallback::kRightBytes) {
      std::string mismatch;
      EXPECT_TRUE(holdsFiles(install, files, &mismatch)) << mismatch;
      EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(1));
    } else {
      EXPECT_EQ(firstDifference(before, snapshot(install)), "");
      EXPECT_FALSE(install.exists("launcher/update/" + publish::archiveNameFor(1, "zip")));
    }
  }
}

}  // namespace

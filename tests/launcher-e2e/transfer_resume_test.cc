// The real launcher closed by the player in the middle of a download under
// a download limit (launcher/player.cfg): the next start fetches again only
// what was in flight at the close, counted by a relay with small buffers in
// front of the update server, against an uninterrupted update.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <libtorrent/torrent_info.hpp>

#include "bench/limits/counting_relay.h"
#include "engine/transfer_budget.h"
#include "engine/version_record.h"
#include "launcher_run.h"
#include "options/player_settings.h"
#include "release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kLimitKiBs = 1024;
constexpr size_t kLarge = 5000000;

// The installation names the relay for everything, the web seed included.
void prepareBehindRelay(const TempInstall& install, const PatchServer& server, const CountingRelay& relay) {
  install.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"" + relay.base() +
                                           "\"/><second value=\"" + relay.base() + "\"/></info>");
  install.write("launcher/operator.cfg", server.operatorConfig());
  install.write("data/internal.txt", "[DOWNLOADPATH]\nDOWNLOAD=" + relay.base() + "/pds\n");
  std::string error;
  ASSERT_TRUE(savePlayerSettings(install.path("launcher/player.cfg").string(), {kLimitKiBs, 0}, &error))
      << error;
}

TEST(LauncherTransferResume, ClosedMidDownloadTheNextStartFetchesOnlyWhatWasInFlight) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server;
  CountingRelay relay(std::stoi(server.base().substr(server.base().rfind(':') + 1)));
  server.publish(1, versionFiles(1, kLarge));
  const fs::path archive = server.root() / "pds" / publish::archiveNameFor(1, "zip");
  const auto archiveSize = static_cast<int64_t>(fs::file_size(archive));
  const int64_t piece = lt::torrent_info(archive.string() + ".torrent").piece_length();

  int64_t reference = 0;
  {
    TempInstall install;
    prepareBehindRelay(install, server, relay);
    int64_t before = relay.bytesSent();
    LauncherRun launcher(install, UiKind::kTestUi, {"TESTUI_RUN_UNTIL_STATUS=UPDATE_"});
    std::optional<ChildExit> end = launcher.wait(120s);
    ASSERT_TRUE(end.has_value()) << "the reference run did not end";
    ASSERT_EQ(launcher.statuses().back(), "UPDATE_COMPLETE.");
    reference = relay.bytesSent() - before;
  }

  TempInstall install;
  prepareBehindRelay(install, server, relay);
  const int64_t before = relay.bytesSent();
  {
    // The download fills the overall bar's first half: closed at 20 to 40 %
    // of the archive.
    LauncherRun launcher(install, UiKind::kTestUi, {"TESTUI_CLOSE_AT_TOTAL=10-20"});
    std::optional<ChildExit> end = launcher.wait(120s);
    ASSERT_TRUE(end.has_value()) << "the closed run did not end";
    EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
    ASSERT_EQ(launcher.statuses().back(), "DOWNLOADING.");
  }
  EXPECT_TRUE(install.exists("launcher/update/patch-1.zip"));
  EXPECT_FALSE(install.exists("launcher/version.cfg"));
  {
    LauncherRun next(install, UiKind::kTestUi, {"TESTUI_RUN_UNTIL_STATUS=UPDATE_"});
    std::optional<ChildExit> end = next.wait(120s);
    ASSERT_TRUE(end.has_value()) << "the next start did not end";
    EXPECT_EQ(next.statuses().back(), "UPDATE_COMPLETE.");
  }
  const int64_t again = relay.bytesSent() - before - 2 * reference + archiveSize;
  std::printf("[ resume ] %lld bytes fetched again (piece %lld, archive %lld)\n",
              static_cast<long long>(again), static_cast<long long>(piece),
              static_cast<long long>(archiveSize));
  // The piece being received, and what the socket buffers held: twice (the
  // kernel's doubling) the receive buffer the limit allows, and the relay's.
  EXPECT_LE(again, piece + 2 * TransferBudget::receiveBufferFor(kLimitKiBs * 1024) + 64 * 1024);
  std::string mismatch;
  EXPECT_TRUE(holdsFiles(install, versionFiles(1, kLarge), &mismatch)) << mismatch;
  EXPECT_EQ(readVersionRecord(), 1);
}

}  // namespace

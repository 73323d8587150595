// A launcher that stays open after its update seeds the version it fetched
// to another player (a session on 127.0.0.1 that knows no web seed), and
// deletes the archive and torrent file when it closes; one killed while it
// seeds leaves them behind, and the next start deletes them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/version_record.h"
#include "launcher_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kDataSize = 2000000;

// A TCP port on 127.0.0.1 that nothing holds at the moment.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // The port stays 0, which lets the system choose a free one at bind; getsockname then tells
  // which. Any failure leaves the result at 0, which the caller must check. The socket never
  // listens or connects, so closing it frees the port at once.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Waits until the launcher's events hold line; false when it ended or the
// limit passed first.
bool waitForEvent(LauncherRun& launcher, const std::string& line) {
  // Each pass searches the whole event list for an exact match, so a line written before the call
  // counts too and callers can wait for several lines in any order. The check of the process ends
  // the wait early when the launcher is gone.
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    std::vector<std::string> events = launcher.events();
    if (std::find(events.begin(), events.end(), line) != events.end()) return true;
    if (!launcher.process().running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The launcher's events, one a line, for a failure's message.
std::string eventText(LauncherRun& launcher) {
  std::string text;
  for (const std::string& line : launcher.events()) text += "  " + line + "\n";
  return text;
}

// The first event that begins with prefix, or an empty string when there is none, so callers test
// for empty. Of several matches, such as one line per seeded archive, it gives the one logged
// earliest.
std::string eventStarting(LauncherRun& launcher, const std::string& prefix) {
  for (const std::string& line : launcher.events())
    if (line.starts_with(prefix)) return line;
  return {};
}

// The test holds the launcher open with a file that does not exist yet, lets a second session
// fetch version 1 from it, then creates the file and checks what the launcher logged and deleted
// on its way out.
TEST(LauncherSeeding, SeedsWhileOpenAndDeletesTheArchiveWhenItCloses) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server;
  // Three versions: three torrents seed at once, and go at once.
  for (int version = 1; version <= 3; ++version) server.publish(version, versionFiles(version, kDataSize));
  TempInstall install;
  // The test picks the port itself because the other player has to be told where to connect; the
  // same number goes into operator.cfg below.
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  install.write("launcher/update.cfg", server.updateConfig());
  install.write("launcher/operator.cfg", server.operatorConfig("", "127.0.0.1:" + std::to_string(port)));
  const fs::path closeFile = install.path("close-now");
  // The archive's bytes as the server publishes them, kept to compare with the copy the other
  // player gets.
  const std::string published = [&] {
    std::ifstream in(server.root() / "pds/patch-1.zip", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  LauncherRun launcher(install, UiKind::kTestUi, {"TESTUI_RUN_UNTIL=" + closeFile.string()});
  ASSERT_TRUE(waitForEvent(launcher, "setStatus UPDATE_COMPLETE.")) << eventText(launcher);
  for (int version = 1; version <= 3; ++version) {
    const std::string archive = "patch-" + std::to_string(version) + ".zip";
    // The end of the update and the start of seeding are separate events, so each archive's own
    // line is awaited before its files are looked for.
    ASSERT_TRUE(waitForEvent(launcher, "appendLogA " + archive + " seeding until the launcher closes"))
        << eventText(launcher);
    EXPECT_TRUE(install.exists("launcher/update/" + archive));
    EXPECT_TRUE(install.exists("launcher/update/" + archive + ".torrent"));
  }

  // Another player, who reaches only the open launcher.
  {
    // Every way of finding peers is switched off and the session listens on loopback only, on a
    // port the system chooses. The one source left is the peer named explicitly below.
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_int(lt::settings_pack::alert_mask, 0);
    lt::session other{lt::session_params(std::move(pack))};
    lt::add_torrent_params add;
    add.ti = std::make_shared<lt::torrent_info>(install.path("launcher/update/patch-1.zip.torrent").string());
    // Without this the session could fetch the archive from the web seeds named in the torrent
    // file, and the test would pass even if the launcher sent nothing.
    add.ti->set_web_seeds({});
    // A folder of its own: in launcher/update the session would find the finished archive on disk
    // and have nothing to download.
    add.save_path = install.path("other-player").string();
    lt::torrent_handle fetching = other.add_torrent(std::move(add));
    fetching.connect_peer({lt::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
    // is_seeding turns true once the session has all the pieces and their hashes match. The loop
    // also ends at the deadline, so the assertion after it tells success from a timeout.
    for (auto deadline = Clock::now() + 60s; !fetching.status().is_seeding && Clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fetching.status().is_seeding) << "the other player got nothing from the open launcher";
  }
  // Read only after the block above has destroyed the session, whose destructor waits for it to
  // shut down, so the file is no longer being written.
  EXPECT_EQ(install.read("other-player/patch-1.zip"), published);

  // The file's existence is the signal, so its content can be empty. Until now the launcher had no
  // reason to end.
  install.write("close-now", "");
  auto closed = Clock::now();
  std::optional<ChildExit> end = launcher.wait(30s);
  ASSERT_TRUE(end.has_value()) << "the launcher did not end";
  std::printf("[ seeding ] the launcher seeding three torrents ended %lld ms after it was told to close\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()));
  EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
  // The earliest such line has to be the one for patch-1.zip, the archive the other player
  // fetched.
  const std::string seeded = eventStarting(launcher, "appendLogA seeded ");
  ASSERT_FALSE(seeded.empty());
  EXPECT_TRUE(seeded.ends_with(" bytes of patch-1.zip")) << seeded;
  // atoll skips nothing but the prefix passed over here and stops at the space after the digits:
  // "appendLogA seeded 2000500 bytes of patch-1.zip" gives 2000500. One full copy went out, so the
  // count can't be below the archive's size.
  EXPECT_GE(std::atoll(seeded.c_str() + std::strlen("appendLogA seeded ")),
            static_cast<long long>(published.size()))
      << seeded;
  for (int version = 1; version <= 3; ++version) {
    const std::string archive = "patch-" + std::to_string(version) + ".zip";
    EXPECT_FALSE(install.exists("launcher/update/" + archive));
    EXPECT_FALSE(install.exists("launcher/update/" + archive + ".torrent"));
  }
  std::vector<std::string> events = launcher.events();
  // One line per torrent, including versions 2 and 3, which the other player never asked for.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& line) { return line.starts_with("appendLogA seeded "); }),
            3);
  EXPECT_EQ(readVersionRecord(), 3);
}

// A killed launcher gets no chance to clean up, so this covers the other route by which the files
// go: the next start finds and deletes them.
TEST(LauncherSeeding, KilledWhileSeedingTheNextStartDeletesTheLeftovers) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  TempInstall install;
  prepareInstall(install, server);
  {
    // Nothing creates the file "never", so this launcher seeds until it is killed.
    LauncherRun launcher(install, UiKind::kTestUi, {"TESTUI_RUN_UNTIL=" + install.path("never").string()});
    ASSERT_TRUE(waitForEvent(launcher, "appendLogA patch-1.zip seeding until the launcher closes"))
        << eventText(launcher);
    launcher.kill();
    // The first launcher must be gone before the next one starts in the same install.
    ASSERT_TRUE(launcher.wait(10s).has_value());
  }
  // These three checks set the scene: version 1 is recorded as installed, yet its files are still
  // there. Without them the deletions checked at the end would prove nothing.
  EXPECT_EQ(readVersionRecord(), 1);
  EXPECT_TRUE(install.exists("launcher/update/patch-1.zip"));
  EXPECT_TRUE(install.exists("launcher/update/patch-1.zip.torrent"));

  // Version 2 gives the next start an update to carry out, so the cleanup is tested together with
  // a normal run.
  server.publish(2, versionFiles(2, kDataSize));
  // The prefix fits both UPDATE_COMPLETE. and UPDATE_ERROR., so a failed update is caught by the
  // status check below and not by the timeout.
  LauncherRun next(install, UiKind::kTestUi, {"TESTUI_RUN_UNTIL_STATUS=UPDATE_"});
  std::optional<ChildExit> end = next.wait(60s);
  ASSERT_TRUE(end.has_value()) << "the next start did not end";
  EXPECT_EQ(next.statuses().back(), "UPDATE_COMPLETE.");
  EXPECT_EQ(readVersionRecord(), 2);
  // The log line ties the deletion to the handling of leftovers; the missing files alone would not
  // show which step removed them.
  EXPECT_FALSE(eventStarting(next, "appendLogA leftover of version 1 deleted : ").empty());
  EXPECT_FALSE(install.exists("launcher/update/patch-1.zip"));
  EXPECT_FALSE(install.exists("launcher/update/patch-1.zip.torrent"));
  // The version of this run seeded until its end, and went then.
  EXPECT_FALSE(install.exists("launcher/update/patch-2.zip"));
}

}  // namespace

#include "torrent/torrent_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "options/operator_settings.h"
#include "shell/interface_handler.h"
#include "support/loopback_http_server.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "support/thread_count.h"
#include "support/torrent_files.h"
#include "tools/fileserver/web_seed_server.h"
#include "tools/tracker/tracker_server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kArchiveName = "patch_101.bin";
constexpr size_t kArchiveSize = 4 << 20;
constexpr int kPieceSize = 64 << 10;
// Slow enough that the 100 ms polls see the download under way.
constexpr int64_t kServeRate = 2 << 20;

OperatorSettings loopbackSettings() {
  OperatorSettings settings;
  settings.dhtRouters.clear();
  settings.lsd = false;
  settings.upnp = false;
  settings.natpmp = false;
  settings.listenInterfaces = "127.0.0.1:0";
  return settings;
}

std::string randomBytes(size_t size) {
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Threads that are already on their way out (the library's hashing threads
// that writing a torrent file starts) are not counted.
int settledThreadCount() {
  int previous = threadCount();
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(100ms);
    int now = threadCount();
    if (now == previous) return now;
    previous = now;
  }
  return previous;
}

std::function<bool(const UiEvent&)> isNarrowLine(const std::string& line) {
  return [line](const UiEvent& event) { return event.op == "appendLogA" && event.narrowText == line; };
}

// A second session that seeds one torrent on 127.0.0.1 only, reaching
// nowhere else.
class LoopbackSeeder {
 public:
  // unchecked: the folder's file is served as it is, without a check
  // (what a peer that sends wrong bytes does).
  LoopbackSeeder(const std::filesystem::path& torrentFile, const std::filesystem::path& folder,
                 int64_t uploadRate, bool unchecked = false)
      : session_(params(unchecked)) {
    lt::add_torrent_params add;
    add.ti = std::make_shared<lt::torrent_info>(torrentFile.string());
    add.save_path = folder.string();
    add.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    if (unchecked) add.flags |= lt::torrent_flags::seed_mode;
    torrent_ = session_.add_torrent(std::move(add));
    torrent_.set_upload_limit(static_cast<int>(uploadRate));
  }

  bool waitUntilSeeding() {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      if (torrent_.status().is_seeding) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  lt::tcp::endpoint endpoint() const { return {lt::make_address_v4("127.0.0.1"), session_.listen_port()}; }
  // A session whose folder lacks the file downloads it from the peers it
  // is given.
  void connect(const lt::tcp::endpoint& peer) { torrent_.connect_peer(peer); }

 private:
  static lt::session_params params(bool unchecked) {
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::disable_hash_checks, unchecked);
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_int(lt::settings_pack::alert_mask, 0);
    return lt::session_params(std::move(pack));
  }

  lt::session session_;
  lt::torrent_handle torrent_;
};

class TorrentThreadTest : public ::testing::Test {
 protected:
  TorrentThreadTest() : ui_(std::make_shared<RecordingUI>()), handler_(ui_) {
    std::filesystem::create_directories(install_.path("launcher/update"));
  }

  // The archive in the seed folder and its torrent in the save folder.
  void writeArchiveAndTorrent(const std::vector<std::string>& webSeeds = {}) {
    install_.write(std::string("seed/") + kArchiveName, archive_);
    ASSERT_TRUE(writeTorrentFile(seedFile(), torrentFile(), webSeeds, kPieceSize));
  }

  std::filesystem::path seedFile() const { return install_.path(std::string("seed/") + kArchiveName); }
  // A non-ASCII name: the path reaches the library converted, not mangled.
  std::filesystem::path torrentFile() const { return install_.path("launcher/update/패치_101.torrent"); }
  std::string savePath() const { return install_.path("launcher/update").string(); }
  std::string completeLine() const { return std::string(kArchiveName) + " download complete"; }

  // The calls the torrent side makes, in order.
  std::vector<UiEvent> transferEvents() const {
    std::vector<UiEvent> events;
    for (const UiEvent& event : ui_->events()) {
      if (event.op == "setDownloadRate" || event.op == "setCurrentProgress" || event.op == "appendLogA") {
        events.push_back(event);
      }
    }
    return events;
  }

  TempInstall install_;
  std::shared_ptr<RecordingUI> ui_;
  InterfaceHandler handler_;
  std::string archive_ = randomBytes(kArchiveSize);
};

enum class Source { webSeed, peer };

class TorrentDownloadTest : public TorrentThreadTest, public ::testing::WithParamInterface<Source> {};

TEST_P(TorrentDownloadTest, ArchiveArrivesWithProgressAndCompletionLine) {
  std::unique_ptr<WebSeedServer> server;
  std::unique_ptr<LoopbackSeeder> seeder;
  if (GetParam() == Source::webSeed) {
    server = std::make_unique<WebSeedServer>(install_.path("seed"), kServeRate);
    writeArchiveAndTorrent({server->url(kArchiveName)});
  } else {
    writeArchiveAndTorrent();
    seeder = std::make_unique<LoopbackSeeder>(torrentFile(), install_.path("seed"), kServeRate);
    ASSERT_TRUE(seeder->waitUntilSeeding());
  }

  auto transfer = std::make_unique<torrentThread>(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer->addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  if (seeder) torrent.connect_peer(seeder->endpoint());

  ASSERT_TRUE(ui_->waitFor(isNarrowLine(completeLine()), 60s));
  EXPECT_TRUE(torrent.status().is_seeding);
  // Destroying the session completes its disk writes.
  transfer.reset();
  EXPECT_TRUE(install_.read(std::string("launcher/update/") + kArchiveName) == archive_);
  if (server) {
    EXPECT_GE(server->bytesSent(), static_cast<int64_t>(kArchiveSize));
  }

  std::vector<UiEvent> progress = ui_->events("setCurrentProgress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back().a, 1);
  EXPECT_EQ(progress.back().b, 1);
  bool sawPartial = false;
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i].b, static_cast<int64_t>(kArchiveSize));
    if (i > 0) {
      EXPECT_GE(progress[i].a, progress[i - 1].a);
    }
    sawPartial = sawPartial || (progress[i].a > 0 && progress[i].a < progress[i].b);
  }
  EXPECT_TRUE(sawPartial) << "no report while the download was under way";

  std::vector<UiEvent> rates = ui_->events("setDownloadRate");
  ASSERT_FALSE(rates.empty());
  EXPECT_EQ(rates.back().a, 0);
  EXPECT_TRUE(std::any_of(rates.begin(), rates.end(), [](const UiEvent& rate) { return rate.a > 0; }));

  EXPECT_EQ(ui_->narrowLogLines(), std::vector<std::string>{completeLine()});
}

INSTANTIATE_TEST_SUITE_P(Sources, TorrentDownloadTest, ::testing::Values(Source::webSeed, Source::peer),
                         [](const ::testing::TestParamInfo<Source>& source) {
                           return source.param == Source::webSeed ? std::string("WebSeedOnly")
                                                                  : std::string("LoopbackPeerOnly");
                         });

// A source that sends wrong bytes for every piece: the library bans a peer
// at its first bad piece, and the torrent thread logs it; a web seed is
// dropped after kCorruptPieceLimit bad pieces and asked for nothing more.
// Either way no piece counts as verified and the log names the source.
TEST_P(TorrentDownloadTest, SourceOfWrongBytesIsDroppedAndNamed) {
  writeArchiveAndTorrent();
  std::string wrong = archive_;
  for (char& byte : wrong) byte = static_cast<char>(byte ^ 0x5A);
  install_.write(std::string("wrong/") + kArchiveName, wrong);
  std::unique_ptr<WebSeedServer> server;
  std::unique_ptr<LoopbackSeeder> seeder;
  std::string expected = std::string(kArchiveName);
  if (GetParam() == Source::webSeed) {
    server = std::make_unique<WebSeedServer>(install_.path("wrong"));
    ASSERT_TRUE(writeTorrentFile(seedFile(), torrentFile(), {server->url(kArchiveName)}, kPieceSize));
    expected += " web seed dropped : " + server->url(kArchiveName) + " : " +
                std::to_string(kCorruptPieceLimit) + " pieces from it failed their hash check";
  } else {
    seeder = std::make_unique<LoopbackSeeder>(torrentFile(), install_.path("wrong"), 0, true);
    ASSERT_TRUE(seeder->waitUntilSeeding());
    std::ostringstream endpoint;
    endpoint << seeder->endpoint();
    expected += " peer dropped : " + endpoint.str() + " : a piece from it failed its hash check";
  }

  torrentThread transfer(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer.addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  if (seeder) torrent.connect_peer(seeder->endpoint());

  ASSERT_TRUE(ui_->waitFor(isNarrowLine(expected), 60s)) << ::testing::PrintToString(ui_->narrowLogLines());
  // The failed piece and the source's ban come in alerts of their own, in
  // either order.
  auto isPieceLine = [](const UiEvent& event) {
    return event.op == "appendLogA" && event.narrowText.starts_with(std::string(kArchiveName) + " piece ") &&
           event.narrowText.ends_with(" failed its hash check");
  };
  EXPECT_TRUE(ui_->waitFor(isPieceLine, 60s)) << ::testing::PrintToString(ui_->narrowLogLines());
  EXPECT_TRUE(torrent.url_seeds().empty());
  EXPECT_EQ(torrent.status().num_pieces, 0);
  EXPECT_GT(torrent.status().total_failed_bytes, 0);
  EXPECT_EQ(transfer.lastError(torrent), expected);
  std::vector<std::string> lines = ui_->narrowLogLines();
  // Named once, however many of its pieces failed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << ::testing::PrintToString(lines);
  if (server) {
    // What was on its way when it was dropped has arrived by now; after
    // that it is asked for nothing (the library would connect it again
    // within a second or two, and fetch the same wrong bytes).
    std::this_thread::sleep_for(1s);
    const int requests = server->requests();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(server->requests(), requests);
  }
}

TEST_F(TorrentThreadTest, UnusableTorrentFileIsLoggedAndNotListed) {
  struct Case {
    const char* label;
    std::optional<std::string> contents;  // nullopt: the file does not exist
    std::string message;                  // ours for a file not read, else the library's
    bool fifo = false;                    // a FIFO in the file's place
  };
  const std::string unread = "torrent file cannot be read : " + torrentFile().string();
  const Case cases[] = {
      {"missing", std::nullopt, unread + " (No such file or directory)"},
      // Read by the launcher, not the library: refused at once, not waited on.
      {"a FIFO", std::nullopt, unread + " (not a regular file (a FIFO))", true},
      {"not bencoded", std::string("this is not a torrent"),
       "expected value (list, dict, int or string) in bencoded string"},
      {"bencoded, no info", std::string("d4:spam4:eggse"),
       "missing or invalid 'info' section in torrent file"},
  };
  auto transfer = std::make_unique<torrentThread>(handler_, loopbackSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(torrentFile());
    if (c.contents) install_.write("launcher/update/패치_101.torrent", *c.contents);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(torrentFile().c_str(), 0600), 0);
    }
    size_t before = ui_->events().size();

    lt::torrent_handle torrent = transfer->addTorrent(torrentFile().string(), savePath());

    EXPECT_FALSE(torrent.is_valid());
    std::vector<UiEvent> events = ui_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().op, "appendLogA");
    EXPECT_EQ(events.back().narrowText, c.message);
  }
  EXPECT_TRUE(transfer->session().get_torrents().empty());
  // Several passes of the torrent thread: a listed torrent would be reported.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(ui_->events("setCurrentProgress").empty());
  EXPECT_TRUE(ui_->events("setDownloadRate").empty());
}

TEST_F(TorrentThreadTest, FinishedTorrentThatWasNeverListedIsStillAnnounced) {
  writeArchiveAndTorrent();
  // Already complete in the save folder: the torrent finishes once checked.
  install_.write(std::string("launcher/update/") + kArchiveName, archive_);
  auto transfer = std::make_unique<torrentThread>(handler_, loopbackSettings());

  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(torrentFile().string());
  params.save_path = savePath();
  transfer->session().add_torrent(std::move(params));

  ASSERT_TRUE(ui_->waitFor(isNarrowLine(completeLine()), 30s));
  std::vector<UiEvent> events = transferEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].op, "setDownloadRate");
  EXPECT_EQ(events[0].a, 0);
  EXPECT_EQ(events[1].op, "setCurrentProgress");
  EXPECT_EQ(events[1].a, 1);
  EXPECT_EQ(events[1].b, 1);
  EXPECT_EQ(events[2].narrowText, completeLine());
}

TEST_F(TorrentThreadTest, DestructionDuringDownloadEndsPromptlyAndLeavesNoThread) {
  // A quarter of the archive a second: far from done when destroyed.
  WebSeedServer server(install_.path("seed"), 1 << 20);
  writeArchiveAndTorrent({server.url(kArchiveName)});
  const int threadsBefore = settledThreadCount();

  auto transfer = std::make_unique<torrentThread>(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer->addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  ASSERT_TRUE(
      ui_->waitFor([](const UiEvent& event) { return event.op == "setCurrentProgress" && event.a > 0; }));
  EXPECT_FALSE(torrent.status().is_finished);

  // A hang fails here instead of stalling the run; the bound is no speed goal.
  std::promise<void> destroyed;
  std::thread destroyer([&] {
    transfer.reset();
    destroyed.set_value();
  });
  EXPECT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
  destroyer.join();

  EXPECT_EQ(threadCountDownTo(threadsBefore), threadsBefore);
  // No error; only what the partial archive keeps for the next start.
  std::vector<std::string> lines = ui_->narrowLogLines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with(std::string(kArchiveName) + " stopped : ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" received")) << lines[0];
  EXPECT_FALSE(install_.read(std::string("launcher/update/") + kArchiveName) == archive_);
}

// Removal takes the torrent out of the session and off the reported list,
// and returns once the session has let go of its file: a file deleted then
// is not written again, although its web seed goes on serving.
TEST_F(TorrentThreadTest, RemovedTorrentLetsGoOfItsFile) {
  WebSeedServer server(install_.path("seed"), 1 << 20);
  writeArchiveAndTorrent({server.url(kArchiveName)});
  auto transfer = std::make_unique<torrentThread>(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer->addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  ASSERT_TRUE(
      ui_->waitFor([](const UiEvent& event) { return event.op == "setCurrentProgress" && event.a > 0; }));
  const std::string removedLine = std::string(kArchiveName) + " removed from the session";

  EXPECT_TRUE(transfer->removeTorrent(torrent));

  EXPECT_FALSE(torrent.is_valid());
  EXPECT_TRUE(transfer->session().get_torrents().empty());
  EXPECT_EQ(ui_->narrowLogLines(), std::vector<std::string>{removedLine});
  const std::filesystem::path file = install_.path(std::string("launcher/update/") + kArchiveName);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  // Many passes of the torrent thread and of the library's disk thread.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Removing again, or an empty handle, is done at once and says nothing.
  EXPECT_TRUE(transfer->removeTorrent(torrent));
  EXPECT_TRUE(transfer->removeTorrent(lt::torrent_handle()));
  EXPECT_EQ(ui_->narrowLogLines(), std::vector<std::string>{removedLine});
}

// A single-file torrent of file with a tracker, written like the
// operator's torrents otherwise.
bool writeTorrentWithTracker(const std::filesystem::path& file, const std::filesystem::path& torrentFile,
                             const std::string& tracker, const std::vector<std::string>& webSeeds = {}) {
  lt::file_storage files;
  lt::add_files(files, file.string());
  lt::create_torrent torrent(files, kPieceSize, lt::create_torrent::v1_only);
  torrent.add_tracker(tracker);
  for (const std::string& url : webSeeds) torrent.add_url_seed(url);
  lt::set_piece_hashes(torrent, file.parent_path().string());
  std::vector<char> encoded;
  lt::bencode(std::back_inserter(encoded), torrent.generate());
  std::ofstream out(torrentFile, std::ios::binary | std::ios::trunc);
  out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  return static_cast<bool>(out);
}

// Each cause is logged once per torrent, however often the library reports
// it again: a web seed without the file (the library asks it once), a web
// seed that answers every range with the whole file (asked again each
// second here), a tracker that answers 404 (asked again on each forced
// announce), and a file that cannot be written (reported again on each
// resume).
TEST_F(TorrentThreadTest, EachErrorIsLoggedOncePerTorrentAndCause) {
  enum class Kind { kSeedWithoutFile, kSeedIgnoringRanges, kTrackerNotFound, kFileBlocked };
  struct Case {
    const char* name;
    Kind kind;
    int reports;  // errors the library must have reported before the count is judged
  };
  const Case cases[] = {
      {"web seed 404", Kind::kSeedWithoutFile, 1},
      {"web seed ignoring ranges", Kind::kSeedIgnoringRanges, 3},
      {"tracker 404", Kind::kTrackerNotFound, 3},
      {"file blocked by a folder", Kind::kFileBlocked, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    std::filesystem::create_directories(install.path("save"));
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    // Larger than the 16 MiB the library asks a web seed for at once, so a
    // whole-file answer never fits a request.
    const size_t size = c.kind == Kind::kSeedIgnoringRanges ? (20u << 20) : (256u << 10);
    install.write(std::string("seed/") + kArchiveName, randomBytes(size));
    const std::filesystem::path seedFile = install.path(std::string("seed/") + kArchiveName);
    const std::filesystem::path torrent = install.path("archive.torrent");
    WebSeedServer files(install.path("seed"));
    WebSeedServer empty(install.path("save"));
    LoopbackHttpServer tracker;
    tracker.server().Get("/announce", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("no such tracker", "text/plain");
    });
    tracker.start();
    std::string expected = std::string(kArchiveName);
    switch (c.kind) {
      case Kind::kSeedWithoutFile:
        ASSERT_TRUE(writeTorrentFile(seedFile, torrent, {empty.url(kArchiveName)}, kPieceSize));
        expected += " web seed error : " + empty.url(kArchiveName) + " : 404 Not Found";
        break;
      case Kind::kSeedIgnoringRanges:
        files.setIgnoreRange(true);
        ASSERT_TRUE(writeTorrentFile(seedFile, torrent, {files.url(kArchiveName)}, kPieceSize));
        expected += " web seed error : " + files.url(kArchiveName) + " : invalid HTTP range";
        break;
      case Kind::kTrackerNotFound:
        ASSERT_TRUE(writeTorrentWithTracker(seedFile, torrent, tracker.url("/announce")));
        expected += " tracker error : " + tracker.url("/announce") + " : 404 Not Found";
        break;
      case Kind::kFileBlocked:
        ASSERT_TRUE(writeTorrentFile(seedFile, torrent, {files.url(kArchiveName)}, kPieceSize));
        std::filesystem::create_directories(install.path(std::string("save/") + kArchiveName + "/blocked"));
        expected += " file error : " + install.path(std::string("save/") + kArchiveName).string() + " : ";
        break;
    }

    torrentThread transfer(handler, loopbackSettings());
    lt::settings_pack retry;
    retry.set_int(lt::settings_pack::urlseed_wait_retry, 1);
    transfer.session().apply_settings(retry);
    lt::torrent_handle added = transfer.addTorrent(torrent.string(), install.path("save").string());
    ASSERT_TRUE(added.is_valid());
    // Each report seen is answered with the next attempt.
    int seen = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (transfer.errorCount(added) < c.reports && std::chrono::steady_clock::now() < deadline) {
      if (transfer.errorCount(added) > seen) {
        seen = transfer.errorCount(added);
        if (c.kind == Kind::kTrackerNotFound)
          added.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        if (c.kind == Kind::kFileBlocked) {
          added.clear_error();
          added.resume();
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(transfer.errorCount(added), c.reports);

    std::vector<std::string> lines = ui->narrowLogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(expected); }),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(transfer.lastError(added).starts_with(expected)) << transfer.lastError(added);
    EXPECT_TRUE(transfer.removeTorrent(added));
  }
}

// The local TCP ports listening on address (hexadecimal as /proc/net/tcp
// writes it, "0100007F" for 127.0.0.1).
std::set<int> listeningPorts(const std::string& address) {
  std::set<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos || local.substr(0, colon) != address) continue;
    ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
  }
  return ports;
}

// torrent.listen_interfaces binds the session: on 127.0.0.1 it listens
// there, at the port the system chose, and on no other address.
TEST_F(TorrentThreadTest, ListensOnTheConfiguredInterfaceOnly) {
  torrentThread transfer(handler_, loopbackSettings());
  const int port = transfer.session().listen_port();
  ASSERT_TRUE(transfer.session().is_listening());
  ASSERT_GT(port, 0);
  EXPECT_EQ(transfer.session().get_settings().get_str(lt::settings_pack::listen_interfaces), "127.0.0.1:0");
  EXPECT_TRUE(listeningPorts("0100007F").count(port)) << "nothing listens on 127.0.0.1:" << port;
  EXPECT_FALSE(listeningPorts("00000000").count(port)) << "the port is open on every address";

  // Without the key the session listens where it always did.
  OperatorSettings defaults;
  EXPECT_EQ(defaults.listenInterfaces, "0.0.0.0:6881");
}

// An address the machine does not have (a documentation address, bound to
// nothing and sent nothing): the session cannot listen, and the log says
// so, each failure once.
TEST_F(TorrentThreadTest, FailureToListenIsLoggedOnce) {
  OperatorSettings settings = loopbackSettings();
  settings.listenInterfaces = "192.0.2.1:0";
  torrentThread transfer(handler_, settings);
  // The library names the address, or the device it finds for it on a
  // machine with more than a loopback.
  auto isListenFailure = [](const UiEvent& event) {
    return event.op == "appendLogA" && event.narrowText.starts_with("torrent listen fail : ") &&
           event.narrowText.find(" port 0 (") != std::string::npos;
  };
  ASSERT_TRUE(ui_->waitFor(isListenFailure, 30s)) << ::testing::PrintToString(ui_->narrowLogLines());
  EXPECT_FALSE(transfer.session().is_listening());
  // Several passes of the torrent thread.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> lines = ui_->narrowLogLines();
  std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), lines.size()) << ::testing::PrintToString(lines);
}

// The settings the swarm depends on: trackers are all announced to (none
// is switched off), the archive is never mapped into memory, and the rate
// limits are the session's, applied to every torrent, lifted for a pause's
// drain only.
TEST_F(TorrentThreadTest, SessionSettingsForTheSwarm) {
  torrentThread transfer(handler_, loopbackSettings());
  lt::settings_pack settings = transfer.session().get_settings();
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::announce_to_all_trackers));
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::announce_to_all_tiers));
  EXPECT_EQ(settings.get_int(lt::settings_pack::disk_write_mode), lt::settings_pack::always_pwrite);
  EXPECT_EQ(settings.get_int(lt::settings_pack::mmap_file_size_cutoff), std::numeric_limits<int>::max());
  EXPECT_EQ(settings.get_int(lt::settings_pack::upload_rate_limit), 0);
  EXPECT_EQ(settings.get_int(lt::settings_pack::download_rate_limit), 0);

  transfer.setRateLimits(3 << 20, 256 << 10);
  settings = transfer.session().get_settings();
  EXPECT_EQ(settings.get_int(lt::settings_pack::download_rate_limit), 3 << 20);
  EXPECT_EQ(settings.get_int(lt::settings_pack::upload_rate_limit), 256 << 10);

  // A pause drains without the download limit (the upload's stays), and
  // keeps connections to seeds; a limit changed meanwhile is the one the
  // resume puts back.
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::close_redundant_connections));
  transfer.setPaused(true);
  settings = transfer.session().get_settings();
  EXPECT_EQ(settings.get_int(lt::settings_pack::download_rate_limit), 0);
  EXPECT_EQ(settings.get_int(lt::settings_pack::upload_rate_limit), 256 << 10);
  EXPECT_FALSE(settings.get_bool(lt::settings_pack::close_redundant_connections));
  transfer.setRateLimits(2 << 20, 128 << 10);
  EXPECT_EQ(transfer.session().get_settings().get_int(lt::settings_pack::download_rate_limit), 0);
  transfer.setPaused(false);
  settings = transfer.session().get_settings();
  EXPECT_EQ(settings.get_int(lt::settings_pack::download_rate_limit), 2 << 20);
  EXPECT_EQ(settings.get_int(lt::settings_pack::upload_rate_limit), 128 << 10);
  EXPECT_TRUE(settings.get_bool(lt::settings_pack::close_redundant_connections));

  transfer.setRateLimits(0, 0);
  settings = transfer.session().get_settings();
  EXPECT_EQ(settings.get_int(lt::settings_pack::download_rate_limit), 0);
  EXPECT_EQ(settings.get_int(lt::settings_pack::upload_rate_limit), 0);
}

// A torrent file's tracker is announced to, with the torrent's info hash,
// although the DHT is off.
TEST_F(TorrentThreadTest, AnnouncesToTheTorrentsTracker) {
  LoopbackHttpServer tracker;
  tracker.server().Get("/announce", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("d8:intervali1800e5:peers0:e", "text/plain");
  });
  tracker.start();
  install_.write(std::string("seed/") + kArchiveName, archive_);
  ASSERT_TRUE(writeTorrentWithTracker(seedFile(), torrentFile(), tracker.url("/announce")));
  torrentThread transfer(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer.addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());

  auto announced = [&] {
    for (const std::string& request : tracker.requests())
      if (request.starts_with("/announce?")) return request;
    return std::string();
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       announced().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string request = announced();
  ASSERT_FALSE(request.empty());
  EXPECT_NE(request.find("info_hash="), std::string::npos) << request;
  EXPECT_NE(request.find("event=started"), std::string::npos) << request;
  EXPECT_EQ(transfer.errorCount(torrent), 0) << transfer.lastError(torrent);
}

// With peers that have what it lacks, a torrent sets its web seed aside:
// the peer sends most of the archive, the server little of it.
TEST_F(TorrentThreadTest, PeersThatHaveThePiecesTakeOverFromTheWebSeed) {
  // A slow server: alone it would take 16 s for the archive. The peer is
  // four times as fast, and still slow enough for the policy's looks to
  // see the download under way.
  WebSeedServer server(install_.path("seed"), 256 << 10);
  writeArchiveAndTorrent({server.url(kArchiveName)});
  LoopbackSeeder seeder(torrentFile(), install_.path("seed"), 1 << 20);
  ASSERT_TRUE(seeder.waitUntilSeeding());

  torrentThread transfer(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer.addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  torrent.connect_peer(seeder.endpoint());
  ASSERT_TRUE(ui_->waitFor(isNarrowLine(completeLine()), 60s));

  EXPECT_LT(server.bytesSent(), static_cast<int64_t>(kArchiveSize / 2));
  EXPECT_GE(torrent.status().total_payload_download, static_cast<int64_t>(kArchiveSize));
  std::vector<std::string> lines = ui_->narrowLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string(kArchiveName) + " web seeds set aside : the peers have pieces it lacks"),
            lines.end())
      << ::testing::PrintToString(lines);
}

// A torrent handed over to seed until shutdown uploads to another player
// without showing a rate or progress; the destructor counts what it sent
// and deletes its files after the session is gone.
TEST_F(TorrentThreadTest, SeedsUntilShutdownThenDeletesItsFiles) {
  writeArchiveAndTorrent();
  install_.write(std::string("launcher/update/") + kArchiveName, archive_);
  auto transfer = std::make_unique<torrentThread>(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer->addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  ASSERT_TRUE(ui_->waitFor(isNarrowLine(completeLine()), 30s));
  const std::string archivePath = install_.path(std::string("launcher/update/") + kArchiveName).string();
  transfer->seedUntilShutdown(torrent, {archivePath, torrentFile().string()});
  EXPECT_TRUE(transfer->isSeedingFile(archivePath));
  EXPECT_FALSE(transfer->isSeedingFile(seedFile().string()));
  const size_t reportsBefore =
      ui_->events("setCurrentProgress").size() + ui_->events("setDownloadRate").size();

  std::filesystem::create_directories(install_.path("other"));
  LoopbackSeeder other(torrentFile(), install_.path("other"), 0);
  other.connect({lt::make_address_v4("127.0.0.1"), transfer->session().listen_port()});
  ASSERT_TRUE(other.waitUntilSeeding());
  EXPECT_TRUE(install_.read(std::string("other/") + kArchiveName) == archive_);
  EXPECT_EQ(ui_->events("setCurrentProgress").size() + ui_->events("setDownloadRate").size(), reportsBefore);
  EXPECT_TRUE(std::filesystem::exists(archivePath));

  transfer.reset();
  EXPECT_FALSE(std::filesystem::exists(archivePath));
  EXPECT_FALSE(std::filesystem::exists(torrentFile()));
  std::vector<std::string> lines = ui_->narrowLogLines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], std::string(kArchiveName) + " seeding until the launcher closes");
  ASSERT_TRUE(lines[2].starts_with("seeded ")) << lines[2];
  EXPECT_GE(std::atoll(lines[2].c_str() + 7), static_cast<long long>(kArchiveSize)) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(std::string(" bytes of ") + kArchiveName)) << lines[2];
}

// The web seed set aside for a peer comes back when the peer leaves, and
// the download completes from it.
TEST_F(TorrentThreadTest, WebSeedComesBackWhenThePeersLeave) {
  WebSeedServer server(install_.path("seed"), 1 << 20);
  writeArchiveAndTorrent({server.url(kArchiveName)});
  // Slow, so that it is still under way when the peer goes.
  auto seeder = std::make_unique<LoopbackSeeder>(torrentFile(), install_.path("seed"), 256 << 10);
  ASSERT_TRUE(seeder->waitUntilSeeding());

  torrentThread transfer(handler_, loopbackSettings());
  lt::torrent_handle torrent = transfer.addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  torrent.connect_peer(seeder->endpoint());
  const std::string aside =
      std::string(kArchiveName) + " web seeds set aside : the peers have pieces it lacks";
  ASSERT_TRUE(ui_->waitFor(isNarrowLine(aside), 30s));
  EXPECT_TRUE(torrent.url_seeds().empty());
  seeder.reset();

  ASSERT_TRUE(ui_->waitFor(isNarrowLine(completeLine()), 60s));
  EXPECT_EQ(torrent.url_seeds(), std::set<std::string>{server.url(kArchiveName)});
  std::vector<std::string> lines = ui_->narrowLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string(kArchiveName) + " web seeds back : no peer has pieces it lacks"),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_GT(server.bytesSent(), 0);
}

// A TCP port on 127.0.0.1 that takes connections into its backlog and never
// answers them: a tracker that cannot be reached, without a refusal.
class SilentPort {
 public:
  SilentPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (socket_ >= 0) ::close(socket_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int socket_;
  int port_ = 0;
};

// A torrent with a tracker starts without its web seed and takes it at the
// tracker's first answer when that leaves nobody to wait for: a tracker that
// knows no other peer or fails, and after the bound, one that never answers.
// The archive then comes from the web seed.
TEST_F(TorrentThreadTest, WebSeedWaitsForTheTrackersFirstAnswer) {
  enum class Kind { kEmptySwarm, kFailing, kSilent };
  struct Case {
    const char* name;
    Kind kind;
    const char* reason;
  };
  const Case cases[] = {
      {"tracker knows nobody", Kind::kEmptySwarm, "the tracker knows no other peer"},
      {"tracker answers 404", Kind::kFailing, "the tracker failed"},
      {"tracker never answers", Kind::kSilent, "no tracker answer within 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    std::filesystem::create_directories(install.path("save"));
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    const std::string archive = randomBytes(256u << 10);
    install.write(std::string("seed/") + kArchiveName, archive);
    WebSeedServer server(install.path("seed"));
    tracker::TrackerServer swarm("127.0.0.1", 0);
    LoopbackHttpServer failing;
    failing.server().Get("/announce", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("no such tracker", "text/plain");
    });
    failing.start();
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    std::string trackerUrl = swarm.announceUrl();
    if (c.kind == Kind::kFailing) trackerUrl = failing.url("/announce");
    if (c.kind == Kind::kSilent)
      trackerUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/announce";
    const std::filesystem::path torrent = install.path("archive.torrent");
    ASSERT_TRUE(writeTorrentWithTracker(install.path(std::string("seed/") + kArchiveName), torrent,
                                        trackerUrl, {server.url(kArchiveName)}));

    torrentThread transfer(handler, loopbackSettings());
    lt::torrent_handle added = transfer.addTorrent(torrent.string(), install.path("save").string());
    ASSERT_TRUE(added.is_valid());
    const std::string inUse = std::string(kArchiveName) + " web seeds in use : " + c.reason;
    ASSERT_TRUE(ui->waitFor(isNarrowLine(inUse), 30s)) << ::testing::PrintToString(ui->narrowLogLines());
    EXPECT_EQ(added.url_seeds(), std::set<std::string>{server.url(kArchiveName)});
    ASSERT_TRUE(ui->waitFor(isNarrowLine(completeLine()), 60s))
        << ::testing::PrintToString(ui->narrowLogLines());
    EXPECT_GE(server.bytesSent(), static_cast<int64_t>(archive.size()));
    std::vector<std::string> lines = ui->narrowLogLines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find(" web seeds ") != std::string::npos; }),
        1)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(transfer.removeTorrent(added));
  }
}

// A torrent whose tracker names a peer that has the archive never adds its
// web seed: the peer sends all of it.
TEST_F(TorrentThreadTest, PeerNamedByTheTrackerServesInsteadOfTheWebSeed) {
  tracker::TrackerServer swarm("127.0.0.1", 0);
  WebSeedServer server(install_.path("seed"));
  install_.write(std::string("seed/") + kArchiveName, archive_);
  ASSERT_TRUE(
      writeTorrentWithTracker(seedFile(), torrentFile(), swarm.announceUrl(), {server.url(kArchiveName)}));
  LoopbackSeeder seeder(torrentFile(), install_.path("seed"), 1 << 20);
  ASSERT_TRUE(seeder.waitUntilSeeding());
  // The seeder has announced itself before the torrent asks the tracker.
  const lt::sha1_hash hash = lt::torrent_info(torrentFile().string()).info_hashes().v1;
  std::array<uint8_t, 20> infoHash{};
  std::copy(hash.begin(), hash.end(), infoHash.begin());
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       swarm.table().peerCount(infoHash) == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(swarm.table().peerCount(infoHash), 1u);

  // However slowly the peer is reached, the web seed is not taken meanwhile.
  OperatorSettings settings = loopbackSettings();
  settings.peerWaitSeconds = 120;
  torrentThread transfer(handler_, settings);
  lt::torrent_handle torrent = transfer.addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  const std::string aside =
      std::string(kArchiveName) + " web seeds set aside : the peers have pieces it lacks";
  ASSERT_TRUE(ui_->waitFor(isNarrowLine(aside), 60s)) << ::testing::PrintToString(ui_->narrowLogLines());
  ASSERT_TRUE(ui_->waitFor(isNarrowLine(completeLine()), 60s));
  EXPECT_EQ(server.bytesSent(), 0);
  EXPECT_TRUE(torrent.url_seeds().empty());
  EXPECT_GE(torrent.status().total_payload_download, static_cast<int64_t>(kArchiveSize));
  EXPECT_EQ(ui_->narrowLogLines(), (std::vector<std::string>{aside, completeLine()}));
}

// Without prefer_peers a torrent with a tracker has its web seed from the
// start and waits for nobody.
TEST_F(TorrentThreadTest, WithoutPeerPreferenceTheWebSeedIsNotHeldBack) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  WebSeedServer server(install_.path("seed"));
  install_.write(std::string("seed/") + kArchiveName, archive_);
  ASSERT_TRUE(writeTorrentWithTracker(seedFile(), torrentFile(),
                                      "http://127.0.0.1:" + std::to_string(silent.port()) + "/announce",
                                      {server.url(kArchiveName)}));
  OperatorSettings settings = loopbackSettings();
  settings.preferPeers = false;
  torrentThread transfer(handler_, settings);
  lt::torrent_handle torrent = transfer.addTorrent(torrentFile().string(), savePath());
  ASSERT_TRUE(torrent.is_valid());
  EXPECT_EQ(torrent.url_seeds(), std::set<std::string>{server.url(kArchiveName)});
  ASSERT_TRUE(ui_->waitFor(isNarrowLine(completeLine()), 60s));
  EXPECT_EQ(ui_->narrowLogLines(), std::vector<std::string>{completeLine()});
}

}  // namespace

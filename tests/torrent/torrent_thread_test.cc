#include "torrent/torrent_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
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

#include "options/operator_settings.h"
#include "shell/interface_handler.h"
#include "support/loopback_http_server.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "support/thread_count.h"
#include "support/torrent_files.h"
#include "tools/fileserver/web_seed_server.h"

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
  LoopbackSeeder(const std::filesystem::path& torrentFile, const std::filesystem::path& folder,
                 int64_t uploadRate)
      : session_(params()) {
    lt::add_torrent_params add;
    add.ti = std::make_shared<lt::torrent_info>(torrentFile.string());
    add.save_path = folder.string();
    add.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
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

 private:
  static lt::session_params params() {
    lt::settings_pack pack;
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

TEST_F(TorrentThreadTest, UnusableTorrentFileIsLoggedAndNotListed) {
  struct Case {
    const char* label;
    std::optional<std::string> contents;  // nullopt: the file does not exist
    std::string message;                  // the library's message
  };
  const Case cases[] = {
      {"missing", std::nullopt, "No such file or directory"},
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
  EXPECT_TRUE(ui_->narrowLogLines().empty());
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
                             const std::string& tracker) {
  lt::file_storage files;
  lt::add_files(files, file.string());
  lt::create_torrent torrent(files, kPieceSize, lt::create_torrent::v1_only);
  torrent.add_tracker(tracker);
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

}  // namespace

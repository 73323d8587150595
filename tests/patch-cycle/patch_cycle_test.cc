// The patch cycle end to end on one machine: real update server on
// 127.0.0.1 filled by the operator tool, real index fetch, real torrent
// session (web seeds only), real sealed digests and real archive module.
// Each test runs in its own process: the launcher options load once.
#include "engine/patch_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "engine/archive_library.h"
#include "engine/sealed_digest.h"
#include "engine/update_index.h"
#include "engine/version_record.h"
#include "keys.h"
#include "launcher/status.h"
#include "patch_server.h"
#include "shell/interface_handler.h"
#include "support/file_contents.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "torrent/torrent_thread.h"
#include "torrent_maker.h"

namespace status = launcher::status;

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> versionFiles(int version) {
  return {{"data/common.bin", noise(300000, static_cast<unsigned>(version))},
          {"data/v" + std::to_string(version) + ".txt", "version " + std::to_string(version)},
          {"readme.txt", "readme of " + std::to_string(version)}};
}

OperatorSettings loopbackSettings() {
  OperatorSettings settings;
  settings.dhtRouters.clear();
  settings.dht = settings.lsd = settings.upnp = settings.natpmp = false;
  return settings;
}

class PatchCycleTest : public ::testing::Test {
 protected:
  explicit PatchCycleTest(int64_t bytesPerSecond = 0) : server_(bytesPerSecond) {}

  void SetUp() override {
    install_.write("launcher/update.cfg", server_.updateConfig());
    ASSERT_TRUE(loadPrivateKey(server_.privateKeyHex()));
  }

  FetchContext fetch() {
    FetchContext context;
    context.handler = &handler_;
    context.running = &running_;
    context.stallSeconds = 10;
    return context;
  }

  // The update index task, then the patch cycle, as the engine queues them.
  bool update(ArchiveLibrary* archive) {
    entries_.clear();
    latest_ = 0;
    if (!readUpdateIndex(fetch(), handler_, entries_, latest_)) return false;
    torrentThread torrents(handler_, loopbackSettings());
    PatchCycleContext context;
    context.handler = &handler_;
    context.torrent = &torrents;
    context.archive = archive;
    context.running = &running_;
    context.entries = &entries_;
    context.latestVersion = latest_;
    context.fetch = fetch();
    return runPatchCycle(context);
  }
  bool update() {
    ArchiveLibrary library(QVMAIN_PATH);
    return update(&library);
  }

  void expectInstalled(int version) {
    EXPECT_EQ(readVersionRecord(), version);
    for (const auto& [name, contents] : versionFiles(version)) {
      EXPECT_EQ(slurp(install_.path(name)), contents) << name;
    }
  }

  std::vector<std::wstring> steps() const {
    std::vector<std::wstring> out;
    for (const UiEvent& e : ui_->events("setStepText")) out.push_back(e.text);
    return out;
  }
  std::vector<int64_t> totals() const {
    std::vector<int64_t> out;
    for (const UiEvent& e : ui_->events("setTotalProgress")) out.push_back(e.b);
    return out;
  }
  bool logged(const std::wstring& line) const {
    for (const std::wstring& l : ui_->logLines())
      if (l == line) return true;
    return false;
  }

  TempInstall install_;
  PatchServer server_;
  std::shared_ptr<RecordingUI> ui_ = std::make_shared<RecordingUI>();
  InterfaceHandler handler_{ui_};
  std::atomic<int> running_{1};
  std::vector<UpdateIndexEntry> entries_;
  int32_t latest_ = 0;
};

TEST_F(PatchCycleTest, TwoVersionsInOrder) {
  server_.publish(1, versionFiles(1));
  server_.publish(2, versionFiles(2), "tar.zst");
  ASSERT_TRUE(update());
  expectInstalled(2);
  EXPECT_EQ(slurp(install_.path("data/v1.txt")), "version 1");
  using namespace status;
  EXPECT_EQ(ui_->statuses(),
            (std::vector<std::wstring>{kReadyUpdate, kDownloading, kArrangement, kExtracting, kDownloading,
                                       kArrangement, kExtracting, kUpdateComplete}));
  EXPECT_EQ(steps(), std::vector<std::wstring>{L"2 / 2"});
  // Archives and torrent files of installed versions are cleaned up.
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip"));
  EXPECT_FALSE(install_.exists("launcher/update/patch-2.tar.zst.torrent"));
  // The end: both bars full, the game ready, then the word.
  std::vector<UiEvent> events = ui_->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 4].op, "setCurrentProgress");
  EXPECT_EQ(events[events.size() - 3].op, "setTotalProgress");
  EXPECT_EQ(events[events.size() - 2].op, "setGameReady");
  EXPECT_EQ(events[events.size() - 2].a, 1);
  std::vector<std::string> narrow = ui_->narrowLogLines();
  EXPECT_NE(std::find(narrow.begin(), narrow.end(), "extract complete"), narrow.end());
  bool hashLine = false;
  for (const std::string& line : narrow) hashLine = hashLine || line.rfind("file hash : ", 0) == 0;
  EXPECT_TRUE(hashLine);
}

// Installed 100, entries 99 to 102: two pending, against 200 units.
TEST_F(PatchCycleTest, PassesOverInstalledVersions) {
  for (int v : {99, 100, 101, 102}) server_.publish(v, versionFiles(v));
  writeVersionRecord(100);
  ASSERT_TRUE(update());
  expectInstalled(102);
  EXPECT_FALSE(install_.exists("data/v99.txt"));
  EXPECT_EQ(steps(), std::vector<std::wstring>{L"2 / 2"});
  for (int64_t total : totals()) EXPECT_TRUE(total == 200 || total == 1) << total;
  int downloads = 0;
  for (const std::wstring& s : ui_->statuses()) downloads += s == status::kDownloading;
  EXPECT_EQ(downloads, 2);
}

TEST_F(PatchCycleTest, AlreadyNewer) {
  for (int v : {101, 102, 103}) server_.publish(v, versionFiles(v));
  writeVersionRecord(105);
  int before = server_.requests();
  ASSERT_TRUE(update());
  EXPECT_EQ(server_.requests(), before + 1);  // the index only
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(ui_->statuses().back(), status::kUpdateComplete);
  EXPECT_EQ(readVersionRecord(), 105);
}

TEST_F(PatchCycleTest, FreshInstallationCreatesRecord) {
  server_.publish(101, versionFiles(101));
  server_.publish(102, versionFiles(102));
  ASSERT_FALSE(install_.exists("launcher/version.cfg"));
  ASSERT_TRUE(update());
  expectInstalled(102);
  EXPECT_EQ(slurp(install_.path("data/v101.txt")), "version 101");
}

TEST_F(PatchCycleTest, EmptyIndexWithoutVersionIsAnError) {
  fs::create_directories(server_.root() / "Update/Files/pure");
  std::ofstream(server_.root() / "Update/Files/pure/urlinfo_new.ini") << "[updateinfo]\nupdateindex=0\n";
  EXPECT_FALSE(update());
  EXPECT_EQ(ui_->statuses().back(), status::kUpdateError);
}

TEST_F(PatchCycleTest, TooOldAndThePlayerStops) {
  server_.publish(101, versionFiles(101));
  writeVersionRecord(50);
  ui_->setShouldStopAnswer(kReasonTooOld, 1);
  EXPECT_FALSE(update());
  EXPECT_EQ(ui_->events("askUser").size(), 1u);
  EXPECT_EQ(ui_->events("askUser")[0].a, kQuestionTooOld);
  EXPECT_EQ(ui_->statuses(), std::vector<std::wstring>{status::kReadyUpdate});
  EXPECT_EQ(readVersionRecord(), 50);
}

TEST_F(PatchCycleTest, TooOldAndThePlayerGoesOn) {
  server_.publish(101, versionFiles(101));
  writeVersionRecord(50);
  ASSERT_TRUE(update());
  EXPECT_EQ(ui_->events("shouldStop").size(), 1u);
  EXPECT_TRUE(ui_->events("askUser").empty());
  expectInstalled(101);
}

TEST_F(PatchCycleTest, DigestMismatch) {
  server_.publish(1, versionFiles(1));
  // A valid seal of another digest.
  std::string sealed;
  ASSERT_TRUE(publish::sealText(server_.publicKeyDer(), std::string(40, 'A'), sealed, nullptr));
  fs::path index = server_.root() / "Update/Files/pure/urlinfo_new.ini";
  std::string text = slurp(index);
  size_t at = text.find("validation=");
  text = text.substr(0, at) + "validation=" + sealed + "\n";
  std::ofstream(index) << text;
  EXPECT_FALSE(update());
  EXPECT_EQ(ui_->statuses().back(), std::wstring(status::kUpdateError) + L"code : 4");
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip"));
  EXPECT_TRUE(install_.exists("launcher/update/patch-1.zip.torrent"));
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
  EXPECT_FALSE(install_.exists("data/v1.txt"));
}

TEST_F(PatchCycleTest, SealedDigestCodes) {
  struct Case {
    std::string validation;
    int code;
  };
  server_.publish(1, versionFiles(1));
  fs::path index = server_.root() / "Update/Files/pure/urlinfo_new.ini";
  std::string original = slurp(index);
  // Not Base64 at all decodes to nothing; nothing does not decrypt.
  const Case cases[] = {{"@@@@", 2}, {"QUJD", 2}};
  for (const Case& c : cases) {
    std::string text = original.substr(0, original.find("validation=")) + "validation=" + c.validation + "\n";
    std::ofstream(index) << text;
    ui_ = std::make_shared<RecordingUI>();
    handler_ = InterfaceHandler(ui_);
    EXPECT_FALSE(update());
    EXPECT_EQ(ui_->statuses().back(),
              std::wstring(status::kUpdateError) + L"code : " + std::to_wstring(c.code))
        << c.validation;
  }
}

TEST_F(PatchCycleTest, MissingTorrentFileForSecondOfThree) {
  for (int v : {1, 2, 3}) server_.publish(v, versionFiles(v));
  fs::remove(server_.root() / "pds/patch-2.zip.torrent");
  EXPECT_FALSE(update());
  expectInstalled(1);
  EXPECT_TRUE(logged(L"patch-2.zip.torrent torrent file download fail"));
  EXPECT_EQ(steps(), std::vector<std::wstring>{L"2 / 3"});
  EXPECT_EQ(ui_->statuses().back(), status::kUpdateError);
}

// The internal settings' download prefix moves both the torrent file and
// the web seed: the files live only under mirror/ here, and the torrent's
// own web seed points at a server that is gone.
TEST_F(PatchCycleTest, WebSeedOverride) {
  std::string deadBase;
  {
    PatchServer gone;
    deadBase = gone.base();
  }
  server_.publish(1, versionFiles(1));
  fs::path mirror = server_.root() / "mirror";
  fs::create_directories(mirror);
  fs::rename(server_.root() / "pds/patch-1.zip", mirror / "patch-1.zip");
  fs::remove(server_.root() / "pds/patch-1.zip.torrent");
  std::string error;
  ASSERT_TRUE(publish::writeTorrent(mirror / "patch-1.zip", {deadBase + "/pds/patch-1.zip"},
                                    mirror / "patch-1.zip.torrent", &error))
      << error;
  install_.write("data/internal.txt", "[DOWNLOADPATH]\nDOWNLOAD=" + server_.base() + "/mirror\n");
  ASSERT_TRUE(update());
  expectInstalled(1);
}

TEST_F(PatchCycleTest, SameVersionTwice) {
  server_.publish(1, versionFiles(1));
  fs::path index = server_.root() / "Update/Files/pure/urlinfo_new.ini";
  std::string text = slurp(index);
  std::string section = text.substr(text.find("[1]"));
  section.replace(1, 1, "2");
  std::string doubled = text + "\n" + section;
  doubled.replace(doubled.find("updateindex=1"), 13, "updateindex=2");
  std::ofstream(index) << doubled;
  ASSERT_TRUE(update());
  expectInstalled(1);
  int downloads = 0;
  for (const std::wstring& s : ui_->statuses()) downloads += s == status::kDownloading;
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(steps(), std::vector<std::wstring>{L"1 / 1"});
}

// A version whose files were not unpacked is never recorded, and its
// downloads stay for the next attempt.
TEST_F(PatchCycleTest, ExtractionFailureIsAnError) {
  server_.publish(1, versionFiles(1));
  ArchiveLibrary missing("/nonexistent/libQvMain.so");
  EXPECT_FALSE(update(&missing));
  EXPECT_EQ(ui_->statuses().back(), status::kUpdateError);
  EXPECT_TRUE(install_.exists("launcher/update/patch-1.zip"));
  EXPECT_TRUE(install_.exists("launcher/update/patch-1.zip.torrent"));
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
}

// A torrent that stops with an error (here: its file cannot be written)
// ends the wait instead of hanging the cycle.
TEST_F(PatchCycleTest, TorrentErrorEndsTheWait) {
  server_.publish(1, versionFiles(1));
  fs::create_directories(install_.path("launcher/update/patch-1.zip/blocked"));
  EXPECT_FALSE(update());
  EXPECT_EQ(ui_->statuses().back(), status::kUpdateError);
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
}

class ThrottledPatchCycleTest : public PatchCycleTest {
 protected:
  ThrottledPatchCycleTest() : PatchCycleTest(400000) {}
};

// Shutdown during the download: the cycle returns promptly, records
// nothing, and the next start completes without fetching again what had
// already arrived.
TEST_F(ThrottledPatchCycleTest, ShutdownDuringDownloadResumes) {
  std::map<std::string, std::string> files = {{"data/big.bin", noise(3000000, 7)}};
  server_.publish(1, files);
  std::atomic<bool> done{false};
  bool result = true;
  std::thread cycle([&] {
    result = update();
    done = true;
  });
  ASSERT_TRUE(ui_->waitFor([](const UiEvent& e) {
    return e.op == "setCurrentProgress" && e.b > 0 && e.a > e.b / 3 && e.a < e.b;
  }));
  int64_t sentBefore = server_.bytesSent();
  running_ = 0;
  auto cleared = std::chrono::steady_clock::now();
  cycle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::seconds(3));
  EXPECT_FALSE(result);
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));

  running_ = 1;
  ui_ = std::make_shared<RecordingUI>();
  handler_ = InterfaceHandler(ui_);
  ASSERT_TRUE(update());
  EXPECT_EQ(readVersionRecord(), 1);
  EXPECT_EQ(slurp(install_.path("data/big.bin")), files["data/big.bin"]);
  // Only the missing part (plus what was in flight) came again.
  EXPECT_LT(server_.bytesSent() - sentBefore, 3000000 - sentBefore / 2);
}

}  // namespace

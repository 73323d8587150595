// The patch cycle end to end on one machine: real update server on
// 127.0.0.1 filled by the operator tool, real index fetch, real torrent
// session (web seeds only), real sealed digests and real archive module;
// also its failure codes, the HTTP fallback of a torrent that gets nothing,
// and the torrent leaving the session before its files are deleted.
// Each test runs in its own process: the launcher options load once.
#include "engine/patch_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <archive.h>
#include <archive_entry.h>

#include "archive/archive_maker.h"
#include "engine/archive_library.h"
#include "engine/release_trust.h"
#include "engine/sealed_digest.h"
#include "engine/update_index.h"
#include "engine/version_record.h"
#include "keys.h"
#include "launcher/status.h"
#include "patch_server.h"
#include "platform/text_encoding.h"
#include "release.h"
#include "shell/interface_handler.h"
#include "support/fault_proxy.h"
#include "support/file_contents.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "torrent/torrent_thread.h"
#include "torrent_maker.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace status = launcher::status;

using namespace std::chrono_literals;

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
  settings.listenInterfaces = "127.0.0.1:0";
  return settings;
}

// A second player's session on 127.0.0.1 that reaches nowhere else.
lt::session_params otherPlayerParams() {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  return lt::session_params(std::move(pack));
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
    context.handler = sink_;
    context.running = &running_;
    context.stallSeconds = 10;
    return context;
  }

  // The update index task, then the patch cycle, as the engine queues them.
  // torrents_ is the cycle's torrent side while it runs.
  bool update(ArchiveLibrary* archive) {
    entries_.clear();
    latest_ = 0;
    if (!readUpdateIndex(fetch(), *sink_, entries_, latest_)) return false;
    torrentThread torrents(*sink_, loopbackSettings());
    torrents_ = &torrents;
    PatchCycleContext context;
    context.handler = sink_;
    context.torrent = &torrents;
    context.archive = archive;
    context.running = &running_;
    context.entries = &entries_;
    context.latestVersion = latest_;
    context.fetch = fetch();
    if (signed_) context.fetch.manifest = &manifest_;
    if (stall_.count() > 0) context.torrentStall = stall_;
    context.seedWhileOpen = seedWhileOpen_;
    bool result = runPatchCycle(context);
    // The launcher stays open here: what seeds, seeds.
    if (whileOpen_) whileOpen_(torrents);
    torrents_ = nullptr;
    return result;
  }
  bool update() {
    ArchiveLibrary library(QVMAIN_PATH);
    return update(&library);
  }

  // Signed mode from now on: the manifest is fetched and judged as the
  // engine's task does, and the cycle checks every file against it.
  void trustSignedReleases() {
    TrustSettings trust;
    trust.signedReleases = true;
    std::optional<Ed25519PublicKey> key = parsePublicKey(server_.signingPublicKeyText());
    ASSERT_TRUE(key.has_value());
    trust.keys = {*key};
    ASSERT_EQ(fetchTrustedManifest(fetch(), trust, *sink_, manifest_, currentUtcSeconds()), 0);
    signed_ = true;
  }

  // A fresh recorder, as at a new start.
  void restart() {
    ui_ = std::make_shared<RecordingUI>();
    handler_ = InterfaceHandler(ui_);
  }

  fs::path indexFile() const { return server_.root() / "Update/Files/pure/urlinfo_new.ini"; }

  // Replaces version's published archive by these bytes, with a torrent
  // whose web seed is webSeedBase + "/pds/<archive>" (this server by
  // default) and a sealed digest that matches them.
  void republishArchive(int version, const std::string& bytes, const std::string& webSeedBase = "") {
    const std::string name = "patch-" + std::to_string(version) + ".zip";
    const fs::path archive = server_.root() / "pds" / name;
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    std::string error;
    ASSERT_TRUE(publish::writeTorrent(archive,
                                      {(webSeedBase.empty() ? server_.base() : webSeedBase) + "/pds/" + name},
                                      server_.root() / "pds" / (name + ".torrent"), &error))
        << error;
    std::string sealed;
    ASSERT_TRUE(publish::sealFile(archive, server_.publicKeyDer(), sealed, &error)) << error;
    setValidation(sealed, version);
  }

  // The validation of version in the index (by default its first).
  void setValidation(const std::string& sealed, int version = 0) {
    std::string text = slurp(indexFile());
    size_t from = version == 0 ? 0 : text.find("version=" + std::to_string(version) + "\n");
    ASSERT_NE(from, std::string::npos);
    size_t at = text.find("validation=", from);
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find('\n', at);
    text = text.substr(0, at) + "validation=" + sealed + (end == std::string::npos ? "\n" : text.substr(end));
    std::ofstream(indexFile(), std::ios::trunc) << text;
  }

  // The base address of a server that is gone: connections to it are refused.
  static std::string deadBase() {
    PatchServer gone;
    return gone.base();
  }

  bool narrowLogged(const std::string& line) const {
    std::vector<std::string> lines = ui_->narrowLogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The narrow line that begins with prefix; empty when there is none.
  std::string narrowLineStarting(const std::string& prefix) const {
    for (const std::string& line : ui_->narrowLogLines())
      if (line.starts_with(prefix)) return line;
    return {};
  }
  // Position of the first log line (wide or narrow) that begins with
  // prefix among all events; -1 when none does.
  long eventIndexOf(const std::string& prefix) const {
    std::vector<UiEvent> events = ui_->events();
    std::wstring wide(prefix.begin(), prefix.end());
    for (size_t i = 0; i < events.size(); ++i) {
      if ((events[i].op == "appendLogA" && events[i].narrowText.starts_with(prefix)) ||
          (events[i].op == "appendLog" && events[i].text.starts_with(wide))) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  void expectInstalled(int version) {
    EXPECT_EQ(readVersionRecord(), version);
    for (const auto& [name, contents] : versionFiles(version)) {
      EXPECT_EQ(slurp(install_.path(name)), contents) << name;
    }
  }

  uint64_t archiveBytes(int version, const std::string& type = "zip") const {
    return fs::file_size(server_.root() / "pds" / publish::archiveNameFor(version, type));
  }
  // The step text at the start of version index of count: its archive's
  // size, and the whole update's.
  static std::wstring versionStep(int index, int count, uint64_t bytes, uint64_t total,
                                  bool complete = true) {
    std::wstring text =
        std::to_wstring(index) + L" / " + std::to_wstring(count) + L" : " + downloadSizeText(bytes);
    if (count > 1)
      text += L" (update " + std::wstring(complete ? L"" : L"at least ") + downloadSizeText(total) + L")";
    return text;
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
  // What the update reports to: the handler, or a test's observer of it.
  EngineSink* sink_ = &handler_;
  torrentThread* torrents_ = nullptr;
  // The cycle's stall limit; zero keeps the settings' value.
  std::chrono::milliseconds stall_{0};
  bool seedWhileOpen_ = true;
  // Called after the cycle, before the torrent side is destroyed.
  std::function<void(torrentThread&)> whileOpen_;
  std::atomic<int> running_{1};
  std::vector<UpdateIndexEntry> entries_;
  int32_t latest_ = 0;
  ReleaseManifest manifest_;
  bool signed_ = false;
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
  // Each version names its download and the update's; the counter ends.
  const uint64_t first = archiveBytes(1);
  const uint64_t second = archiveBytes(2, "tar.zst");
  EXPECT_EQ(steps(), (std::vector<std::wstring>{versionStep(1, 2, first, first + second),
                                                versionStep(2, 2, second, first + second), L"2 / 2"}));
  EXPECT_TRUE(narrowLogged("update download : " + std::to_string(first + second) + " bytes in 2 versions"));
  EXPECT_TRUE(narrowLogged("version download : " + std::to_string(second) + " bytes"));
  // Archives and torrent files of installed versions are cleaned up.
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip"));
  EXPECT_FALSE(install_.exists("launcher/update/patch-2.tar.zst.torrent"));
  // The end: both bars full, the game ready, then the word (the torrent
  // side's lines at its shutdown follow).
  std::vector<UiEvent> events = ui_->events();
  while (!events.empty() && events.back().op == "appendLogA") events.pop_back();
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
  const uint64_t both = archiveBytes(101) + archiveBytes(102);
  EXPECT_EQ(steps(), (std::vector<std::wstring>{versionStep(1, 2, archiveBytes(101), both),
                                                versionStep(2, 2, archiveBytes(102), both), L"2 / 2"}));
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
  EXPECT_TRUE(narrowLogged("download fail : HTTP 404"));
  // Only the first version's size was known: the torrent files are all
  // fetched first, and the second one's failed.
  EXPECT_EQ(steps(), (std::vector<std::wstring>{versionStep(1, 3, archiveBytes(1), archiveBytes(1), false),
                                                L"2 / 3"}));
  EXPECT_TRUE(
      narrowLogged("update download : at least " + std::to_string(archiveBytes(1)) + " bytes in 3 versions"));
  EXPECT_EQ(ui_->statuses().back(), std::wstring(status::kUpdateError) + L"code : 6");
}

// A torrent file that never ends is cut off at kMaxTorrentFileBytes: the
// version's torrent file could not be fetched (code 6), and nothing of the
// filler is left in launcher/update.
TEST_F(PatchCycleTest, EndlessTorrentFileIsCutOffAtTheCap) {
  server_.publish(1, versionFiles(1));
  const std::string base = server_.base();
  FaultProxy proxy(std::stoi(base.substr(base.rfind(':') + 1)));
  proxy.setFault("/patch-1.zip.torrent", Fault::kEndless);
  install_.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"" + proxy.base() +
                                            "\"/><second value=\"" + proxy.base() + "\"/></info>");
  EXPECT_FALSE(update());
  EXPECT_EQ(proxy.faulted(), 1);
  EXPECT_EQ(ui_->statuses().back(), std::wstring(status::kUpdateError) + L"code : 6");
  EXPECT_TRUE(narrowLogged("download fail : longer than the " + std::to_string(kMaxTorrentFileBytes) +
                           " bytes expected (cut off there)"));
  EXPECT_TRUE(logged(L"patch-1.zip.torrent torrent file download fail"));
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip.torrent"));
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
}

// Signed, a listed size is an upper bound, not a licence: a torrent file
// the manifest lists at 2^64-1 bytes is still cut off at
// kMaxTorrentFileBytes, refused as not signed (code 18), and nothing of the
// filler is left.
TEST_F(PatchCycleTest, SignedTorrentFileListedAtAnySizeIsCutOffAtTheCap) {
  server_.enableSigning();
  server_.publish(1, versionFiles(1));
  ReleaseManifest manifest = server_.manifest();
  manifest.serial += 1;
  manifest.files.at("pds/patch-1.zip.torrent").size = UINT64_MAX;
  server_.writeManifest(manifest, server_.signingKey());
  const std::string base = server_.base();
  FaultProxy proxy(std::stoi(base.substr(base.rfind(':') + 1)));
  proxy.setFault("/patch-1.zip.torrent", Fault::kEndless);
  install_.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"" + proxy.base() +
                                            "\"/><second value=\"" + proxy.base() + "\"/></info>");
  trustSignedReleases();
  EXPECT_FALSE(update());
  EXPECT_EQ(proxy.faulted(), 1);
  EXPECT_EQ(ui_->statuses().back(), launcher::failureStatus(launcher::failure::kFileNotAsSigned));
  EXPECT_TRUE(
      narrowLogged("release check fail : pds/patch-1.zip.torrent : longer than the " +
                   std::to_string(kMaxTorrentFileBytes) +
                   " bytes the launcher takes of it (the release manifest lists 18446744073709551615)"))
      << ::testing::PrintToString(ui_->narrowLogLines());
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip.torrent"));
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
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
  EXPECT_EQ(steps(),
            (std::vector<std::wstring>{versionStep(1, 1, archiveBytes(1), archiveBytes(1)), L"1 / 1"}));
}

// A version whose files were not unpacked is never recorded, and its
// downloads stay for the next attempt.
TEST_F(PatchCycleTest, ExtractionFailureIsAnError) {
  server_.publish(1, versionFiles(1));
  ArchiveLibrary missing("/nonexistent/libQvMain.so");
  EXPECT_FALSE(update(&missing));
  EXPECT_EQ(ui_->statuses().back(), std::wstring(status::kUpdateError) + L"code : 20");
  EXPECT_TRUE(
      narrowLogged("extract fail : 20 (no archive module: libQvMain.so missing or without ExtractEx)"));
  EXPECT_TRUE(install_.exists("launcher/update/patch-1.zip"));
  EXPECT_TRUE(install_.exists("launcher/update/patch-1.zip.torrent"));
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
}

// A torrent that stops with an error (here: its file cannot be written)
// ends the wait instead of hanging the cycle; the HTTP fallback cannot
// write there either, and the log says why at each step.
TEST_F(PatchCycleTest, TorrentErrorEndsTheWait) {
  server_.publish(1, versionFiles(1));
  fs::create_directories(install_.path("launcher/update/patch-1.zip/blocked"));
  EXPECT_FALSE(update());
  EXPECT_EQ(ui_->statuses().back(), std::wstring(status::kUpdateError) + L"code : 7");
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
  const std::string stopped = "torrent stopped : patch-1.zip : file patch-1.zip : ";
  EXPECT_GT(narrowLineStarting(stopped).size(), stopped.size())
      << ::testing::PrintToString(ui_->narrowLogLines());
  // The torrent side's own line, read at the latest when the session ends.
  EXPECT_FALSE(narrowLineStarting("patch-1.zip file error : ").empty());
  EXPECT_FALSE(narrowLineStarting("download fail : cannot open ").empty());
  EXPECT_TRUE(logged(L"patch-1.zip archive download fail"));
}

// Failures of the download steps end the update with their code, and the
// log says why: the server's answer, then what it meant.
TEST_F(PatchCycleTest, DownloadFailureCodes) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;
    std::vector<std::wstring> wideLines;   // logged exactly
    std::vector<std::string> narrowLines;  // logged exactly
  };
  const Case cases[] = {
      {"torrent file on neither server",
       [&] { fs::remove(server_.root() / "pds/patch-1.zip.torrent"); },
       launcher::failure::kTorrentFileUnavailable,
       {L"patch-1.zip.torrent torrent file download fail"},
       {"download fail : HTTP 404"}},
      {"torrent file that is no torrent",
       [&] { std::ofstream(server_.root() / "pds/patch-1.zip.torrent") << "<html>maintenance</html>"; },
       launcher::failure::kTorrentFileUnavailable,
       {L"patch-1.zip.torrent torrent file unusable"},
       {}},
      {"archive neither in the swarm nor over HTTP",
       [&] {
         // The web seed is gone, and so is the archive on the download path.
         republishArchive(1, slurp(server_.root() / "pds/patch-1.zip"), deadBase());
         fs::remove(server_.root() / "pds/patch-1.zip");
       },
       launcher::failure::kArchiveUnavailable,
       {L"archive over HTTP : patch-1.zip", L"patch-1.zip archive download fail"},
       {"download fail : HTTP 404"}},
  };
  stall_ = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.publish(1, versionFiles(1));
    c.prepare();
    fs::remove_all(install_.path("launcher/update"));
    restart();
    EXPECT_FALSE(update());
    EXPECT_EQ(ui_->statuses().back(),
              std::wstring(status::kUpdateError) + L"code : " + std::to_wstring(c.code));
    EXPECT_EQ(launcher::failureCode(ui_->statuses().back()), c.code);
    for (const std::wstring& line : c.wideLines) EXPECT_TRUE(logged(line)) << platform::narrow(line);
    for (const std::string& line : c.narrowLines) EXPECT_TRUE(narrowLogged(line)) << line;
    EXPECT_FALSE(install_.exists("launcher/version.cfg"));
    EXPECT_FALSE(install_.exists("data/v1.txt"));
  }
}

// A torrent whose web seed answers every range request with the whole file
// (status 200, as simple static servers do) and which has no peer gets no
// payload at all: after the stall limit the cycle says why, takes the
// torrent out of the session and fetches the archive over plain HTTP, then
// goes on as usual.
TEST_F(PatchCycleTest, StalledTorrentFallsBackToHttp) {
  // Larger than the 16 MiB the library asks a web seed for at once, so no
  // whole-file answer fits a request.
  std::map<std::string, std::string> files = {{"data/big.bin", noise(20u << 20, 5)},
                                              {"data/v1.txt", "version 1"}};
  server_.publish(1, files);
  server_.setIgnoreRange(true);
  stall_ = 2s;
  ASSERT_TRUE(update());
  EXPECT_EQ(readVersionRecord(), 1);
  EXPECT_TRUE(slurp(install_.path("data/big.bin")) == files["data/big.bin"]);
  using namespace status;
  EXPECT_EQ(ui_->statuses(), (std::vector<std::wstring>{kReadyUpdate, kDownloading, kArrangement, kExtracting,
                                                        kUpdateComplete}));
  const std::string seed = server_.base() + "/pds/patch-1.zip";
  // Why: the web seed's line (logged once), which the stall line repeats
  // when the torrent side had read it by then.
  const std::string seedError = "patch-1.zip web seed error : " + seed + " : invalid HTTP range";
  std::vector<std::string> lines = ui_->narrowLogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), seedError), 1) << ::testing::PrintToString(lines);
  const std::string stall = narrowLineStarting("torrent stall : ");
  EXPECT_TRUE(
      stall == "torrent stall : patch-1.zip received no data for 2 s (0 peers, 1 web seeds) : " + seedError ||
      stall ==
          "torrent stall : patch-1.zip received no data for 2 s (0 peers, 1 web seeds) : no peer, and "
          "the web seeds sent nothing")
      << stall;
  // Out of the session before the HTTP download writes the file.
  long removed = eventIndexOf("patch-1.zip removed from the session");
  long overHttp = eventIndexOf("archive over HTTP : patch-1.zip");
  ASSERT_GE(removed, 0);
  EXPECT_LT(removed, overHttp);
  EXPECT_TRUE(logged(L"patch-1.zip archive download"));
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip"));
}

// The fallback resumes what is on disk: a partial archive (here left by an
// earlier attempt) whose web seed is gone. The torrent finds the whole
// pieces of it, gets nothing more, and the HTTP download asks only for the
// rest.
TEST_F(PatchCycleTest, StalledTorrentResumesThePartialArchiveWithRange) {
  std::map<std::string, std::string> files = {{"data/big.bin", noise(3000000, 9)},
                                              {"data/v1.txt", "version 1"}};
  server_.publish(1, files);
  const std::string archive = slurp(server_.root() / "pds/patch-1.zip");
  republishArchive(1, archive, deadBase());
  const size_t partial = archive.size() * 3 / 5;
  install_.write("launcher/update/patch-1.zip", archive.substr(0, partial));
  stall_ = 2s;
  int64_t sentBefore = server_.bytesSent();
  int rangesBefore = server_.rangeRequests();
  ASSERT_TRUE(update());
  EXPECT_EQ(readVersionRecord(), 1);
  EXPECT_TRUE(slurp(install_.path("data/big.bin")) == files["data/big.bin"]);
  std::string resumed = narrowLineStarting("download resumed at byte ");
  ASSERT_FALSE(resumed.empty());
  int64_t kept = std::stoll(resumed.substr(std::string("download resumed at byte ").size()));
  // Whole pieces only: at least one, never more than what was on disk.
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, static_cast<int64_t>(partial));
  EXPECT_EQ(server_.rangeRequests() - rangesBefore, 1);
  // The rest of the archive, the index and the torrent file; not the part kept.
  EXPECT_LT(server_.bytesSent() - sentBefore, static_cast<int64_t>(archive.size()) - kept + 100000);
  EXPECT_TRUE(
      narrowLineStarting("torrent stall : patch-1.zip received no data for 2 s (0 peers, 1 web seeds) : ")
          .ends_with(" : no peer, and the web seeds sent nothing"))
      << narrowLineStarting("torrent stall : ");
}

// Unpacking failures carry the archive module's own code.
TEST_F(PatchCycleTest, ExtractionFailureCodes) {
  struct Case {
    const char* name;
    std::function<std::string()> archive;
    int code;
    std::string line;
  };
  const fs::path made = install_.root().parent_path() / (install_.root().filename().string() + "-made.zip");
  auto zipOf = [&](ArchiveFormat format, const std::vector<ArchiveItem>& items) {
    EXPECT_TRUE(makeArchive(made, format, items));
    std::string bytes = slurp(made);
    fs::remove(made);
    return bytes;
  };
  const Case cases[] = {
      {"an entry climbing out of the installation",
       [&] { return zipOf(ArchiveFormat::Zip, {ArchiveItem::file("../escaped.txt", "escaped")}); }, 25,
       "extract fail : 25 (module code 5: an entry was refused as unsafe)"},
      {"a damaged entry",
       [&] {
         std::string bytes =
             zipOf(ArchiveFormat::ZipStored, {ArchiveItem::file("data/x.bin", noise(200000, 4))});
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
         return bytes;
       },
       23, "extract fail : 23 (module code 3: corrupt or truncated archive data)"},
  };
  server_.publish(1, versionFiles(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    republishArchive(1, c.archive());
    fs::remove_all(install_.path("launcher/update"));
    restart();
    EXPECT_FALSE(update());
    EXPECT_EQ(ui_->statuses().back(),
              std::wstring(status::kUpdateError) + L"code : " + std::to_wstring(c.code));
    EXPECT_TRUE(narrowLogged(c.line)) << ::testing::PrintToString(ui_->narrowLogLines());
    EXPECT_FALSE(install_.exists("launcher/version.cfg"));
    // The downloads stay for the next attempt.
    EXPECT_TRUE(install_.exists("launcher/update/patch-1.zip"));
  }
  EXPECT_FALSE(fs::exists(install_.root().parent_path() / "escaped.txt"));
}

// A version whose record cannot be written ends the update with code 8
// instead of a success: the files are unpacked, but nothing says so, and
// the next start applies the version again.
TEST_F(PatchCycleTest, UnwritableRecordIsCode8AndTheNextStartAppliesTheVersionAgain) {
  server_.publish(1, versionFiles(1));
  server_.publish(2, versionFiles(2));
  // A folder where the record's temporary file goes stops even root.
  fs::create_directories(install_.path("launcher/version.cfg.temp/blocked"));
  EXPECT_FALSE(update());
  EXPECT_EQ(ui_->statuses().back(), std::wstring(status::kUpdateError) + L"code : 8");
  EXPECT_TRUE(narrowLineStarting("version record write fail : 1 : cannot create ")
                  .ends_with("launcher/version.cfg.temp (not a regular file (a folder))"))
      << narrowLineStarting("version record write fail : ");
  EXPECT_EQ(slurp(install_.path("data/v1.txt")), "version 1");
  EXPECT_FALSE(install_.exists("data/v2.txt")) << "the cycle stopped at the version it could not record";
  EXPECT_FALSE(install_.exists("launcher/version.cfg"));
  EXPECT_EQ(steps(), (std::vector<std::wstring>{
                         versionStep(1, 2, archiveBytes(1), archiveBytes(1) + archiveBytes(2)), L"1 / 2"}));

  fs::remove_all(install_.path("launcher/version.cfg.temp"));
  restart();
  ASSERT_TRUE(update());
  expectInstalled(2);
  int downloads = 0;
  for (const std::wstring& s : ui_->statuses()) downloads += s == status::kDownloading;
  EXPECT_EQ(downloads, 2);
}

// Reports, when the torrent side says it removed a torrent, whether the
// torrent's files were still there and whether the session still held a
// torrent: removal must come before the files go.
class RemovalWatch : public InterfaceHandler {
 public:
  struct Seen {
    bool archive = false;
    bool torrentFile = false;
    size_t inSession = 0;
  };

  RemovalWatch(const std::shared_ptr<RecordingUI>& ui, const TempInstall& install,
               torrentThread* const& torrents)
      : InterfaceHandler(ui), install_(install), torrents_(torrents) {}

  void appendLogA(const std::string& line) override {
    if (line.ends_with(" removed from the session") && torrents_ != nullptr) {
      Seen now{install_.exists("launcher/update/patch-1.zip"),
               install_.exists("launcher/update/patch-1.zip.torrent"),
               torrents_->session().get_torrents().size()};
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(now);
    }
    InterfaceHandler::appendLogA(line);
  }

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  const TempInstall& install_;
  torrentThread* const& torrents_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;  // guarded by mutex_
};

// On every path that deletes a torrent's files, the torrent has left the
// session first (with torrent.seed_while_open = 0 for an installed version).
TEST_F(PatchCycleTest, TorrentLeavesTheSessionBeforeItsFilesAreDeleted) {
  seedWhileOpen_ = false;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int code;  // 0: complete
    bool archiveAfter;
    bool torrentFileAfter;
    // Short only where the torrent cannot get anything: elsewhere a slow
    // machine must not turn the torrent's download into the fallback.
    std::chrono::milliseconds stall;
  };
  const Case cases[] = {
      {"installed", [] {}, 0, false, false, 0ms},
      {"digest mismatch",
       [&] {
         std::string sealed;
         ASSERT_TRUE(publish::sealText(server_.publicKeyDer(), std::string(40, 'A'), sealed, nullptr));
         setValidation(sealed);
       },
       4, false, true, 0ms},
      {"a partial archive resumed over HTTP, then installed",
       [&] {
         std::string archive = slurp(server_.root() / "pds/patch-1.zip");
         republishArchive(1, archive, deadBase());
         install_.write("launcher/update/patch-1.zip", archive.substr(0, archive.size() / 2));
       },
       0, false, false, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stall_ = c.stall;
    fs::remove_all(install_.path("launcher/update"));
    fs::remove(install_.path("launcher/version.cfg"));
    server_.publish(1, versionFiles(1));
    c.prepare();
    restart();
    RemovalWatch watch(ui_, install_, torrents_);
    sink_ = &watch;
    bool done = update();
    sink_ = &handler_;
    EXPECT_EQ(done, c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(launcher::failureCode(ui_->statuses().back()), c.code);
    }
    std::vector<RemovalWatch::Seen> seen = watch.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].archive) << "the archive was deleted while the torrent was in the session";
    EXPECT_TRUE(seen[0].torrentFile) << "the torrent file was deleted while the torrent was in the session";
    EXPECT_EQ(seen[0].inSession, 0u);
    EXPECT_EQ(install_.exists("launcher/update/patch-1.zip"), c.archiveAfter);
    EXPECT_EQ(install_.exists("launcher/update/patch-1.zip.torrent"), c.torrentFileAfter);
  }
}

// A recorded version's torrent seeds from the installation while the
// launcher stays open, and another player's session, which knows no web
// seed, downloads the archive from it; at shutdown the uploaded bytes are
// logged, and the archive and torrent file are deleted after the session
// has gone.
TEST_F(PatchCycleTest, RecordedVersionSeedsUntilShutdownThenItsFilesGo) {
  server_.publish(1, versionFiles(1));
  server_.publish(2, versionFiles(2));
  const std::string archive = slurp(server_.root() / "pds/patch-1.zip");
  const fs::path otherPlayer = install_.path("other-player");
  bool downloaded = false;
  whileOpen_ = [&](torrentThread& torrents) {
    for (const char* file : {"patch-1.zip", "patch-1.zip.torrent", "patch-2.zip", "patch-2.zip.torrent"}) {
      EXPECT_TRUE(install_.exists(std::string("launcher/update/") + file)) << file;
    }
    std::vector<lt::torrent_handle> open = torrents.session().get_torrents();
    ASSERT_EQ(open.size(), 2u);
    for (const lt::torrent_handle& torrent : open) EXPECT_TRUE(torrent.status().is_seeding);
    EXPECT_TRUE(torrents.isSeedingFile(install_.path("launcher/update/patch-1.zip").string()));

    lt::session other(otherPlayerParams());
    lt::add_torrent_params add;
    add.ti =
        std::make_shared<lt::torrent_info>(install_.path("launcher/update/patch-1.zip.torrent").string());
    add.ti->set_web_seeds({});
    add.save_path = otherPlayer.string();
    lt::torrent_handle fetching = other.add_torrent(std::move(add));
    fetching.connect_peer({lt::make_address_v4("127.0.0.1"), torrents.session().listen_port()});
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !fetching.status().is_seeding && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    downloaded = fetching.status().is_seeding;
  };
  ASSERT_TRUE(update());
  expectInstalled(2);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(slurp(otherPlayer / "patch-1.zip"), archive);

  EXPECT_TRUE(narrowLogged("patch-1.zip seeding until the launcher closes"));
  const std::string seeded = narrowLineStarting("seeded ");
  ASSERT_FALSE(seeded.empty());
  long long bytes = std::atoll(seeded.c_str() + std::strlen("seeded "));
  EXPECT_GE(bytes, static_cast<long long>(archive.size())) << seeded;
  EXPECT_TRUE(narrowLogged("seeded " + std::to_string(bytes) + " bytes of patch-1.zip"));
  EXPECT_TRUE(narrowLineStarting("seeded 0 bytes of patch-2.zip").size() > 0);
  EXPECT_FALSE(narrowLineStarting("patch-1.zip removed from the session").size() > 0);
  for (const char* file : {"patch-1.zip", "patch-1.zip.torrent", "patch-2.zip", "patch-2.zip.torrent"}) {
    EXPECT_FALSE(install_.exists(std::string("launcher/update/") + file)) << file;
  }
}

// A launcher killed while it seeded leaves a recorded version's archive and
// torrent file behind; the next start deletes them.
TEST_F(PatchCycleTest, LeftoversOfRecordedVersionsGoAtTheNextStart) {
  server_.publish(1, versionFiles(1));
  ASSERT_TRUE(update());
  install_.write("launcher/update/patch-1.zip", slurp(server_.root() / "pds/patch-1.zip"));
  install_.write("launcher/update/patch-1.zip.torrent", slurp(server_.root() / "pds/patch-1.zip.torrent"));
  server_.publish(2, versionFiles(2));
  restart();

  ASSERT_TRUE(update());

  expectInstalled(2);
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip"));
  EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip.torrent"));
  EXPECT_TRUE(narrowLogged("leftover of version 1 deleted : " +
                           install_.path("launcher/update/patch-1.zip").string()));
  EXPECT_TRUE(narrowLogged("leftover of version 1 deleted : " +
                           install_.path("launcher/update/patch-1.zip.torrent").string()));
  // Nothing else is taken for a leftover.
  std::vector<std::string> lines = ui_->narrowLogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("leftover of "); }),
            2);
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

// ---- Delta versions: an archive of what changed, patches against the
// installed files, and the targets whose base did not match fetched whole.

// The files of a version whose shared data changes in place between
// versions (so that it travels as a patch), one file of its own, a readme
// every version rewrites and a file no version changes.
std::map<std::string, std::string> deltaVersionFiles(int version) {
  std::string common = noise(300000, 1);
  std::string other = noise(120000, 2);
  for (int v = 2; v <= version; ++v) {
    const std::string mark = "edit of version " + std::to_string(v);
    common.replace(static_cast<size_t>(v) * 20000, mark.size(), mark);
    other.replace(static_cast<size_t>(v) * 9000, mark.size(), mark);
  }
  return {{"data/common.bin", common},
          {"data/other.bin", other},
          {"data/same.bin", noise(50000, 3)},
          {"data/v" + std::to_string(version) + ".txt", "version " + std::to_string(version)},
          {"readme.txt", "readme of " + std::to_string(version)}};
}

class DeltaCycleTest : public PatchCycleTest {
 protected:
  // Version 1 whole, 2 as a delta (with at least one patch: the update
  // downloads less than what changed), 3 whole.
  void publishThree() {
    server_.publish(1, deltaVersionFiles(1));
    std::vector<publish::DeltaFile> made;
    server_.publishDelta(2, deltaVersionFiles(2), "zip", &made);
    int patches = 0;
    for (const publish::DeltaFile& file : made) patches += file.kind == publish::DeltaFile::Kind::Patch;
    ASSERT_GE(patches, 2) << "data/common.bin and data/other.bin go as patches";
    ASSERT_LT(archiveBytes(2), 100000u) << "the delta holds what changed, not the changed files";
    server_.publish(3, deltaVersionFiles(3));
  }

  // The installation at version (0: empty), as an earlier update left it.
  void installVersion(int version) {
    for (const auto& entry : fs::directory_iterator(install_.root()))
      if (entry.path().filename() != "launcher") fs::remove_all(entry.path());
    fs::remove_all(install_.path("launcher/update"));
    fs::remove(install_.path("launcher/version.cfg"));
    for (int v = 1; v <= version; ++v)
      for (const auto& [name, contents] : deltaVersionFiles(v)) install_.write(name, contents);
    if (version > 0) {
      ASSERT_TRUE(writeVersionRecord(version));
    }
  }

  // "" when the game files of the installation (all but launcher/) are
  // those of the server's full installation, byte for byte; else the first
  // difference.
  // The game files of the installation: all but launcher/.
  std::map<std::string, std::string> gameFiles() const {
    std::map<std::string, std::string> installed;
    for (const auto& entry : fs::recursive_directory_iterator(install_.root())) {
      std::string name = fs::relative(entry.path(), install_.root()).string();
      if (entry.is_regular_file() && !name.starts_with("launcher/")) installed[name] = slurp(entry.path());
    }
    return installed;
  }

  std::string differenceFromReal() const {
    std::map<std::string, std::string> real;
    const std::map<std::string, std::string> installed = gameFiles();
    const fs::path realRoot = server_.root() / "pds/Real";
    for (const auto& entry : fs::recursive_directory_iterator(realRoot))
      if (entry.is_regular_file()) real[fs::relative(entry.path(), realRoot).string()] = slurp(entry.path());
    for (const auto& [name, contents] : real) {
      auto found = installed.find(name);
      if (found == installed.end()) return name + " is missing";
      if (found->second != contents) return name + " differs";
    }
    for (const auto& [name, contents] : installed)
      if (real.count(name) == 0) return name + " is not in pds/Real";
    return {};
  }

  std::string sideFile(int version) const {
    return install_.path("launcher/update/patch-" + std::to_string(version) + ".zip.unpatched").string();
  }
};

// 0 -> 3 and 1 -> 3 through a delta version both end with the full
// installation and record 3; every base matched, so nothing is fetched
// whole.
TEST_F(DeltaCycleTest, ThreeVersionsWithADeltaEndAsTheFullInstallation) {
  publishThree();
  for (int start : {0, 1}) {
    SCOPED_TRACE("from version " + std::to_string(start));
    installVersion(start);
    restart();
    ASSERT_TRUE(update()) << ::testing::PrintToString(ui_->narrowLogLines());
    EXPECT_EQ(readVersionRecord(), 3);
    EXPECT_EQ(differenceFromReal(), "");
    EXPECT_TRUE(narrowLineStarting("delta fallback").empty());
    EXPECT_FALSE(fs::exists(sideFile(2)));
    uint64_t total = archiveBytes(2) + archiveBytes(3) + (start == 0 ? archiveBytes(1) : 0);
    EXPECT_TRUE(narrowLogged("update download : " + std::to_string(total) + " bytes in " +
                             std::to_string(3 - start) + " versions"));
  }
}

// A player's damaged, missing or edited base: the module leaves it, the
// cycle fetches it whole from pds/Real and records the version.
TEST_F(DeltaCycleTest, AMismatchedBaseIsFetchedWhole) {
  server_.publish(1, deltaVersionFiles(1));
  server_.publishDelta(2, deltaVersionFiles(2));
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"damaged",
       [&] {
         std::string bytes = slurp(install_.path("data/common.bin"));
         bytes[777] = static_cast<char>(bytes[777] ^ 0x5A);
         install_.write("data/common.bin", bytes);
       }},
      {"missing", [&] { fs::remove(install_.path("data/common.bin")); }},
      {"shorter", [&] { install_.write("data/common.bin", "edited by the player"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installVersion(1);
    c.damage();
    restart();
    ASSERT_TRUE(update()) << ::testing::PrintToString(ui_->narrowLogLines());
    EXPECT_EQ(readVersionRecord(), 2);
    EXPECT_EQ(differenceFromReal(), "");
    EXPECT_TRUE(
        narrowLogged("delta fallback : 1 files did not match the base of their patch and are fetched whole"));
    EXPECT_TRUE(logged(L"delta fallback : data/common.bin fetched whole (300000 bytes)"));
    EXPECT_TRUE(narrowLogged("delta fallback : 1 fetched, 0 already as listed, 0 failed"));
    EXPECT_FALSE(fs::exists(sideFile(2)));
    // The fallback comes before the record.
    EXPECT_EQ(ui_->statuses().back(), status::kUpdateComplete);
  }
}

// When the full installation cannot give the file either, the version is
// not recorded and the update ends with code 12; the player's file stays.
TEST_F(DeltaCycleTest, AFallbackThatFailsEndsWithItsCode) {
  struct Case {
    const char* name;
    std::function<void()> breakServer;
    std::wstring line;
  };
  const fs::path realCopy = server_.root() / "pds/Real/data/common.bin";
  const Case cases[] = {
      {"the server's copy missing", [&] { fs::remove(realCopy); },
       L"delta fallback fail : data/common.bin (its download failed or does not match the file list)"},
      {"the server's copy wrong", [&] { std::ofstream(realCopy, std::ios::trunc) << noise(300000, 99); },
       L"delta fallback fail : data/common.bin (its download failed or does not match the file list)"},
  };
  server_.publish(1, deltaVersionFiles(1));
  server_.publishDelta(2, deltaVersionFiles(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakServer();
    installVersion(1);
    install_.write("data/common.bin", "edited by the player");
    restart();
    EXPECT_FALSE(update());
    EXPECT_EQ(ui_->statuses().back(), launcher::failureStatus(launcher::failure::kRepairFailed));
    EXPECT_TRUE(logged(c.line)) << ::testing::PrintToString(ui_->logLines());
    EXPECT_TRUE(narrowLogged("delta fallback : 0 fetched, 0 already as listed, 1 failed"));
    EXPECT_EQ(readVersionRecord(), 1);
    EXPECT_EQ(slurp(install_.path("data/common.bin")), "edited by the player");
    // Kept for the next attempt, which unpacks the version again.
    EXPECT_TRUE(fs::exists(sideFile(2)));
  }
}

// Reads every entry of an archive (path -> contents).
std::vector<std::pair<std::string, std::string>> archiveEntries(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> entries;
  struct archive* reader = archive_read_new();
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  EXPECT_EQ(archive_read_open_memory(reader, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    std::string data;
    char buffer[65536];
    for (la_ssize_t n; (n = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
      data.append(buffer, static_cast<size_t>(n));
    entries.emplace_back(archive_entry_pathname(entry), data);
  }
  archive_read_free(reader);
  return entries;
}

// A hostile delta archive whose patch produces something else than its
// manifest promises (the manifest's result digest changed, the archive
// resealed so that the digest check passes) is refused, and nothing of the
// installation is replaced.
TEST_F(DeltaCycleTest, AResultThatIsNotTheManifestsIsRefused) {
  server_.publish(1, deltaVersionFiles(1));
  server_.publishDelta(2, deltaVersionFiles(2));
  std::vector<ArchiveItem> items;
  bool changed = false;
  for (auto [name, data] : archiveEntries(slurp(server_.root() / "pds/patch-2.zip"))) {
    if (name == ".qvdelta/manifest") {
      // The result digest is the fifth field of the common file's line.
      size_t line = data.find(" data/common.bin\n");
      ASSERT_NE(line, std::string::npos) << data;
      size_t start = data.rfind('\n', line) + 1;
      std::istringstream fields(data.substr(start, line - start));
      std::string word;
      std::vector<std::string> words;
      while (fields >> word) words.push_back(word);
      ASSERT_EQ(words.size(), 7u) << data;
      size_t digest = data.find(words[5], start);
      data[digest] = data[digest] == '0' ? '1' : '0';
      changed = true;
    }
    items.push_back(ArchiveItem::file(name, data));
  }
  ASSERT_TRUE(changed);
  const fs::path made =
      install_.root().parent_path() / (install_.root().filename().string() + "-hostile.zip");
  ASSERT_TRUE(makeArchive(made, ArchiveFormat::Zip, items));
  republishArchive(2, slurp(made));
  fs::remove(made);

  installVersion(1);
  const std::map<std::string, std::string> before = gameFiles();
  EXPECT_FALSE(update());
  EXPECT_EQ(ui_->statuses().back(), std::wstring(status::kUpdateError) + L"code : 23");
  EXPECT_TRUE(narrowLogged("extract fail : 23 (module code 3: corrupt or truncated archive data)"));
  EXPECT_EQ(readVersionRecord(), 1);
  // No file replaced, none added: the refused patch comes before the
  // archive's whole entries, and the extraction ends there.
  const std::map<std::string, std::string> after = gameFiles();
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [name, contents] : before) {
    auto found = after.find(name);
    EXPECT_TRUE(found != after.end() && found->second == contents) << name << " was replaced or removed";
  }
}

// Clears the running flag when a log line begins with a prefix, as the
// engine's shutdown does in the middle of whatever runs.
class StopAtLine : public InterfaceHandler {
 public:
  StopAtLine(const std::shared_ptr<RecordingUI>& ui, std::atomic<int>& running, std::string prefix)
      : InterfaceHandler(ui), running_(running), prefix_(std::move(prefix)) {}
  void appendLogA(const std::string& line) override {
    if (line.starts_with(prefix_)) running_ = 0;
    InterfaceHandler::appendLogA(line);
  }
  void appendLog(const std::wstring& line) override {
    if (platform::narrow(line).starts_with(prefix_)) running_ = 0;
    InterfaceHandler::appendLog(line);
  }

 private:
  std::atomic<int>& running_;
  const std::string prefix_;
};

// Shut down before the fallback fetched anything, or after it fetched one
// of two targets: nothing is recorded, and the next start (which unpacks
// the version again) completes it.
TEST_F(DeltaCycleTest, AFallbackCutShortCompletesAtTheNextStart) {
  server_.publish(1, deltaVersionFiles(1));
  std::vector<publish::DeltaFile> made;
  server_.publishDelta(2, deltaVersionFiles(2), "zip", &made);
  size_t patches = 0;
  for (const publish::DeltaFile& file : made) patches += file.kind == publish::DeltaFile::Kind::Patch;
  struct Case {
    const char* stopAt;
    size_t stillDamaged;  // targets the stopped run did not fetch
  };
  for (const Case& c : {Case{"delta fallback : 2 files", 2}, Case{"delta fallback : data/", 1}}) {
    SCOPED_TRACE(c.stopAt);
    installVersion(1);
    install_.write("data/common.bin", "edited by the player");
    fs::remove(install_.path("data/other.bin"));
    restart();
    running_ = 1;
    StopAtLine stop(ui_, running_, c.stopAt);
    sink_ = &stop;
    EXPECT_FALSE(update());
    sink_ = &handler_;
    EXPECT_EQ(readVersionRecord(), 1);
    EXPECT_TRUE(fs::exists(sideFile(2)));
    for (const std::string& line : ui_->narrowLogLines())
      EXPECT_EQ(line.find(" fetched, "), std::string::npos) << "a summary of a fallback cut short: " << line;

    running_ = 1;
    restart();
    ASSERT_TRUE(update()) << ::testing::PrintToString(ui_->narrowLogLines());
    // Every target patched or fetched before the stop no longer holds its
    // base: the module may list it again, but only what is still damaged
    // is fetched.
    const std::string prefix = "delta fallback : ";
    std::string listed = narrowLineStarting(prefix);
    ASSERT_FALSE(listed.empty());
    size_t count = std::stoul(listed.substr(prefix.size()));
    EXPECT_GE(count, c.stillDamaged) << listed;
    EXPECT_LE(count, patches) << listed;
    EXPECT_TRUE(narrowLogged(prefix + std::to_string(c.stillDamaged) + " fetched, " +
                             std::to_string(count - c.stillDamaged) + " already as listed, 0 failed"))
        << ::testing::PrintToString(ui_->narrowLogLines());
    std::printf("[ restart ] %s; %s\n", listed.c_str(),
                narrowLineStarting(prefix + std::to_string(c.stillDamaged) + " fetched").c_str());
    EXPECT_EQ(readVersionRecord(), 2);
    EXPECT_EQ(differenceFromReal(), "");
    EXPECT_FALSE(fs::exists(sideFile(2)));
  }
}

// Signed mode: what the fallback fetches must also match release.files; a
// forged copy in pds/Real (with a file list made to match it) replaces
// nothing and ends the update with code 18.
TEST_F(DeltaCycleTest, SignedFallbackRefusesAForgedFile) {
  server_.enableSigning();
  server_.publish(1, deltaVersionFiles(1));
  server_.publishDelta(2, deltaVersionFiles(2));
  struct Case {
    const char* name;
    bool forge;
  };
  for (const Case& c : {Case{"as signed", false}, Case{"forged", true}}) {
    SCOPED_TRACE(c.name);
    installVersion(1);
    install_.write("data/common.bin", "edited by the player");
    fs::remove(install_.path("launcher/release.serial"));
    restart();
    if (c.forge) {
      std::ofstream(server_.root() / "pds/Real/data/common.bin", std::ios::trunc) << "forged";
    }
    trustSignedReleases();
    if (!c.forge) {
      ASSERT_TRUE(update()) << ::testing::PrintToString(ui_->narrowLogLines());
      EXPECT_EQ(differenceFromReal(), "");
      EXPECT_TRUE(logged(L"delta fallback : data/common.bin fetched whole (300000 bytes)"));
      continue;
    }
    EXPECT_FALSE(update());
    EXPECT_EQ(ui_->statuses().back(), launcher::failureStatus(launcher::failure::kFileNotAsSigned));
    EXPECT_FALSE(narrowLineStarting("release check fail : pds/Real/data/common.bin : ").empty())
        << ::testing::PrintToString(ui_->narrowLogLines());
    EXPECT_TRUE(logged(L"delta fallback fail : data/common.bin (not as signed)"));
    EXPECT_EQ(slurp(install_.path("data/common.bin")), "edited by the player");
    EXPECT_EQ(readVersionRecord(), 1);
  }
}

// Writes a side file at "extract complete", as the module would have:
// the fallback reads it whatever the archive was.
class WritesSideFile : public InterfaceHandler {
 public:
  // damaged, when not empty, is a file overwritten then too, as a target
  // the module left as the player had it.
  WritesSideFile(const std::shared_ptr<RecordingUI>& ui, std::string path, std::string text,
                 std::string damaged = "")
      : InterfaceHandler(ui), path_(std::move(path)), text_(std::move(text)), damaged_(std::move(damaged)) {}
  void appendLogA(const std::string& line) override {
    if (line == "extract complete") {
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << text_;
      if (!damaged_.empty()) std::ofstream(damaged_, std::ios::binary | std::ios::trunc) << "damaged";
    }
    InterfaceHandler::appendLogA(line);
  }

 private:
  const std::string path_;
  const std::string text_;
  const std::string damaged_;
};

// Every line of the side file is hostile input: a name leading out of the
// installation, or text that is no list, fetches and writes nothing and
// ends the update with code 12; a good name is fetched whole.
TEST_F(DeltaCycleTest, SideFileLinesAreCheckedBeforeAnythingIsFetched) {
  const fs::path outside = install_.root().parent_path() / (install_.root().filename().string() + "-outside");
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string line;  // logged, narrow or wide
  };
  const Case cases[] = {
      {"a damaged listed file", "data/v1.txt\n", true,
       "delta fallback : data/v1.txt fetched whole (9 bytes)"},
      {"an intact listed file", "readme.txt\n", true, "delta fallback : readme.txt already as listed"},
      {"a climb out", "../escaped.txt\n", false,
       "delta fallback fail : ../escaped.txt (outside the installation)"},
      {"an absolute name", "/etc/hostname\n", false,
       "delta fallback fail : /etc/hostname (outside the installation)"},
      {"a climb in the middle", "data/../../escaped.txt\n", false,
       "delta fallback fail : data/../../escaped.txt (outside the installation)"},
      {"a link out", "link/escaped.txt\n", false,
       "delta fallback fail : link/escaped.txt (outside the installation)"},
      {"an empty component", "data//v1.txt\n", false,
       "delta fallback fail : data//v1.txt (outside the installation)"},
      {"not in the file list", "data/unknown.bin\n", false,
       "delta fallback fail : data/unknown.bin (not in the file list)"},
      {"a last line without its end", "data/v1.txt", false, "is unusable : its last line has no end"},
      {"not UTF-8", "data/\xff.txt\n", false, "is unusable : it is not UTF-8"},
      {"a backslash", "data\\v1.txt\n", false,
       "is unusable : it holds a NUL, a carriage return or a backslash"},
      {"an empty line", "data/v1.txt\n\n", false, "is unusable : it holds an empty line"},
  };
  server_.publish(1, versionFiles(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(install_.path("launcher/version.cfg"));
    fs::remove(install_.path("link"));
    fs::create_directory_symlink(outside, install_.path("link"));
    restart();
    // The first case's target is left damaged, as the module leaves one.
    WritesSideFile writer(ui_, install_.path("launcher/update/patch-1.zip.unpatched").string(), c.text,
                          &c == &cases[0] ? install_.path("data/v1.txt").string() : "");
    sink_ = &writer;
    bool done = update();
    sink_ = &handler_;
    EXPECT_EQ(done, c.ok);
    bool found = false;
    for (const std::string& line : ui_->narrowLogLines())
      found = found || line.find(c.line) != std::string::npos;
    for (const std::wstring& line : ui_->logLines())
      found = found || platform::narrow(line).find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(ui_->narrowLogLines());
    if (c.ok) {
      EXPECT_EQ(readVersionRecord(), 1);
      EXPECT_EQ(slurp(install_.path("data/v1.txt")), "version 1");
      EXPECT_FALSE(install_.exists("launcher/update/patch-1.zip.unpatched"));
    } else {
      EXPECT_EQ(ui_->statuses().back(), launcher::failureStatus(launcher::failure::kRepairFailed));
      EXPECT_FALSE(install_.exists("launcher/version.cfg"));
    }
    fs::remove(install_.path("launcher/update/patch-1.zip.unpatched"));
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(install_.root().parent_path() / "escaped.txt"));
  fs::remove(install_.path("link"));
  fs::remove_all(outside);
}

TEST(DownloadSizeText, NamesTheSizeInTheLargestFittingUnit) {
  const std::pair<uint64_t, std::wstring> cases[] = {
      {0, L"0 B"},
      {1023, L"1023 B"},
      {1024, L"1.0 KiB"},
      {1536, L"1.5 KiB"},
      {5u << 20, L"5.0 MiB"},
      {(uint64_t{3} << 30) + (uint64_t{1} << 29), L"3.5 GiB"},
      {uint64_t{2} << 40, L"2.0 TiB"},
      {uint64_t{4096} << 40, L"4096.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(downloadSizeText(bytes), text) << bytes;
}

}  // namespace

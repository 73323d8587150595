// The update-index task against servers on loopback. Each test runs in its
// own process (the launcher options are loaded once per process).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <cryptopp/sha.h>

#include "engine/release_manifest.h"
#include "engine/release_trust.h"
#include "engine/update_index.h"
#include "launcher/status.h"
#include "shell/interface_handler.h"
#include "support/fault_proxy.h"
#include "support/loopback_http_server.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace status = launcher::status;

namespace {

// Serves one index body with one status at the default index path.
class IndexServer {
 public:
  explicit IndexServer(std::string body, int status = 200) {
    http_.server().Get("/Update/Files/pure/urlinfo_new.ini",
                       [this, body, status](const httplib::Request&, httplib::Response& res) {
                         ++asked_;
                         res.status = status;
                         res.set_content(body, "text/plain");
                       });
    http_.start();
  }
  std::string base() const { return http_.url(""); }
  int port() const { return http_.port(); }
  // How often the index was asked for.
  int asked() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
  LoopbackHttpServer http_;
};

const char* kIndex =
    "[updateinfo]\nupdateindex=2\n"
    "[1]\nversion=102\ntorrenturl=b.torrent\nfileurl=b.zip\nsubfileurl=\nvalidation=x\n"
    "[2]\nversion=101\ntorrenturl=a.torrent\nfileurl=a.zip\nsubfileurl=\nvalidation=y\n";

struct TaskRun {
  bool result = false;
  std::vector<UpdateIndexEntry> entries;
  int32_t latest = 0;
  bool indexLeft = false;
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
};

// Signed mode when manifest is given.
TaskRun runTask(const std::string& first, const std::string& second,
                const ReleaseManifest* manifest = nullptr) {
  TempInstall install;
  install.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"" + first + "\"/><second value=\"" +
                                           second + "\"/></info>");
  TaskRun run;
  InterfaceHandler handler(run.ui);
  std::atomic<int> running{1};
  FetchContext fetch;
  fetch.handler = &handler;
  fetch.running = &running;
  fetch.manifest = manifest;
  run.result = readUpdateIndex(fetch, handler, run.entries, run.latest);
  // Read and deleted after a fetch; left as the failed download left it otherwise.
  run.indexLeft = install.exists("launcher/update/urlinfo_new.ini");
  return run;
}

TEST(UpdateIndexTask, FetchesReadsAndDeletes) {
  IndexServer server(kIndex);
  TaskRun run = runTask(server.base(), server.base());
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.indexLeft);
  ASSERT_EQ(run.entries.size(), 2u);
  EXPECT_EQ(run.entries[0].version, 101);
  EXPECT_EQ(run.entries[1].torrentUrl, L"b.torrent");
  EXPECT_EQ(run.latest, 102);
  std::vector<UiEvent> events = run.ui->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].op, "setGameReady");
  EXPECT_EQ(events[0].a, 0);
  std::string base = server.base();
  std::wstring url = std::wstring(base.begin(), base.end()) + L"/Update/Files/pure/urlinfo_new.ini";
  EXPECT_EQ(events[1].text, L"urlinfo url1 " + url);
  EXPECT_EQ(events[2].text, L"urlinfo url2 " + url);
  EXPECT_EQ(events[3].op, "setStatus");
  EXPECT_EQ(events[3].text, status::kReadyUpdate);
  EXPECT_EQ(run.ui->statuses(), std::vector<std::wstring>{status::kReadyUpdate});
}

TEST(UpdateIndexTask, FallsBackToSecondServer) {
  IndexServer broken("gone", 404);
  IndexServer good(kIndex);
  TaskRun run = runTask(broken.base(), good.base());
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.entries.size(), 2u);
}

// Neither server delivers: code 5, each server's cause in the log, then the
// line that says what it meant. One process per case (the servers are read
// once per process).
enum class Failing { kNotFound, kServerError, kRefused };

struct FailingPair {
  const char* name;
  Failing first;
  Failing second;
  std::vector<std::string> causes;  // beginnings of the "download fail : " lines, in order
};

class BothServersFailing : public ::testing::TestWithParam<FailingPair> {};

TEST_P(BothServersFailing, IsCode5WithTheirCauses) {
  IndexServer notFound("gone", 404);
  IndexServer serverError("oops", 500);
  std::string refused;
  {
    IndexServer gone("");  // its port is free again once it is gone
    refused = gone.base();
  }
  auto base = [&](Failing failing) {
    return failing == Failing::kNotFound      ? notFound.base()
           : failing == Failing::kServerError ? serverError.base()
                                              : refused;
  };
  TaskRun run = runTask(base(GetParam().first), base(GetParam().second));
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.indexLeft);
  EXPECT_TRUE(run.entries.empty());
  EXPECT_EQ(run.ui->statuses(), (std::vector<std::wstring>{status::kReadyUpdate, L"UPDATE_ERROR.code : 5"}));
  EXPECT_EQ(launcher::failureCode(run.ui->statuses().back()), launcher::failure::kIndexUnavailable);
  std::vector<std::string> causes;
  for (const std::string& line : run.ui->narrowLogLines()) {
    if (line.starts_with("download fail : ")) causes.push_back(line.substr(16));
  }
  ASSERT_EQ(causes.size(), GetParam().causes.size());
  for (size_t i = 0; i < causes.size(); ++i) {
    EXPECT_TRUE(causes[i].starts_with(GetParam().causes[i])) << causes[i];
  }
  EXPECT_EQ(run.ui->narrowLogLines().back(),
            "urlinfo download fail : neither update server delivered urlinfo_new.ini");
}

INSTANTIATE_TEST_SUITE_P(Causes, BothServersFailing,
                         ::testing::Values(FailingPair{"NotFoundThenServerError",
                                                       Failing::kNotFound,
                                                       Failing::kServerError,
                                                       {"HTTP 404", "HTTP 500"}},
                                           FailingPair{"RefusedThenNotFound",
                                                       Failing::kRefused,
                                                       Failing::kNotFound,
                                                       {"Couldn't connect to server", "HTTP 404"}}),
                         [](const ::testing::TestParamInfo<FailingPair>& param) {
                           return std::string(param.param.name);
                         });

// An error page served with status 200 is fetched but is no index: no
// entries, and the update ends with code 5 and a line that says why
// instead of going on as if there were nothing to install.
TEST(UpdateIndexTask, UnreadableIndexIsAFailure) {
  IndexServer server("<html>maintenance</html>");
  TaskRun run = runTask(server.base(), server.base());
  EXPECT_FALSE(run.result);
  EXPECT_FALSE(run.indexLeft);
  EXPECT_TRUE(run.entries.empty());
  EXPECT_EQ(run.latest, 0);
  EXPECT_EQ(run.ui->statuses().back(), L"UPDATE_ERROR.code : 5");
  bool said = false;
  for (const std::string& line : run.ui->narrowLogLines())
    said = said || line == "urlinfo unusable : the downloaded urlinfo_new.ini is not an update index";
  EXPECT_TRUE(said);
}

// An index that never ends is cut off at kMaxIndexBytes: a failed download
// of that server, so the other one is asked; when it was the only server,
// the update ends with code 5 and nothing of the filler is left on disk.
// One process per case (the servers are read once per process).
struct EndlessCase {
  const char* name;
  bool otherServerDelivers;
};

class EndlessIndex : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessIndex, IsCutOffAtTheCap) {
  IndexServer server(kIndex);
  FaultProxy endless(server.port());
  endless.setFault("/urlinfo_new.ini", Fault::kEndless);
  const bool delivers = GetParam().otherServerDelivers;
  TaskRun run = runTask(endless.base(), delivers ? server.base() : endless.base());
  EXPECT_EQ(run.result, delivers);
  EXPECT_EQ(endless.faulted(), 1);
  EXPECT_FALSE(run.indexLeft);
  const std::string cutOff =
      "download fail : longer than the " + std::to_string(kMaxIndexBytes) + " bytes expected (cut off there)";
  std::vector<std::string> lines = run.ui->narrowLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), cutOff), lines.end()) << ::testing::PrintToString(lines);
  if (delivers) {
    EXPECT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(run.ui->statuses(), std::vector<std::wstring>{status::kReadyUpdate});
  } else {
    EXPECT_TRUE(run.entries.empty());
    EXPECT_EQ(run.ui->statuses().back(), L"UPDATE_ERROR.code : 5");
    EXPECT_EQ(lines.back(), "urlinfo download fail : neither update server delivered urlinfo_new.ini");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, EndlessIndex,
                         ::testing::Values(EndlessCase{"OtherServerDelivers", true},
                                           EndlessCase{"NoOtherServer", false}),
                         [](const ::testing::TestParamInfo<EndlessCase>& param) {
                           return std::string(param.param.name);
                         });

// Signed, each server's copy is cut off at the listed size or at
// kMaxIndexBytes, the smaller. Cut off at the listed size, the copy is
// refused and the other server, which may hold the listed index, is asked;
// cut off at the cap below a listing (2^64-1 bytes here), no copy of any
// server can match, so the other server is not asked for another cap's
// worth, and the update ends with code 18 and the line that names the cap.
// The first server never stops sending; the second serves the index.
struct SignedEndlessCase {
  const char* name;
  bool listedBeyondTheCap;
};

class SignedEndlessIndex : public ::testing::TestWithParam<SignedEndlessCase> {};

TEST_P(SignedEndlessIndex, IsCutOffAtTheSmallerOfListedSizeAndCap) {
  IndexServer behind(kIndex);
  FaultProxy endless(behind.port());
  endless.setFault("/urlinfo_new.ini", Fault::kEndless);
  IndexServer good(kIndex);
  const std::string index = kIndex;
  Sha256 digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(index.data()),
                                     index.size());
  const bool beyond = GetParam().listedBeyondTheCap;
  ReleaseManifest manifest;
  manifest.files[indexServerPath()] = SignedFile{beyond ? UINT64_MAX : index.size(), digest};

  TaskRun run = runTask(endless.base(), good.base(), &manifest);
  EXPECT_EQ(endless.faulted(), 1);
  EXPECT_FALSE(run.indexLeft);
  std::vector<std::string> lines = run.ui->narrowLogLines();
  const std::string why =
      beyond ? "longer than the " + std::to_string(kMaxIndexBytes) +
                   " bytes the launcher takes of it (the release manifest lists "
                   "18446744073709551615)"
             : "longer than the " + std::to_string(index.size()) + " bytes the release manifest lists";
  const std::string refused =
      "release copy refused : " + endless.base() + "/Update/Files/pure/urlinfo_new.ini : " + why;
  EXPECT_NE(std::find(lines.begin(), lines.end(), refused), lines.end()) << ::testing::PrintToString(lines);
  if (beyond) {
    EXPECT_FALSE(run.result);
    EXPECT_EQ(good.asked(), 0);
    EXPECT_TRUE(run.entries.empty());
    EXPECT_EQ(run.ui->statuses().back(), launcher::failureStatus(launcher::failure::kFileNotAsSigned));
    EXPECT_EQ(lines.back(), "release check fail : " + indexServerPath() + " : " + why);
  } else {
    EXPECT_TRUE(run.result);
    EXPECT_EQ(good.asked(), 1);
    EXPECT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(run.ui->statuses(), std::vector<std::wstring>{status::kReadyUpdate});
  }
}

INSTANTIATE_TEST_SUITE_P(Listings, SignedEndlessIndex,
                         ::testing::Values(SignedEndlessCase{"AtTheIndexSize", false},
                                           SignedEndlessCase{"BeyondTheCap", true}),
                         [](const ::testing::TestParamInfo<SignedEndlessCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace

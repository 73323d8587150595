// The update-index task against servers on loopback. Each test runs in its
// own process (the launcher options are loaded once per process).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine/update_index.h"
#include "shell/interface_handler.h"
#include "shell/status_words.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace {

class IndexServer {
 public:
  explicit IndexServer(std::string body, int status = 200) {
    server_.Get("/Update/Files/pure/urlinfo_new.ini", [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~IndexServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

const char* kIndex =
    "[updateinfo]\nupdateindex=2\n"
    "[1]\nversion=102\ntorrenturl=b.torrent\nfileurl=b.zip\nsubfileurl=\nvalidation=x\n"
    "[2]\nversion=101\ntorrenturl=a.torrent\nfileurl=a.zip\nsubfileurl=\nvalidation=y\n";

struct Run {
  bool result = false;
  std::vector<UpdateIndexEntry> entries;
  int32_t latest = 0;
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
};

Run runTask(const std::string& first, const std::string& second) {
  TempInstall install;
  install.write("launcher/update.cfg",
                "<info code=\"KR\"><first value=\"" + first + "\"/><second value=\"" + second + "\"/></info>");
  Run run;
  InterfaceHandler handler(run.ui);
  std::atomic<int> running{1};
  FetchContext fetch;
  fetch.handler = &handler;
  fetch.running = &running;
  run.result = readUpdateIndex(fetch, handler, run.entries, run.latest);
  EXPECT_FALSE(install.exists("launcher/update/urlinfo_new.ini"));
  return run;
}

TEST(UpdateIndexTask, FetchesReadsAndDeletes) {
  IndexServer server(kIndex);
  Run run = runTask(server.base(), server.base());
  ASSERT_TRUE(run.result);
  ASSERT_EQ(run.entries.size(), 2u);
  EXPECT_EQ(run.entries[0].version, 101);
  EXPECT_EQ(run.entries[1].torrentUrl, L"b.torrent");
  EXPECT_EQ(run.latest, 102);
  std::vector<UiEvent> events = run.ui->events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].op, "setGameReady");
  EXPECT_EQ(events[0].a, 0);
  std::wstring url = std::wstring(server.base().begin(), server.base().end()) + L"/Update/Files/pure/urlinfo_new.ini";
  EXPECT_EQ(events[1].text, L"urlinfo url1 " + url);
  EXPECT_EQ(events[2].text, L"urlinfo url2 " + url);
  EXPECT_EQ(events[3].op, "setStatus");
  EXPECT_EQ(events[3].text, status::kReadyUpdate);
  EXPECT_EQ(run.ui->statuses(), std::vector<std::wstring>{status::kReadyUpdate});
}

TEST(UpdateIndexTask, FallsBackToSecondServer) {
  IndexServer broken("gone", 404);
  IndexServer good(kIndex);
  Run run = runTask(broken.base(), good.base());
  EXPECT_TRUE(run.result);
  EXPECT_EQ(run.entries.size(), 2u);
}

TEST(UpdateIndexTask, BothServersFailing) {
  IndexServer broken("gone", 404);
  IndexServer failing("oops", 500);
  Run run = runTask(broken.base(), failing.base());
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.entries.empty());
  EXPECT_EQ(run.ui->statuses(), (std::vector<std::wstring>{status::kReadyUpdate, status::kUpdateError}));
}

// An error page served with status 200 is fetched but unreadable: no
// entries, and the task still lets the queue go on.
TEST(UpdateIndexTask, UnreadableIndexIsNotAFailure) {
  IndexServer server("<html>maintenance</html>");
  Run run = runTask(server.base(), server.base());
  EXPECT_TRUE(run.result);
  EXPECT_TRUE(run.entries.empty());
  EXPECT_EQ(run.latest, 0);
}

}  // namespace

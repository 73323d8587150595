/*
 * Exercises the HTTP downloads of the engine against servers on the loopback interface: plain,
 * resuming, from mirrors and verified by a sealed digest. A test builds a FetchContext from the
 * fixture, fetches one of the routes registered in the fixture's constructor, then compares three
 * records: the target file, the requests the server saw and the lines the RecordingUI collected.
 * Those records grow through a whole test, so loops over cases note the length first and look only
 * at what came after. Handlers run on server threads and share the atomic flags released and
 * bodyStarted with the test thread.
 */
#include "engine/http_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/sealed_digest.h"
#include "shell/interface_handler.h"
#include "support/fault_proxy.h"
#include "support/loopback_http_server.h"
#include "support/recording_ui.h"
#include "support/seal_for_tests.h"
#include "support/temp_install.h"
#include "tools/fileserver/web_seed_server.h"

namespace {

using namespace std::chrono_literals;

// A u8 literal has char8_t elements in C++20 and does not convert to std::string, so the bytes are
// copied one by one.
std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }
// The launcher's narrow encoding is UTF-8 in the tests' C locale.
const std::string kRequestLine = utf8(u8"요청 주소 : ");
// Followed by the address where a successful fetch ended. The line is expected on success even
// when nothing redirected, as for a plain /ok.
const std::string kRedirectLine = utf8(u8"리다이렉트 주소: ");
const std::string kFailureLine = "download fail : ";

// Widens character by character, which is right for ASCII alone; a multi-byte UTF-8 sequence would
// come out as several wrong characters.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and a plain char can be
  // negative, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A TCP listener that never answers, to see whether anything connects.
class SilentListener {
 public:
  // The port is left at 0 in the zeroed address, so the kernel picks a free one and getsockname
  // reads it back. If any of the three calls fails, port_ stays -1.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (::bind(fd_, raw, length) == 0 && ::listen(fd_, 4) == 0 && ::getsockname(fd_, raw, &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  // A listening socket polls as readable while a connection waits to be accepted. The timeout of 0
  // makes this a look without waiting, and since nothing here calls accept, a finished connection
  // stays in the queue and is still seen later.
  bool connected() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = -1;
};

const std::string kVerified = "the verified launcher file\n";
const std::string kTampered = "a file someone changed\n";

// Gives each test a fresh installation folder, UI recorder, server and set of flags, while the key
// pair is shared by the whole suite. The order of the data members is part of the design: what the
// route handlers capture must be built before the server and destroyed after it.
class HttpFetchTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite. SetUp loads its private half again before each test,
  // because the loaded key is state of the process and some tests change it.
  static void SetUpTestSuite() { keys = new TestKeyPair(generateTestKeyPair()); }
  static void TearDownTestSuite() {
    delete keys;
    loadPrivateKey("");
  }

  // Routes are registered before http.start(), so no server thread looks up a handler while the
  // table is still changing. The lambdas that capture this rely on the fixture outliving the
  // server's threads.
  HttpFetchTest() : ui(std::make_shared<RecordingUI>()), handler(ui) {
    auto& s = http.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
    s.Get("/ten",
          [](const httplib::Request&, httplib::Response& r) { r.set_content("0123456789", "text/plain"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("not here", "text/plain");
    });
    s.Get("/error", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content("broken", "text/plain");
    });
    // The chain /r1, /r2, /ok uses two kinds of redirect: httplib's default 302 here and a 301 in
    // the next step.
    s.Get("/r1", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/r2"); });
    s.Get("/r2", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ok", 301); });
    s.Get("/r-missing", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/missing"); });
    // An HTTP answer that points at another scheme. The port is already known here, since silent
    // is a member and is constructed before this body runs.
    s.Get("/to-ftp", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("ftp://127.0.0.1:" + std::to_string(silent.port()) + "/x");
    });
    s.Get("/dir name/a b.txt",
          [](const httplib::Request&, httplib::Response& r) { r.set_content("spaced", "text/plain"); });
    // Reached by /pre%20done%20z after one decoding. Had the client escaped the percent sign
    // again, as %2520, the decoded path would still hold %20 and the answer would be a 404.
    s.Get("/pre done z",
          [](const httplib::Request&, httplib::Response& r) { r.set_content("kept", "text/plain"); });
    // Six bytes, each after a pause of 300 ms, take about 1.8 s. That is longer in total than the
    // stall limit of 1 s used with this route, but no single gap comes near it.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 6) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(300ms);
        return sink.write(&"abcdef"[offset], 1);
      });
    });
    // Sends a part, then nothing until released; a client that waits that
    // long gets the whole body, so waiting for ever shows as success.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // The provider is called again with the offset reached so far: 0 the first time, 7 after
        // "partial" has gone out. The second call is the one that blocks.
        if (offset == 0) {
          // ClearedRunningFlagEndsATransfer waits for this flag to know that the transfer has got
          // as far as the body.
          bodyStarted = true;
          return sink.write("partial", 7);
        }
        waitForRelease();
        sink.write(" and the rest", 13);
        sink.done();
        return true;
      });
    });
    // An error page that never ends, sent fast: no stall, no slow rate.
    s.Get("/endless-404", [this](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
        const std::string filler(64 * 1024, 'e');
        // Returning false ends the response, so the loop stops when the fixture is destroyed or
        // when the client has gone and the write fails.
        return !released && sink.write(filler.data(), filler.size());
      });
    });
    // A byte now and then, for ever: each one restarts the stall limit.
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        if (released) return false;
        // One byte per 200 ms is five bytes a second, well under a stall limit of a second or more
        // and also well under the minimum rate of 100 bytes a second that is set against it.
        std::this_thread::sleep_for(200ms);
        return sink.write("t", 1);
      });
    });
    // 4 KiB every 50 ms for 50 rounds: far above 1 KiB/s, for longer than
    // a window of 1 s.
    s.Get("/steady", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // The whole body is 50 * 4096 = 204800 bytes, sent over at least 2.5 s.
        if (offset >= 50 * 4096) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(50ms);
        // The temporary string lives until the end of the full expression, which covers the write.
        return sink.write(std::string(4096, 's').data(), 4096);
      });
    });
    // httplib sends the status line and headers after the handler returns, so blocking here leaves
    // the client without a single byte of the response.
    s.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& r) {
      waitForRelease();
      r.set_content("late", "text/plain");
    });
    s.Get("/drop", [](const httplib::Request&, httplib::Response& r) {
      // Promises 100 bytes in Content-Length and delivers ten, which lets the client tell a broken
      // transfer from a finished one.
      r.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;  // closes the connection 90 bytes short
      });
    });
    s.Get("/verified",
          [](const httplib::Request&, httplib::Response& r) { r.set_content(kVerified, "text/plain"); });
    s.Get("/tampered",
          [](const httplib::Request&, httplib::Response& r) { r.set_content(kTampered, "text/plain"); });
    http.start();
  }
  // Runs before any member is destroyed, and so before the server is stopped. Handlers still
  // waiting or sending see the flag and return; otherwise stopping the server could have to sit
  // out the 15 s of waitForRelease.
  ~HttpFetchTest() override { released = true; }

  // gtest's ASSERT macros return from the function, which a constructor doesn't allow, so the key
  // is loaded here rather than there.
  void SetUp() override { ASSERT_TRUE(loadPrivateKey(keys->privateKeyHex)); }

  // Holds a handler until the fixture lets go, but for 15 s at most. The bound turns a client that
  // never gives up into a completed download, which the test then reports as a wrong result
  // instead of hanging. A limit tested against these routes therefore has to end the transfer well
  // before 15 s.
  void waitForRelease() {
    for (auto until = std::chrono::steady_clock::now() + 15s;
         !released && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // The context holds the addresses of the fixture's handler and running flag, so it must not
  // outlive the test. The default of 60 s keeps the stall limit out of the way of tests about
  // something else; those about rate or size set further fields on their copy.
  FetchContext context(int stallSeconds = 60) { return FetchContext{&handler, &running, stallSeconds, {}}; }
  std::wstring url(const std::string& path) const { return wide(http.url(path)); }
  std::wstring target(const std::string& relative = "target.bin") const {
    return install.path(relative).wstring();
  }
  // The SHA-1 digest in hex, encrypted with the suite's public key. It can be opened as long as
  // the private half loaded by SetUp is in place.
  std::string sealedDigestOf(const std::string& content) const {
    return sealForTest(keys->publicKey, sha1HexForTest(content));
  }

  static TestKeyPair* keys;
  TempInstall install;
  std::shared_ptr<RecordingUI> ui;
  // Built from ui, which therefore has to be declared first: members are initialised in the order
  // of declaration, whatever the initialiser list says.
  InterfaceHandler handler;
  // Transfers go on while this is not 0. It is atomic because a test clears it from another thread
  // during a download.
  std::atomic<int> running{1};
  std::atomic<bool> released{false};
  std::atomic<bool> bodyStarted{false};
  SilentListener silent;
  LoopbackHttpServer http;  // last: stopped first, while the fields its handlers use live
};
// Null until SetUpTestSuite runs, so nothing may use the keys during static initialisation.
TestKeyPair* HttpFetchTest::keys = nullptr;

// One download and its expected traces. A row fills either finalPath or failure, never both: a
// success logs where it ended, a failure logs why.
struct DownloadCase {
  const char* name;
  std::string path;  // requested, as given to downloadFile
  std::string sent;  // path after the space rule
  int stallSeconds;
  bool result;
  std::optional<std::string> body;  // target content afterwards, when fixed
  std::string finalPath;            // path in the redirect line; empty: no redirect line
  std::string failure;              // the cause after "download fail : "; empty: no such line
};

// The failure line of libcurl's errors carries the library's own detail in
// parentheses after its error text; the detail is not ours to fix.
::testing::AssertionResult isFailureLine(const std::string& line, const std::string& cause) {
  // Takes the bare cause, or the cause followed by a detail in parentheses. A mere prefix is not
  // enough: with the cause "HTTP 404", a line that goes on with " at" and an address is refused,
  // which keeps the redirected 404 apart from the direct one.
  const std::string expected = kFailureLine + cause;
  if (line == expected) return ::testing::AssertionSuccess();
  if (line.starts_with(expected + " (") && line.ends_with(")")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << line << "\" is not \"" << expected << "[ (...)]\"";
}

// Every attempt logs its request line; a failed one then its cause: the
// status, libcurl's text, or the stall limit.
TEST_F(HttpFetchTest, DownloadFileOutcomesAndLogLines) {
  // The rows share one target that is not removed in between, so each also shows that old content
  // goes. The row stalled before headers expects an empty file although the row before it left
  // "partial" there: the target is emptied even if no byte ever arrives.
  const DownloadCase cases[] = {
      {"plain 200", "/ok", "/ok", 60, true, "hello", "/ok", ""},
      {"404 keeps its body", "/missing", "/missing", 60, false, "not here", "", "HTTP 404"},
      {"500 keeps its body", "/error", "/error", 60, false, "broken", "", "HTTP 500"},
      {"redirect chain", "/r1", "/r1", 60, true, "hello", "/ok", ""},
      {"redirect to a 404", "/r-missing", "/r-missing", 60, false, "not here", "",
       "HTTP 404 at " + http.url("/missing")},
      {"spaces", "/dir name/a b.txt", "/dir%20name/a%20b.txt", 60, true, "spaced", "/dir%20name/a%20b.txt",
       ""},
      {"escapes kept", "/pre%20done z", "/pre%20done%20z", 60, true, "kept", "/pre%20done%20z", ""},
      {"slow but steady body", "/slow", "/slow", 1, true, "abcdef", "/slow", ""},
      {"stalled body", "/stall-body", "/stall-body", 1, false, "partial", "", "no data for 1 s"},
      {"stalled before headers", "/stall-headers", "/stall-headers", 1, false, "", "", "no data for 1 s"},
      {"dropped connection", "/drop", "/drop", 60, false, std::nullopt, "", "Transferred a partial file"},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = ui->narrowLogLines().size();
    EXPECT_EQ(downloadFile(context(c.stallSeconds), url(c.path), target()), c.result);
    if (c.body) {
      EXPECT_EQ(install.read("target.bin"), *c.body);
    }
    std::vector<std::string> all = ui->narrowLogLines();
    std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    // A redirect chain is still one attempt: /r1 makes three requests but logs one request line
    // and one final line. ASSERT, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kRequestLine + http.url(c.sent));
    if (!c.finalPath.empty()) {
      EXPECT_EQ(lines[1], kRedirectLine + http.url(c.finalPath));
    } else {
      EXPECT_TRUE(isFailureLine(lines[1], c.failure));
    }
    // The server records each request as it arrives, so the newest one is the end of the
    // redirects: /r1 must finish with /ok, and /r-missing with /missing. Other rows end on the
    // path they asked for, with its escapes.
    std::string last = c.sent == "/r1" ? "/ok" : c.sent == "/r-missing" ? "/missing" : c.sent;
    EXPECT_EQ(http.requests().back(), last);
  }
}

// The resuming download against a web seed server that honours Range or,
// switched, ignores it (200 with the whole file), and against the loopback
// server's failing routes.
TEST_F(HttpFetchTest, ResumingDownloadKeepsWhatIsOnDisk) {
  // Random content makes a wrong join visible: if the rest were appended at another offset than
  // 70000, the bytes would differ from the served file even where the length came out right.
  std::string full(200000, '\0');
  std::mt19937 generator(11);
  for (char& byte : full) byte = static_cast<char>(generator());
  const std::string prefix = full.substr(0, 70000);
  install.write("served/patch.bin", full);
  WebSeedServer files(install.path("served"));

  enum class Mode { kHonour, kIgnore };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // target beforehand; none: absent
    Mode mode;
    std::string url;
    bool result;
    std::optional<std::string> after;  // target afterwards; none: absent
    int64_t bodyBytes;                 // sent by the file server
    int rangeRequests;                 // received by the file server
    std::vector<std::string> lines;    // "" stands for the request line, "=" for the final-address line
  };
  const std::string served = files.url("patch.bin");
  const std::string dropped = http.url("/drop");
  const int64_t size = static_cast<int64_t>(full.size());
  // Worked numbers: with 70000 of 200000 bytes on disk an honoured range brings 130000, an ignored
  // one all 200000. A file of 200004 bytes asks past the end and gets a 416 whose size differs
  // from its own, so a second request without a range fetches the whole file; that is why this row
  // has two request lines but one range request. The dropped connection uses the loopback server,
  // so the file server's counters stay at 0.
  const Case cases[] = {
      {"absent target: the whole file", std::nullopt, Mode::kHonour, served, true, full, size, 0, {"", "="}},
      {"empty target: no range", std::string(), Mode::kHonour, served, true, full, size, 0, {"", "="}},
      {"a prefix, 206: only the rest comes",
       prefix,
       Mode::kHonour,
       served,
       true,
       full,
       size - static_cast<int64_t>(prefix.size()),
       1,
       {"", "=", "download resumed at byte 70000"}},
      {"a prefix, the server ignores ranges: restarted from zero",
       prefix,
       Mode::kIgnore,
       served,
       true,
       full,
       size,
       1,
       {"", "=", "download restarted : HTTP 200 to a range request"}},
      {"already complete: 416 with the same size",
       full,
       Mode::kHonour,
       served,
       true,
       full,
       0,
       1,
       {"", "download resumed at byte 200000 : already complete"}},
      {"longer than the server's file: 416, fetched again",
       full + "tail",
       Mode::kHonour,
       served,
       true,
       full,
       size,
       1,
       {"", "download restarted : HTTP 416 to a range request", "", "="}},
      {"an error page never overwrites the prefix",
       prefix,
       Mode::kHonour,
       files.url("absent.bin"),
       false,
       prefix,
       0,
       1,
       {"", kFailureLine + "HTTP 404"}},
      {"a dropped connection keeps what arrived",
       std::nullopt,
       Mode::kHonour,
       dropped,
       false,
       "0123456789",
       0,
       0,
       {"", kFailureLine + "Transferred a partial file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // What an earlier row left would otherwise be resumed, and the rows with an absent target
    // would not start from nothing.
    std::filesystem::remove(install.path("patch.bin"), ignored);
    if (c.before) install.write("patch.bin", *c.before);
    // Set in both directions for each row, since all rows share the one server.
    files.setIgnoreRange(c.mode == Mode::kIgnore);
    int64_t sentBefore = files.bytesSent();
    int rangesBefore = files.rangeRequests();
    size_t linesBefore = ui->narrowLogLines().size();

    EXPECT_EQ(downloadFileResuming(context(), wide(c.url), target("patch.bin")), c.result);

    EXPECT_EQ(install.exists("patch.bin"), c.after.has_value());
    if (c.after) {
      // Compared inside EXPECT_TRUE so that a mismatch prints a length instead of two binary
      // strings of 200000 bytes.
      EXPECT_TRUE(install.read("patch.bin") == *c.after) << install.read("patch.bin").size() << " bytes";
    }
    // The server counts what it sent on its own thread, which may still be
    // finishing its last write when the client has the whole body.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (files.bytesSent() - sentBefore < c.bodyBytes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above ends as soon as enough bytes are counted; the exact comparison also catches a
    // server that was made to send more than the row allows.
    EXPECT_EQ(files.bytesSent() - sentBefore, c.bodyBytes);
    EXPECT_EQ(files.rangeRequests() - rangesBefore, c.rangeRequests);
    std::vector<std::string> all = ui->narrowLogLines();
    std::vector<std::string> lines(all.begin() + static_cast<long>(linesBefore), all.end());
    // ASSERT, because the loop indexes c.lines by the positions of the logged lines.
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].empty()) {
        EXPECT_EQ(lines[i], kRequestLine + c.url);
      } else if (c.lines[i] == "=") {
        EXPECT_EQ(lines[i], kRedirectLine + c.url);
      } else if (c.lines[i].starts_with(kFailureLine)) {
        EXPECT_TRUE(isFailureLine(lines[i], c.lines[i].substr(kFailureLine.size())));
      } else {
        EXPECT_EQ(lines[i], c.lines[i]);
      }
    }
  }
}

// The second server resumes from what the first left; the first one's error
// page does not reach the file.
TEST_F(HttpFetchTest, ResumingMirrorsGoOnFromTheFirstServersBytes) {
  // "hel" is the start of the /ok body. The first mirror answers with a 404 page that must not
  // touch it, and the second is then asked for the rest from byte 3, which completes "hello".
  install.write("target.bin", "hel");
  EXPECT_TRUE(downloadFromMirrorsResuming(context(), {url("/missing"), url("/ok")}, target()));
  EXPECT_EQ(install.read("target.bin"), "hello");
  std::vector<std::string> requests = http.requests();
  // Guards the index below: size() is unsigned, so size() - 2 would wrap round with fewer than two
  // requests.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2], "/missing");
  EXPECT_EQ(requests.back(), "/ok");
  std::vector<std::string> lines = ui->narrowLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "download resumed at byte 3");
}

// An ordinary user can't open a 0444 file for writing, so the download has to deal with the mode
// itself. The check of the owner's write bit at the end also tells something when the tests run as
// root, for whom the mode does not stop the write.
TEST_F(HttpFetchTest, ReadOnlyTargetIsOverwritten) {
  install.write("target.bin", "old content");
  ::chmod(install.path("target.bin").c_str(), 0444);
  EXPECT_TRUE(downloadFile(context(), url("/ok"), target()));
  EXPECT_EQ(install.read("target.bin"), "hello");
  struct stat info {};
  ASSERT_EQ(::stat(install.path("target.bin").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IWUSR, 0u) << "the read-only attribute is cleared";
}

TEST_F(HttpFetchTest, ClearedRunningFlagEndsATransfer) {
  // Clears the flag once the body is under way, so the transfer is ended in the middle and not
  // before it began.
  std::thread stopper([this] {
    while (!bodyStarted) std::this_thread::sleep_for(5ms);
    running = 0;
  });
  // With a stall limit of an hour the flag is the one thing that can end this early. If it were
  // ignored, the handler would send the rest after 15 s and the download would return true.
  EXPECT_FALSE(downloadFile(context(3600), url("/stall-body"), target()));
  stopper.join();
  EXPECT_EQ(install.read("target.bin"), "partial");
  // A transfer ended by the flag is no failure to report: neither a cause nor even the request
  // line is logged.
  EXPECT_TRUE(ui->narrowLogLines().empty());
}

// The addresses with a network scheme point at a listener that would notice a connection. For
// /to-ftp the first request is a legitimate HTTP one and the refusal has to come at the redirect.
// The file address connects to nothing, so there the content of the target is what counts.
TEST_F(HttpFetchTest, OnlyHttpSchemesAreFetched) {
  const std::string other = "127.0.0.1:" + std::to_string(silent.port()) + "/x";
  install.write("secret.txt", "secret");
  const std::wstring urls[] = {
      wide("ftp://" + other),
      wide("dict://" + other),
      wide("gopher://" + other),
      wide("telnet://" + other),
      url("/to-ftp"),
      wide("file://" + install.path("secret.txt").string()),
  };
  for (const std::wstring& u : urls) {
    SCOPED_TRACE(std::string(u.begin(), u.end()));
    size_t before = ui->narrowLogLines().size();
    EXPECT_FALSE(downloadFile(context(1), u, target()));
    // A connection would stay queued in the listener and still be seen in later rows, so the first
    // row that fails is the one that connected.
    EXPECT_FALSE(silent.connected()) << "refused before connecting";
    EXPECT_NE(install.read("target.bin"), "secret");
    // Refused, and the log says so in libcurl's words.
    std::vector<std::string> lines = ui->narrowLogLines();
    // Two new lines also for the redirect to ftp, whose request line names the address asked for
    // and not the one refused.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], kRequestLine + std::string(u.begin(), u.end()));
    EXPECT_TRUE(isFailureLine(lines[before + 1], "Unsupported protocol"));
  }
}

TEST_F(HttpFetchTest, ConnectionRefusedLogsLibcurlsText) {
  int freePort = 0;
  {
    // The inner block ends the listener's life before the download starts; the port number
    // outlives it, and a connection to it is refused at once.
    SilentListener closed;  // a port that was free a moment ago, closed again
    freePort = closed.port();
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(freePort) + "/ok";
  EXPECT_FALSE(downloadFile(context(), wide(address), target()));
  std::vector<std::string> lines = ui->narrowLogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kRequestLine + address);
  EXPECT_TRUE(isFailureLine(lines[1], "Couldn't connect to server"));
  // libcurl's detail names where it tried.
  EXPECT_NE(lines[1].find("port " + std::to_string(freePort)), std::string::npos) << lines[1];
}

// The secondary is tried after a failure of the primary, and then only if its text differs, since
// the same address again would just repeat the failure. Empty addresses make no request at all,
// and with nothing to try the result is false.
TEST_F(HttpFetchTest, MirrorsFallBackOnlyToADifferentSecondary) {
  struct Case {
    const char* name;
    std::wstring primary;
    std::wstring secondary;
    bool result;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"primary works", url("/ok"), url("/missing"), true, {"/ok"}},
      {"secondary after a failure", url("/missing"), url("/ok"), true, {"/missing", "/ok"}},
      {"both fail", url("/missing"), url("/error"), false, {"/missing", "/error"}},
      {"same text, one attempt", url("/missing"), url("/missing"), false, {"/missing"}},
      {"both empty", L"", L"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = http.requests().size();
    EXPECT_EQ(downloadFromMirrors(context(), {c.primary, c.secondary}, target()), c.result);
    std::vector<std::string> requests = http.requests();
    // Comparing the whole new part of the request list checks the order and the number of attempts
    // together, so an extra retry fails the row as well.
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()),
              c.requests);
  }
}

// The sealed text has to open with the loaded key to exactly the upper-case hex digest of the
// file. A different case or a trailing line end is enough to refuse it, and text that can't be
// opened or a file that can't be read gives false like any mismatch.
TEST_F(HttpFetchTest, CheckSealedDigestComparesExactly) {
  install.write("file.bin", kVerified);
  std::string digest = sha1HexForTest(kVerified);
  // A second pair whose private half is not loaded: the digest inside is the right one, yet it
  // can't be opened.
  auto otherKey = generateTestKeyPair(1024);
  struct Case {
    const char* name;
    std::string relative;
    std::string sealed;
    bool result;
  };
  const Case cases[] = {
      {"right digest", "file.bin", sealForTest(keys->publicKey, digest), true},
      {"lower-case digest", "file.bin", sealForTest(keys->publicKey, lower(digest)), false},
      {"digest and a line end", "file.bin", sealForTest(keys->publicKey, digest + "\n"), false},
      {"another file's digest", "file.bin", sealedDigestOf(kTampered), false},
      {"sealed for another key", "file.bin", sealForTest(otherKey.publicKey, digest), false},
      {"garbage", "file.bin", "not a sealed digest", false},
      {"missing file", "absent.bin", sealForTest(keys->publicKey, digest), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkSealedDigest(target(c.relative), c.sealed), c.result);
  }
  loadPrivateKey("");
  // The very text that matched in the first row must now be refused, so the match depended on the
  // loaded key.
  EXPECT_FALSE(checkSealedDigest(target("file.bin"), cases[0].sealed)) << "no key, no match";
}

// The download goes to app.bin.temp and takes the place of app.bin once its digest matches. Until
// then the old file stays as it was. A file that arrives but does not verify is removed, whereas a
// failed download leaves its temporary file, here with the body of the 404 page. A target that
// already matches is left alone without any request.
TEST_F(HttpFetchTest, VerifiedDownloadReplacesOnlyWithAVerifiedFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // target content beforehand; none: absent
    bool readOnly;
    std::string primary;
    std::string secondary;
    bool result;
    std::vector<std::string> requests;
    std::optional<std::string> after;  // target content afterwards; none: absent
    std::optional<std::string> temp;   // temporary file afterwards; none: absent
  };
  const Case cases[] = {
      {"already current: no network",
       kVerified,
       false,
       "/verified",
       "/verified",
       true,
       {},
       kVerified,
       std::nullopt},
      {"fetched when absent",
       std::nullopt,
       false,
       "/verified",
       "/verified",
       true,
       {"/verified"},
       kVerified,
       std::nullopt},
      {"read-only old file replaced",
       "old",
       true,
       "/verified",
       "/verified",
       true,
       {"/verified"},
       kVerified,
       std::nullopt},
      {"secondary after a failure",
       "old",
       false,
       "/missing",
       "/verified",
       true,
       {"/missing", "/verified"},
       kVerified,
       std::nullopt},
      {"download does not verify",
       "old",
       false,
       "/tampered",
       "/tampered",
       false,
       {"/tampered"},
       "old",
       std::nullopt},
      {"download fails", "old", false, "/missing", "/missing", false, {"/missing"}, "old", "not here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove(install.path("app.bin"), ignored);
    // Removed as well, so that a temporary file found after the call comes from this row.
    std::filesystem::remove(install.path("app.bin.temp"), ignored);
    if (c.before) install.write("app.bin", *c.before);
    // Comes after the write, which the mode would otherwise prevent.
    if (c.readOnly) ::chmod(install.path("app.bin").c_str(), 0444);
    size_t before = http.requests().size();

    // The digest is that of kVerified in each row, so /tampered is a complete, successful transfer
    // that fails on its content alone. Where both addresses are the same there is one request.
    EXPECT_EQ(downloadVerifiedFile(context(), {url(c.primary), url(c.secondary)}, target("app.bin"),
                                   sealedDigestOf(kVerified)),
              c.result);

    std::vector<std::string> requests = http.requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()),
              c.requests);
    EXPECT_EQ(install.exists("app.bin"), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(install.read("app.bin"), *c.after);
    }
    EXPECT_EQ(install.exists("app.bin.temp"), c.temp.has_value());
    if (c.temp) {
      EXPECT_EQ(install.read("app.bin.temp"), *c.temp);
    }
  }
}

// The minimum rate, in both kinds of download: a trickle that the stall
// limit never catches, and a server silent from the start, fail with the
// window's cause; a steady body over many windows, and a slow one shorter
// than its window, are downloads like any other.
TEST_F(HttpFetchTest, MinimumRateEndsATrickleInBothDownloads) {
  struct Case {
    const char* name;
    std::string path;
    int minRateBytes;
    int windowSeconds;
    bool result;
    std::string failure;  // the cause after "download fail : "; empty: none
    std::string body;     // target afterwards, after a success
  };
  // The limit is the rate times the window: 100 bytes a second over 2 s asks for 200 bytes, and
  // the trickle brings about ten. The steady body sends up to 80 KiB a second against 1 KiB. /slow
  // is far below 1024 bytes a second, but it ends after about 1.8 s, before its window of 30 s has
  // passed once, so it is never judged.
  const Case cases[] = {
      {"a byte every 200 ms", "/trickle", 100, 2, false, "less than 200 bytes in 2 s", ""},
      {"silent from the start", "/stall-headers", 100, 1, false, "less than 100 bytes in 1 s", ""},
      {"steady over many windows", "/steady", 1024, 1, true, "", std::string(50 * 4096, 's')},
      {"slow, but shorter than its window", "/slow", 1024, 30, true, "", "abcdef"},
  };
  using Download = bool (*)(const FetchContext&, const std::wstring&, const std::wstring&);
  // downloadFile takes a further, optional argument and so does not fit the Download pointer type.
  // A lambda without captures converts to that type and lets the default apply.
  const std::pair<const char*, Download> downloads[] = {
      {"downloadFile", [](const FetchContext& f, const std::wstring& u,
                          const std::wstring& t) { return downloadFile(f, u, t); }},
      {"downloadFileResuming", &downloadFileResuming},
  };
  for (const auto& [function, download] : downloads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(function) + ": " + c.name);
      std::error_code ignored;
      // Without this the resuming download would go on from what the previous row left, such as
      // the few bytes of the trickle.
      std::filesystem::remove(install.path("target.bin"), ignored);
      // The stall limit of 60 s is far beyond these transfers, so a failure can only come from the
      // rate window.
      FetchContext slow = context(60);
      slow.minRateBytes = c.minRateBytes;
      slow.rateWindowSeconds = c.windowSeconds;
      size_t before = ui->narrowLogLines().size();
      EXPECT_EQ(download(slow, url(c.path), target()), c.result);
      std::vector<std::string> all = ui->narrowLogLines();
      std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
      ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[0], kRequestLine + http.url(c.path));
      EXPECT_EQ(lines[1], c.result ? kRedirectLine + http.url(c.path) : kFailureLine + c.failure);
      // After a failure the content is left unchecked, because how much of the trickle arrived
      // depends on timing.
      if (c.result) {
        EXPECT_TRUE(install.read("target.bin") == c.body) << install.read("target.bin").size() << " bytes";
      }
    }
  }
}

// A redirect loop ends after kMaxRedirects redirects, in libcurl's words,
// whichever download follows it.
TEST_F(HttpFetchTest, RedirectLoopEndsAtTheRedirectCap) {
  // The proxy stands in front of the fixture's server and answers /loop with redirects by itself,
  // counting the requests it does so for.
  FaultProxy proxy(http.port());
  const std::string loop = proxy.base() + "/loop";
  using Download = bool (*)(const FetchContext&, const std::wstring&, const std::wstring&);
  const std::pair<const char*, Download> downloads[] = {
      {"downloadFile", [](const FetchContext& f, const std::wstring& u,
                          const std::wstring& t) { return downloadFile(f, u, t); }},
      {"downloadFileResuming", &downloadFileResuming},
  };
  for (const auto& [function, download] : downloads) {
    SCOPED_TRACE(function);
    proxy.setFault("/loop", Fault::kRedirectLoop);  // counts afresh
    size_t before = ui->narrowLogLines().size();
    EXPECT_FALSE(download(context(), wide(loop), target()));
    // The cap counts redirects followed, not requests, so the request that started the loop comes
    // on top.
    EXPECT_EQ(proxy.faulted(), kMaxRedirects + 1) << "the first request and every redirect";
    std::vector<std::string> all = ui->narrowLogLines();
    std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kRequestLine + loop);
    EXPECT_TRUE(isFailureLine(lines[1], "Number of redirects hit maximum amount"));
  }
}

// FetchContext::maxBytes: a body up to the limit is a download like any
// other; one byte more is cut off at the limit and the download fails.
TEST_F(HttpFetchTest, MaxBytesCutsOffALongerBody) {
  struct Case {
    uint64_t maxBytes;
    bool result;
    std::string body;  // target afterwards
  };
  // The limit itself is still allowed: ten bytes pass with 10 and fail with 9, which leaves the
  // first nine in the file. The bytes up to the limit are kept, not discarded.
  const Case cases[] = {
      {0, true, "0123456789"},   // no limit
      {11, true, "0123456789"},  // room to spare
      {10, true, "0123456789"},  // exactly the body
      {9, false, "012345678"},   // one byte over
      {1, false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxBytes " + std::to_string(c.maxBytes));
    FetchContext limited = context();
    limited.maxBytes = c.maxBytes;
    bool cutOff = false;
    size_t before = ui->narrowLogLines().size();
    EXPECT_EQ(downloadFile(limited, url("/ten"), target(), &cutOff), c.result);
    // The flag tells a body that was too long from other failures. It starts as false for each
    // row, so a success must leave it that way.
    EXPECT_EQ(cutOff, !c.result);
    EXPECT_EQ(install.read("target.bin"), c.body);
    std::vector<std::string> all = ui->narrowLogLines();
    std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kRequestLine + http.url("/ten"));
    EXPECT_EQ(lines[1], c.result ? kRedirectLine + http.url("/ten")
                                 : kFailureLine + "longer than the " + std::to_string(c.maxBytes) +
                                       " bytes expected (cut off there)");
  }
}

// A body that never ends: the download ends at the limit, and the other
// server's copy replaces what was kept.
TEST_F(HttpFetchTest, EndlessBodyEndsAtMaxBytes) {
  FaultProxy proxy(http.port());
  proxy.setFault("/ok", Fault::kEndless);
  const std::wstring endless = wide(proxy.base() + "/ok");
  FetchContext limited = context();
  // 1048577 bytes, an odd number, so chunks of an even size can't end exactly at the limit and the
  // last one has to be cut.
  limited.maxBytes = (1u << 20) + 1;
  bool cutOff = false;
  EXPECT_FALSE(downloadFile(limited, endless, target(), &cutOff));
  EXPECT_TRUE(cutOff);
  const std::string kept = install.read("target.bin");
  // Neither a byte less nor one more: the part of a chunk up to the limit is written and the
  // remainder dropped.
  EXPECT_EQ(kept.size(), limited.maxBytes);
  EXPECT_EQ(kept.find_first_not_of('x'), std::string::npos) << "only the proxy's filler";
  ASSERT_FALSE(ui->narrowLogLines().empty());
  EXPECT_EQ(ui->narrowLogLines().back(),
            kFailureLine + "longer than the 1048577 bytes expected (cut off there)");

  // Exactly the length of /ten, so the second server's body just fits while the endless one is cut
  // off again.
  limited.maxBytes = 10;
  cutOff = false;
  EXPECT_TRUE(downloadFromMirrors(limited, {endless, url("/ten")}, target(), &cutOff));
  // The flag stays set although the call as a whole succeeds: it reports that some server sent too
  // much, not that the file on disk is bad.
  EXPECT_TRUE(cutOff) << "the primary sent more than the limit";
  // The primary has just left ten filler bytes there, so any appending instead of replacing would
  // show as leading x characters.
  EXPECT_EQ(install.read("target.bin"), "0123456789");
  // One request from each of the two calls: a cut-off is not retried at the same server.
  EXPECT_EQ(proxy.faulted(), 2);
}

// The resuming download limits the whole file, what was on disk and what
// comes, whether the server resumes or starts over.
TEST_F(HttpFetchTest, ResumingDownloadLimitsTheWholeFile) {
  std::string full(200000, '\0');
  std::mt19937 generator(29);
  for (char& byte : full) byte = static_cast<char>(generator());
  const std::string prefix = full.substr(0, 70000);
  install.write("served/patch.bin", full);
  WebSeedServer files(install.path("served"));
  const std::string served = files.url("patch.bin");

  struct Case {
    const char* name;
    std::optional<std::string> before;  // target beforehand; none: absent
    bool ignoreRange;
    uint64_t maxBytes;
    bool result;
    std::string after;  // target afterwards
  };
  // What is on disk counts towards the limit: from 70000 bytes and a limit of 150000, 80000 of the
  // 130000 still to come are written. When the server ignores the range, the file starts again
  // from zero and so does the count; otherwise the old 70000 bytes would be counted twice and the
  // file would end too short.
  const Case cases[] = {
      {"resumed to exactly the limit", prefix, false, full.size(), true, full},
      {"fetched whole to exactly the limit", std::nullopt, false, full.size(), true, full},
      {"resumed past the limit", prefix, false, 150000, false, full.substr(0, 150000)},
      {"fetched whole past the limit", std::nullopt, false, 150000, false, full.substr(0, 150000)},
      {"restarted by a server that ignores ranges, past the limit", prefix, true, 150000, false,
       full.substr(0, 150000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove(install.path("patch.bin"), ignored);
    if (c.before) install.write("patch.bin", *c.before);
    // The server is shared by the rows, so the switch has to be set back as well as on.
    files.setIgnoreRange(c.ignoreRange);
    FetchContext limited = context();
    limited.maxBytes = c.maxBytes;
    bool cutOff = false;
    size_t before = ui->narrowLogLines().size();

    EXPECT_EQ(
        downloadFromMirrorsResuming(limited, {wide(served), wide(served)}, target("patch.bin"), &cutOff),
        c.result);

    EXPECT_EQ(cutOff, !c.result);
    std::string after = install.read("patch.bin");
    // Checked apart from the content, so that a wrong cut shows both lengths.
    EXPECT_EQ(after.size(), c.after.size());
    EXPECT_TRUE(after == c.after) << "the file is not the served file's first " << c.after.size() << " bytes";
    std::vector<std::string> all = ui->narrowLogLines();
    ASSERT_GT(all.size(), before);
    if (!c.result) {
      EXPECT_EQ(all.back(), kFailureLine + "longer than the " + std::to_string(c.maxBytes) +
                                " bytes expected (cut off there)");
    }
  }
}

// An error page is dropped without touching the partial file, but one that
// never ends is not read for ever: past the limit the transfer ends, as a
// failure that is no cut-off of the file (nothing of the page was written).
TEST_F(HttpFetchTest, ResumingDownloadEndsAnEndlessErrorPageAtTheLimit) {
  // The nine bytes make this a resumed download, whose error pages are read but not written. The
  // page comes in chunks of 64 KiB, so the limit of 100000 bytes is passed within the second one.
  install.write("patch.bin", "kept part");
  FetchContext limited = context();
  limited.maxBytes = 100000;
  bool cutOff = false;
  const std::wstring endless = url("/endless-404");
  EXPECT_FALSE(downloadFromMirrorsResuming(limited, {endless, endless}, target("patch.bin"), &cutOff));
  // False, because the flag speaks of the file and not of a discarded page; a caller must not
  // conclude that the server's file is too long.
  EXPECT_FALSE(cutOff);
  EXPECT_EQ(install.read("patch.bin"), "kept part");
  ASSERT_FALSE(ui->narrowLogLines().empty());
  EXPECT_EQ(ui->narrowLogLines().back(),
            kFailureLine + "HTTP 404 with a body longer than the 100000 bytes expected (cut off there)");
}

// A file on disk that is already longer than the limit is no download
// within it, even when the server says it has nothing more to send (416
// for a range at the file's end).
TEST_F(HttpFetchTest, ResumingDownloadRefusesAFileAlreadyPastTheLimit) {
  // The same bytes on both sides: without a limit this is the row "already complete" of
  // ResumingDownloadKeepsWhatIsOnDisk, which succeeds. The limit of 150000 must turn the same
  // answer into a failure.
  const std::string full(200000, 'p');
  install.write("served/patch.bin", full);
  install.write("patch.bin", full);
  WebSeedServer files(install.path("served"));
  FetchContext limited = context();
  limited.maxBytes = 150000;
  bool cutOff = false;
  EXPECT_FALSE(downloadFromMirrorsResuming(
      limited, {wide(files.url("patch.bin")), wide(files.url("patch.bin"))}, target("patch.bin"), &cutOff));
  // Set although nothing was received in this call, since the file as a whole is over the limit.
  EXPECT_TRUE(cutOff);
  ASSERT_FALSE(ui->narrowLogLines().empty());
  EXPECT_EQ(ui->narrowLogLines().back(),
            kFailureLine + "longer than the 150000 bytes expected (cut off there)");
}

}  // namespace

namespace {

// The engine's entry points read launcher/operator.cfg of the installation.
// The settings load once per process, and no other test here asks for them.
TEST_F(HttpFetchTest, EntryPointsTakeKeyStallRateAndMaskFromOperatorSettings) {
  // Has to be written before anything in this process asks for the settings, because a file that
  // appears later would not be read.
  install.write("launcher/operator.cfg",
                TempInstall::loopbackOperatorConfig("[seal]\nprivate_key = " + keys->privateKeyHex +
                                                    "\n[filelist]\nmask = A1B2C3D4\n"
                                                    "[fetch]\nstall_seconds = 7\nmin_rate_bytes = 512\n"
                                                    "rate_window_seconds = 9\n"));
  // SetUp has already loaded this same key directly. It has to go first, or the decryption below
  // would succeed even if the settings had never been read.
  loadPrivateKey("");
  ASSERT_TRUE(loadPrivateKey());
  std::string plain;
  // A round trip through the public half shows that the key taken from the settings is the right
  // one, not merely that some key was accepted.
  EXPECT_TRUE(rsaDecrypt(encryptForTest(keys->publicKey, "K"), plain));
  EXPECT_EQ(plain, "K");

  FetchContext settings = fetchContextFromSettings(&handler, running);
  // The context refers to the caller's handler and flag by address, so clearing running later
  // still reaches a transfer that uses it.
  EXPECT_EQ(settings.handler, &handler);
  EXPECT_EQ(settings.running, &running);
  EXPECT_EQ(settings.stallSeconds, 7);
  EXPECT_EQ(settings.minRateBytes, 512);
  EXPECT_EQ(settings.rateWindowSeconds, 9);
  // The eight hex digits become four bytes in the order written, whatever the byte order of the
  // machine.
  EXPECT_EQ(settings.mask, (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
}

}  // namespace

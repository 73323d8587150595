/*
 * Runs the launcher's file check against a temporary installation and a loopback HTTP server, then
 * compares log lines, status texts, UI calls, server requests and files on disk with exact
 * expectations. A test installs files, serves a masked, deflated file list and the repair files,
 * calls run(), and reads the outcome from the recording UI and the installation. The HTTP handlers
 * share the served list and files with the test body, so both sides take the fixture's mutex. What
 * is served and the limits must be set before run(), which uses them during the call. Single
 * scenarios use the fixture directly, while table-driven tests build a new fixture for each case
 * so that no file, request or event carries over.
 */
#include "engine/file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <cryptopp/sha.h>

#include "engine/file_repair.h"
#include "engine/release_manifest.h"
#include "engine/release_trust.h"
#include "file_list_fixture.h"
#include "launcher/status.h"
#include "platform/text_encoding.h"
#include "shell/interface_handler.h"
#include "support/loopback_http_server.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace status = launcher::status;

namespace {

namespace fs = std::filesystem;

// serveListBytes() masks the list with these bytes and run() hands the same bytes to the check, so
// the two must stay equal. A list masked with other bytes is expected to be refused as invalid
// DEFLATE data, as the code 11 cases show.
const std::array<uint8_t, 4> kMask = {0x5E, 0x17, 0xC9, 0x42};

std::wstring wide(const std::string& text) { return platform::widen(text); }

// Files whose name shows a repair download left behind.
std::vector<std::string> leftoverRepairFiles(const fs::path& root) {
  // The marker is searched for anywhere in the file name and in all subfolders of root, because a
  // repair may leave its file beside the damaged one. Directory symlinks are not followed, which
  // is the iterator's default.
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().filename().string().find(".repair-") != std::string::npos) found.push_back(item.path());
  }
  return found;
}

// An installation whose file list and repair files come from a loopback
// server through the download-path overrides of data/internal.txt.
class FileCheckTest : public ::testing::Test {
 public:
  FileCheckTest() {
    server_.server().Get("/list/FileInfo.dat", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      // No list at all answers 404, which is also the state of a new fixture. A list that is set
      // but empty is a different case: it is sent as an ordinary response with no bytes and ends
      // in code 11 instead of code 10.
      if (!list_) {
        response.status = 404;
        return;
      }
      response.set_content(*list_, "application/octet-stream");
    });
    // The pattern captures all that follows /real/, slashes included, so a request for
    // /real/data/a.bin looks up the key "data/a.bin". Files must therefore be registered under the
    // name the repair asks for, not the name the list records.
    server_.server().Get(R"(/real/(.+))",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::lock_guard<std::mutex> lock(mutex_);
                           auto file = served_.find(request.matches[1]);
                           if (file == served_.end()) {
                             response.status = 404;
                             // The 404 carries a body on purpose for the tests: a download that
                             // ignored the status would store this text as the file, and the
                             // comparison of the installed content would show it.
                             response.set_content("no such file", "text/plain");
                             return;
                           }
                           response.set_content(file->second, "application/octet-stream");
                         });
    server_.start();
    // The two overrides must lead to the routes registered above, /list/FileInfo.dat and /real/
    // followed by the name. The first URL is given without a trailing slash and the second with
    // one.
    install_.write("data/internal.txt", "[DOWNLOADPATH]\nURLINFO = " + server_.url("/list") +
                                            "\nFILECHECK = " + server_.url("/real/") + "\n");
  }

  void serveList(const std::vector<ListRecord>& records) { serveListBytes(encodeRecords(records)); }
  // Takes the unpacked list bytes, then deflates and masks them into the form the server sends.
  // Tests that need damaged or ready-made bytes must assign list_ directly under the lock, since
  // passing them here would pack them a second time.
  void serveListBytes(const std::string& plain) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = maskedDeflate(plain, kMask);
  }
  void serveFile(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    served_[name] = content;
  }

  // The handler goes in twice: the fetch reaches it through the context and the check takes it as
  // an argument. Passing a different handler, as the shutdown test does, therefore covers both.
  // The running flag is handed over by address, so a change made during the run is visible to the
  // check.
  void run(InterfaceHandler& handler) {
    FetchContext context{&handler, &running_, 5, kMask};
    runFileCheck(context, handler, {}, limits_);
  }
  void run() { run(handler_); }

  // Keeps only repair downloads, leaving out the request for the list, and cuts the six characters
  // of "/real/" off each: "/real/data/a.bin" becomes "data/a.bin". An empty result proves that no
  // repair file was even asked for.
  std::vector<std::string> repairRequests() const {
    std::vector<std::string> found;
    for (const std::string& target : server_.requests()) {
      if (target.rfind("/real/", 0) == 0) found.push_back(target.substr(6));
    }
    return found;
  }

  // The check's own log lines (the fetch logs narrow lines of its own).
  std::vector<std::wstring> logs() const { return ui_->logLines(); }

  TempInstall install_;
  std::mutex mutex_;
  std::optional<std::string> list_;            // guarded by mutex_
  std::map<std::string, std::string> served_;  // guarded by mutex_
  LoopbackHttpServer server_;                  // stops before the state its handlers read
  // Must be declared before handler_, which is constructed from it; members are initialised in
  // declaration order.
  std::shared_ptr<RecordingUI> ui_ = std::make_shared<RecordingUI>();
  InterfaceHandler handler_{ui_};
  // Starts at 1 so the check runs to its end. Storing 0 makes it stop early, which StopAtFirstStep
  // uses.
  std::atomic<int> running_{1};
  FileListLimits limits_;  // the launcher's caps unless a test lowers them
};

// Each file is installed and served only under its processed name, so an entry looked up or
// downloaded under its recorded name would give another log line or a failed repair.
TEST_F(FileCheckTest, ListNamesAreExaminedAndRepairedUnderTheirProcessedNames) {
  struct Case {
    std::string recorded;
    std::string processed;
  };
  // One "sa/" is cut out wherever it first occurs, not only at the start: "visa/x" loses its
  // middle and becomes "vix", while "sa/sa/b" loses just the first and becomes "sa/b". A backslash
  // becomes a slash.
  const std::vector<Case> cases = {
      {"sa/data/a.bin", "data/a.bin"}, {"visa/x", "vix"}, {"sa/sa/b", "sa/b"}, {"data\\b.bin", "data/b.bin"}};
  std::vector<ListRecord> records;
  for (const Case& c : cases) {
    std::string fresh = "fresh content of " + c.processed;
    // "stale" has 5 bytes, and the shortest fresh content, the one for "vix", has 20, so each
    // entry fails on its size before its CRC matters.
    install_.write(c.processed, "stale");
    serveFile(c.processed, fresh);
    records.push_back(recordFor(c.recorded, fresh));
  }
  serveList(records);
  run();

  std::vector<std::wstring> lines = logs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), wide("File invalid size : " + c.processed)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), wide("file update : " + c.processed)), 1);
    EXPECT_EQ(install_.read(c.processed), "fresh content of " + c.processed);
  }
  std::vector<std::string> requested = repairRequests();
  // Sorted because the test fixes which files are requested, not the order in which the repairs
  // run.
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"data/a.bin", "data/b.bin", "sa/b", "vix"}));
  // With every repair successful the count is the last line; a "repair result" line would follow
  // it only if some file stayed bad.
  EXPECT_EQ(lines.back(), L"total count : 4");
  EXPECT_TRUE(leftoverRepairFiles(install_.root()).empty());
  EXPECT_FALSE(install_.exists("launcher/FileInfo.dat"));
  EXPECT_FALSE(install_.exists("launcher/FileInfo.dat.varno"));
}

// The table separates the reasons an entry can be found bad: wrong size, wrong CRC, missing file
// and missing folder. Each has its own log text, and all of them lead to the same repair step.
TEST(FileCheckOutcomes, EachEntryGetsItsOutcomeAndRepair) {
  const std::string content = "the listed content";
  struct Case {
    const char* what;
    std::map<std::string, std::string> installed;
    std::vector<ListRecord> records;
    std::vector<std::string> expectedLogs;
    std::optional<std::string> expectedAfter;  // content of game/f.bin afterwards; nullopt: absent
    std::wstring expectedEnd = status::kUpdateComplete;
  };
  ListRecord good = recordFor("game/f.bin", content);
  ListRecord plainCrc = good;
  // Records hold the CRC without its final inversion, so complementing it gives the usual CRC-32.
  // The empty file shows the same rule: its usual CRC-32 is 0, and the list has to hold
  // 0xFFFFFFFF.
  plainCrc.crc = ~good.crc;
  const std::vector<Case> cases = {
      {"an empty file listed with size 0 and crc 0xFFFFFFFF is good",
       {{"game/f.bin", ""}},
       {{"game/f.bin", 0xFFFFFFFFu, 0}},
       {"total count : 0"},
       ""},
      {"a matching file is good", {{"game/f.bin", content}}, {good}, {"total count : 0"}, content},
      // The repair's download has the register form, which cannot match the
      // plain value either.
      {"a plain CRC-32 is a crc error",
       {{"game/f.bin", content}},
       {plainCrc},
       {"File crc error : game/f.bin", "updafe fail : game/f.bin", "total count : 1",
        "repair result : 0 repaired, 1 failed"},
       content,
       L"UPDATE_ERROR.code : 12"},
      {"a missing file in an existing folder is not found",
       {{"game/other.bin", "x"}},
       {good},
       {"File not found : game/f.bin", "file update : game/f.bin", "total count : 1"},
       content},
      {"a missing folder is another error, and the repair creates it",
       {},
       {good},
       {"File other error : game/f.bin", "file update : game/f.bin", "total count : 1"},
       content},
      {"a repeated name gets size 0: a non-empty file is reported and fetched again",
       {{"game/f.bin", content}},
       {recordFor("game/f.bin", "first record"), good},
       {"File invalid size : game/f.bin", "file update : game/f.bin", "total count : 1"},
       content},
      {"a size that differs",
       {{"game/f.bin", content + "!"}},
       {good},
       {"File invalid size : game/f.bin", "file update : game/f.bin", "total count : 1"},
       content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is abstract until TestBody is defined, so an empty override lets a case create
    // one as a local object. Google Test does not run SetUp on it, which works because the fixture
    // does all its preparation in its constructor. Its destructor ends the case's server before
    // the next case starts.
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    for (const auto& [name, bytes] : c.installed) check.install_.write(name, bytes);
    check.serveFile("game/f.bin", content);
    check.serveList(c.records);
    check.run();

    std::vector<std::string> lines;
    for (const std::wstring& line : check.logs()) lines.push_back(platform::narrow(line));
    // The whole log is compared in order, which is possible because a case lists just one name:
    // its check line comes first, then its repair line, then the totals.
    EXPECT_EQ(lines, c.expectedLogs);
    // Exactly two status texts are allowed, the start and the end. A failed repair shows up only
    // in the final one and in the log.
    EXPECT_EQ(check.ui_->statuses(), (std::vector<std::wstring>{status::kFileCheckStart, c.expectedEnd}));
    ASSERT_EQ(check.install_.exists("game/f.bin"), c.expectedAfter.has_value());
    if (c.expectedAfter) {
      EXPECT_EQ(check.install_.read("game/f.bin"), *c.expectedAfter);
    }
    EXPECT_TRUE(leftoverRepairFiles(check.install_.root()).empty());
  }
}

// Progress and status calls of a run, without the fetch's narrow log lines.
std::vector<UiEvent> checkEvents(const RecordingUI& ui) {
  std::vector<UiEvent> events = ui.events();
  events.erase(
      std::remove_if(events.begin(), events.end(), [](const UiEvent& e) { return e.op == "appendLogA"; }),
      events.end());
  return events;
}

// For calls that take a single value, such as setGameReady, the tests expect b to be 0. The
// operation name is attached to the number checks so that a failure tells which call was wrong.
void expectEvent(const UiEvent& event, const std::string& op, int64_t a, int64_t b) {
  EXPECT_EQ(event.op, op);
  EXPECT_EQ(event.a, a) << op;
  EXPECT_EQ(event.b, b) << op;
}
void expectEvent(const UiEvent& event, const std::string& op, const std::wstring& text) {
  EXPECT_EQ(event.op, op);
  EXPECT_EQ(platform::narrow(event.text), platform::narrow(text));
}

TEST_F(FileCheckTest, ThreeEntriesWithOneBadReportStepsProgressAndTotal) {
  // "brava" and the listed "bravo" both have 5 bytes, so the size check passes and only the CRC
  // can find b.bin bad.
  install_.write("a.bin", "alpha");
  install_.write("b.bin", "brava");
  install_.write("c.bin", "charlie");
  serveFile("b.bin", "bravo");
  serveList({recordFor("a.bin", "alpha"), recordFor("b.bin", "bravo"), recordFor("c.bin", "charlie")});
  run();

  std::vector<UiEvent> events = checkEvents(*ui_);
  // The sum follows the run: 4 opening calls, 1 line for the bad file, 3 calls for each of 3
  // steps, 3 calls for the repair, 1 total line and 4 closing calls, 22 in all. The assertion also
  // protects the indexing below from running past the end.
  ASSERT_EQ(events.size(), 4u + 1 + 3 * 3 + 3 + 1 + 4);
  expectEvent(events[0], "setCurrentProgress", 0, 1);
  expectEvent(events[1], "setTotalProgress", 0, 1);
  expectEvent(events[2], "setGameReady", 0, 0);
  expectEvent(events[3], "setStatus", status::kFileCheckStart);
  // The bad file's line comes right before its own step, wherever the map
  // puts it; from then on the overall total counts it.
  size_t at = 4;
  int bad = 0;
  for (int step = 1; step <= 3; ++step) {
    if (events[at].op == "appendLog") {
      expectEvent(events[at++], "appendLog", L"File crc error : b.bin");
      ++bad;
    }
    expectEvent(events[at++], "setStepText", std::to_wstring(step) + L" / 3");
    expectEvent(events[at++], "setCurrentProgress", step, 3);
    // The total grows as soon as a bad file is known, since its repair is further work. If b.bin
    // comes second, the three steps report 1 of 3, 2 of 4 and 3 of 4; if it comes first, they
    // report 1, 2 and 3 of 4.
    expectEvent(events[at++], "setTotalProgress", step, 3 + bad);
  }
  EXPECT_EQ(bad, 1);
  expectEvent(events[at++], "appendLog", L"file update : b.bin");
  expectEvent(events[at++], "setCurrentProgress", 0, 1);
  // At the repair the three checks are done and one repair is outstanding, hence 3 of 4, while the
  // current bar starts again at 0 of 1.
  expectEvent(events[at++], "setTotalProgress", 3, 4);
  expectEvent(events[at++], "appendLog", L"total count : 1");
  expectEvent(events[at++], "setStatus", status::kUpdateComplete);
  // The closing calls set both bars to full whatever they showed before, and setGameReady comes
  // last. Failed runs are expected to close in the same way.
  expectEvent(events[at++], "setCurrentProgress", 1, 1);
  expectEvent(events[at++], "setTotalProgress", 1, 1);
  expectEvent(events[at++], "setGameReady", 1, 0);
  EXPECT_EQ(install_.read("b.bin"), "bravo");
}

// Nothing is served here, so the list request gets the handler's 404. The events are the 4 opening
// calls, the reason, the status and the 3 closing calls. No step appears, and the installed file
// must be left alone.
TEST_F(FileCheckTest, ListThatCannotBeFetchedEndsWithCode10) {
  install_.write("game/f.bin", "installed");
  run();
  std::vector<UiEvent> events = checkEvents(*ui_);
  ASSERT_EQ(events.size(), 9u);
  expectEvent(events[3], "setStatus", status::kFileCheckStart);
  expectEvent(events[4], "appendLog",
              L"file list unavailable : FileInfo.dat could not be downloaded from either server");
  expectEvent(events[5], "setStatus", L"UPDATE_ERROR.code : 10");
  // Turns the status text back into its number, so that the text and the failure constant cannot
  // drift apart unnoticed.
  EXPECT_EQ(launcher::failureCode(events[5].text), launcher::failure::kFileListUnavailable);
  expectEvent(events[6], "setCurrentProgress", 1, 1);
  expectEvent(events[7], "setTotalProgress", 1, 1);
  expectEvent(events[8], "setGameReady", 1, 0);
  EXPECT_EQ(install_.read("game/f.bin"), "installed");
  EXPECT_FALSE(install_.exists("launcher/FileInfo.dat"));
  EXPECT_FALSE(install_.exists("launcher/FileInfo.dat.varno"));
}

// Only a list that can be used says anything about the installation; every
// other list ends the check with code 11 and says why, and nothing is
// checked, downloaded or written.
TEST(FileCheckList, UnusableListEndsWithCode11) {
  const std::string listed = "the listed content";
  const std::string records = encodeRecords({recordFor("game/f.bin", listed), recordFor("game/g.bin", "g")});
  const std::string good = maskedDeflate(records, kMask);
  const std::array<uint8_t, 4> otherMask = {0xA1, 0x07, 0x3C, 0x99};
  std::string garbage;
  // A fixed seed and a linear congruential step give the same 3000 bytes on every run, so the
  // expected error text is stable. The unsigned product wraps modulo 2^32 as intended, and the top
  // byte is taken because the low bits of such a generator repeat after short periods.
  uint32_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(state >> 24));
  }
  // A bomb: the same record again and again deflates far beyond the ratio
  // a list of names reaches, and unpacks past the floor of the cap.
  const std::string bomb = maskedDeflate(repeatRecords(recordFor("game/f.bin", listed), 60000), kMask);
  // The cap depends on the packed size, so it is computed from the finished bomb and then used in
  // the expected message. This keeps the text right if the record count or the compression result
  // changes.
  const uint64_t bombCap = InflateLimits{}.capFor(bomb.size());
  FileListLimits twoRecords;
  twoRecords.maxRecords = 2;
  FileListLimits shortDownload;
  shortDownload.maxDownloadBytes = 16;
  struct Case {
    const char* what;
    std::string served;   // FileInfo.dat as the server sends it
    std::wstring reason;  // after "file list unusable : "
    // Left at the defaults by most cases; only the record cap and download cap cases lower a
    // limit, each one alone, so the refusal can be traced to it.
    FileListLimits limits = {};
  };
  const std::wstring kCorrupt =
      L"FileInfo.dat is not valid DEFLATE data (a wrong filelist.mask or a damaged file)";
  const std::wstring kCut = L"FileInfo.dat is cut short (its DEFLATE stream ends before its last block)";
  // Some reasons follow from the bytes. "th" read as a little-endian length is 0x6874, or 26740,
  // far above 259. Twelve bytes hold a two-byte length and the ten characters of "game/f.bin" at
  // most, leaving no room for CRC and size. A single byte is only half a length. Three records
  // exceed the cap of two.
  const std::vector<Case> cases = {
      {"made with another mask", maskedDeflate(records, otherMask), kCorrupt},
      {"DEFLATE cut short", good.substr(0, good.size() / 2), kCut},
      {"an empty file", "", kCut},
      {"garbage", garbage, kCorrupt},
      {"text that unpacks to nothing", maskedDeflate("", kMask),
       L"FileInfo.dat unpacks to nothing, not even the end mark of an empty list"},
      {"text that is no list", maskedDeflate("this is not a file list\n", kMask),
       L"FileInfo.dat unpacks to no file list (its first name length, 26740, is above 259)"},
      {"a first record cut short", maskedDeflate(records.substr(0, 12), kMask),
       L"FileInfo.dat unpacks to no file list (its first record is cut short)"},
      {"a lone length byte", maskedDeflate("\x05", kMask),
       L"FileInfo.dat unpacks to no file list (its first record is cut short)"},
      {"a deflate bomb", bomb,
       L"FileInfo.dat unpacks to more than " + std::to_wstring(bombCap) + L" bytes, the most a list of " +
           std::to_wstring(bomb.size()) + L" bytes may unpack to"},
      {"more records than the cap",
       maskedDeflate(records + encodeRecords({recordFor("game/h.bin", "h")}), kMask),
       L"FileInfo.dat lists more than 2 records, the most a file list may hold", twoRecords},
      {"a download longer than the cap", good,
       L"FileInfo.dat is longer than the 16 bytes a file list may have (its download was cut off there)",
       shortDownload},
  };
  // The bomb must be small and its cap the floor's, so that the case stands
  // for a download that unpacks a thousand times over.
  ASSERT_LT(bomb.size(), 16u * 1024);
  ASSERT_EQ(bombCap, InflateLimits{}.floor);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    check.limits_ = c.limits;
    // The good content is on the server and the file differs from it, so a check that went on in
    // spite of the bad list would repair it. That "damaged" survives is therefore proof that the
    // list was not acted on.
    check.install_.write("game/f.bin", "damaged");
    check.serveFile("game/f.bin", listed);
    {
      std::lock_guard<std::mutex> lock(check.mutex_);
      // Assigned directly because the case already holds the bytes as sent, including unpacked
      // garbage and an empty file.
      check.list_ = c.served;
    }
    check.run();

    EXPECT_EQ(check.logs(), std::vector<std::wstring>{L"file list unusable : " + c.reason});
    std::vector<std::wstring> statuses = check.ui_->statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1], L"UPDATE_ERROR.code : 11");
    EXPECT_EQ(launcher::failureCode(statuses[1]), launcher::failure::kFileListUnusable);
    std::vector<UiEvent> events = checkEvents(*check.ui_);
    ASSERT_GE(events.size(), 4u);
    expectEvent(events[events.size() - 4], "setStatus", L"UPDATE_ERROR.code : 11");
    expectEvent(events[events.size() - 3], "setCurrentProgress", 1, 1);
    expectEvent(events[events.size() - 2], "setTotalProgress", 1, 1);
    expectEvent(events.back(), "setGameReady", 1, 0);
    // No step text means that not one entry was examined. This also covers lists whose first
    // records were readable, such as the one with a record too many: it is refused as a whole, not
    // used up to the cap.
    EXPECT_TRUE(check.ui_->events("setStepText").empty());
    EXPECT_TRUE(check.repairRequests().empty());
    EXPECT_EQ(check.install_.read("game/f.bin"), "damaged");
    EXPECT_FALSE(check.install_.exists("launcher/FileInfo.dat"));
    EXPECT_FALSE(check.install_.exists("launcher/FileInfo.dat.varno"));
    EXPECT_FALSE(check.install_.exists("launcher/FileInfo.dat.varno.temp"));
  }
}

// The caps refuse only what passes them: a list of exactly the record cap,
// or a download of exactly the size cap, is checked.
TEST(FileCheckList, ListAtTheCapsIsChecked) {
  const std::string content = "the listed content";
  const std::string plain = encodeRecords({recordFor("a.bin", content), recordFor("b.bin", content)});
  struct Case {
    const char* what;
    size_t maxRecords;
    bool downloadAtCap;
  };
  // Each case puts one limit exactly on its boundary and leaves room in the other: the second case
  // allows 100 records for a list of two, so only the download size is tight.
  const Case cases[] = {{"exactly the record cap", 2, false}, {"exactly the download cap", 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    check.install_.write("a.bin", content);
    check.install_.write("b.bin", content);
    check.serveListBytes(plain);
    check.limits_.maxRecords = c.maxRecords;
    if (c.downloadAtCap) {
      std::lock_guard<std::mutex> lock(check.mutex_);
      // The size can be read only after serveListBytes(), because the cap applies to the packed
      // bytes that are sent and not to the plain records.
      check.limits_.maxDownloadBytes = check.list_->size();
    }
    check.run();
    EXPECT_EQ(check.logs(), std::vector<std::wstring>{L"total count : 0"});
    EXPECT_EQ(check.ui_->statuses().back(), status::kUpdateComplete);
    // One step for each of the two records shows that the list was read to its end and not cut at
    // the limit.
    EXPECT_EQ(check.ui_->events("setStepText").size(), 2u);
  }
}

// A first length of zero is the end mark, so a list holding only that is valid and ends in
// success. A list that unpacks to no bytes at all lacks the mark and is refused with code 11.
TEST_F(FileCheckTest, ZeroFirstLengthIsAnEmptyList) {
  install_.write("a.bin", "alpha");
  // The explicit length of 2 is needed because a string built from the literal alone would stop at
  // its first zero byte and be empty. The record behind the mark disagrees with the installed
  // a.bin, 9 bytes against 5, so reading past the mark would add log lines and a repair.
  serveListBytes(std::string("\0\0", 2) + encodeRecords({recordFor("a.bin", "not alpha")}));
  run();
  EXPECT_EQ(logs(), std::vector<std::wstring>{L"total count : 0"});
  EXPECT_EQ(ui_->statuses(), (std::vector<std::wstring>{status::kFileCheckStart, status::kUpdateComplete}));
  EXPECT_TRUE(ui_->events("setStepText").empty());
  EXPECT_FALSE(install_.exists("launcher/FileInfo.dat"));
  EXPECT_FALSE(install_.exists("launcher/FileInfo.dat.varno"));
}

TEST(FileCheckRepair, FailedOrWrongDownloadLeavesTheInstalledFileAsItWas) {
  const std::string listed = "the listed content";
  struct Case {
    const char* what;
    std::optional<std::string> served;  // nullopt: 404
  };
  // Each case fails at a different point: no file, 18 bytes with the wrong CRC, 5 bytes where 18
  // are listed, and 27 bytes where 18 are listed. All must give the same log and leave the same
  // state.
  const std::vector<Case> cases = {{"not on the server", std::nullopt},
                                   {"same size, other bytes", std::string(listed.size(), 'x')},
                                   {"cut short", listed.substr(0, 5)},
                                   {"longer", listed + " and more"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    // The 7 bytes differ from the 18 listed, so the entry is always sent to repair. The file is
    // then made read-only, and its old content must still be there after the repair fails.
    check.install_.write("data/a.bin", "damaged");
    ::chmod(check.install_.path("data/a.bin").c_str(), 0444);
    if (c.served) check.serveFile("data/a.bin", *c.served);
    check.serveList({recordFor("data/a.bin", listed)});
    check.run();
    EXPECT_EQ(check.logs(),
              (std::vector<std::wstring>{L"File invalid size : data/a.bin", L"updafe fail : data/a.bin",
                                         L"total count : 1", L"repair result : 0 repaired, 1 failed"}));
    EXPECT_EQ(check.ui_->statuses().back(), L"UPDATE_ERROR.code : 12");
    EXPECT_EQ(check.install_.read("data/a.bin"), "damaged");
    EXPECT_TRUE(leftoverRepairFiles(check.install_.root()).empty());
  }
}

// A repair download is cut off at the size the list gives (for a name
// listed twice, the larger of its sizes): a server that keeps sending fails
// the repair instead of filling the disk, and nothing of it is kept.
TEST(FileCheckRepair, DownloadIsCutOffAtTheSizeTheListGives) {
  const std::string listed = "the listed content";  // 18 bytes
  const std::string junk(1 << 20, 'x');
  struct Case {
    const char* what;
    // A repeated name is checked against size 0, but that size would be useless as a download
    // limit. The larger of its recorded sizes is the limit instead: with 5 and 18 bytes it is 18
    // in either order.
    std::vector<ListRecord> records;
    std::string served;
    bool repaired;
    uint64_t cutAt;  // 0: not cut off
  };
  const Case cases[] = {
      {"one record, a megabyte more", {recordFor("data/a.bin", listed)}, listed + junk, false, listed.size()},
      {"one record, the listed content", {recordFor("data/a.bin", listed)}, listed, true, 0},
      {"listed twice, the larger last: its content fits",
       {recordFor("data/a.bin", "short"), recordFor("data/a.bin", listed)},
       listed,
       true,
       0},
      {"listed twice, the larger first: cut off at the larger size",
       {recordFor("data/a.bin", listed), recordFor("data/a.bin", "short")},
       "short" + junk,
       false,
       listed.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    check.install_.write("data/a.bin", "damaged");
    check.serveFile("data/a.bin", c.served);
    check.serveList(c.records);
    check.run();
    // The installed file is either the complete served content or the old one; a partly written
    // file would match neither.
    EXPECT_EQ(check.install_.read("data/a.bin"), c.repaired ? c.served : "damaged");
    EXPECT_EQ(check.ui_->statuses().back(), c.repaired ? status::kUpdateComplete : L"UPDATE_ERROR.code : 12");
    const std::string cutOff =
        "download fail : longer than the " + std::to_string(c.cutAt) + " bytes expected (cut off there)";
    // The cut-off message comes from the fetch, which logs narrow lines, so logs() would not
    // contain it.
    std::vector<std::string> lines = check.ui_->narrowLogLines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), cutOff) != lines.end(), c.cutAt != 0)
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(leftoverRepairFiles(check.install_.root()).empty());
  }
}

// Signed, the size the manifest lists for the list is an upper bound, not
// a licence: a list listed at 2^64-1 bytes is still cut off at the cap, and
// the cut-off download is not the signed list (code 18); nothing is kept.
TEST(FileCheckList, SignedListIsCutOffAtTheSmallerOfListedSizeAndCap) {
  const std::string plain = encodeRecords({recordFor("a.bin", "a")});
  struct Case {
    const char* what;
    // The download limit is the smaller of this and cap: 16 in the first case because of the cap,
    // 16 in the second because of the manifest, and the exact list size in the third. The logged
    // text names the bound that applied. The value 2^64-1 also exposes any sum on the listed size,
    // since adding one wraps to 0.
    uint64_t listed;  // 0: the served list's own size
    uint64_t cap;     // 0: the served list's own size
    int code;
    std::string logged;  // "" when the list is taken
  };
  const Case cases[] = {
      {"listed at 2^64-1, the cap below the list", UINT64_MAX, 16, launcher::failure::kFileNotAsSigned,
       "release check fail : Update/Files/pure/FileInfo.dat : longer than the 16 bytes the launcher takes of "
       "it "
       "(the release manifest lists 18446744073709551615)"},
      {"listed below the list, the cap above", 16, kMaxFileListBytes, launcher::failure::kFileNotAsSigned,
       "release check fail : Update/Files/pure/FileInfo.dat : longer than the 16 bytes the release manifest "
       "lists"},
      {"listed at its size, the cap at its size", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    check.serveListBytes(plain);
    std::string served;
    {
      std::lock_guard<std::mutex> lock(check.mutex_);
      served = *check.list_;
    }
    // Both refusing cases rely on the list being longer than 16 bytes; a shorter one would arrive
    // whole and the cut-off would not be exercised.
    ASSERT_GT(served.size(), 16u);
    Sha256 digest{};
    // The digest covers the list as sent, masked and deflated, and is correct for the full file in
    // every case. The refusals thus do not stem from a manifest with a wrong digest.
    CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(served.data()),
                                       served.size());
    ReleaseManifest manifest;
    manifest.files[fileListServerPath()] = SignedFile{c.listed == 0 ? served.size() : c.listed, digest};
    FileListLimits limits;
    limits.maxDownloadBytes = c.cap == 0 ? served.size() : c.cap;
    // fetchFileList() is called directly because run() builds a context without a manifest. The
    // context holds only a pointer to it, so manifest has to outlive the call.
    FetchContext context{&check.handler_, &check.running_, 5, kMask};
    context.manifest = &manifest;
    FileInfoMap map;
    FileListReading reading;
    EXPECT_EQ(fetchFileList(context, check.handler_, limits, map, reading), c.code);
    // The map is filled only when the list is accepted; a refused list must not leave entries that
    // a caller could go on to check.
    EXPECT_EQ(map.size(), c.code == 0 ? 1u : 0u);
    std::vector<std::string> lines = check.ui_->narrowLogLines();
    if (!c.logged.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end())
          << ::testing::PrintToString(lines);
    }
    EXPECT_FALSE(check.install_.exists("launcher/FileInfo.dat"));
    EXPECT_FALSE(check.install_.exists("launcher/FileInfo.dat.varno"));
  }
}

TEST_F(FileCheckTest, NamesLeadingOutsideAreNeverOpenedWrittenOrFetched) {
  // A folder beside the installation; its random part must not hold "sa",
  // which the name processing would cut out of "sa/".
  std::string outside;
  do {
    if (!outside.empty()) fs::remove(outside);
    std::string pattern = (install_.root().parent_path() / "launcher-outside-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself and creates the folder, so it
    // needs writable storage, and the final name is in pattern afterwards. An unsuitable folder is
    // still empty and is removed at the start of the next round.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    outside = pattern;
  } while (outside.find("sa") != std::string::npos);
  // Removes the folder when the test body ends, also when a failed ASSERT returns early. The
  // fixture cannot do it, as the folder lies beside the installation and not in it.
  struct RemoveOutside {
    std::string path;
    ~RemoveOutside() { fs::remove_all(path); }
  } cleanup{outside};
  const std::string folder = fs::path(outside).filename().string();
  for (const char* file : {"x.bin", "y.bin", "z.bin", "w.bin"}) {
    std::ofstream(outside + "/" + file) << "outside";
  }
  // A path through this link has no ".." and looks as if it stayed inside, so only resolving the
  // link shows that it leads out.
  fs::create_directory_symlink(outside, install_.path("link"));

  // Four ways out: climbing at once, climbing after entering a folder ("data/.." is the root again
  // and the next ".." is its parent), an absolute path, and the symlink.
  const std::vector<std::string> names = {"../" + folder + "/x.bin", "data/../../" + folder + "/w.bin",
                                          outside + "/y.bin", "link/z.bin"};
  std::vector<ListRecord> records;
  for (const std::string& name : names) {
    records.push_back(recordFor(name, "replacement"));
    serveFile(name, "replacement");
  }
  // A good ordinary entry runs along with the others. It adds no log line, so the total is 4
  // although 5 names are listed.
  install_.write("data/keep.bin", "kept");
  records.push_back(recordFor("data/keep.bin", "kept"));
  serveList(records);
  run();

  std::vector<std::wstring> lines = logs();
  // Two lines for each of the four names, one from the check and one from the repair, plus the
  // total and the repair summary: 10.
  ASSERT_EQ(lines.size(), 2 * names.size() + 2);
  for (const std::string& name : names) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), wide("File other error : " + name)), 1) << name;
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), wide("updafe fail : " + name + " (outside the installation)")),
        1)
        << name;
  }
  EXPECT_EQ(lines[lines.size() - 2], L"total count : 4");
  EXPECT_EQ(lines.back(), L"repair result : 0 repaired, 4 failed");
  EXPECT_EQ(ui_->statuses().back(), L"UPDATE_ERROR.code : 12");
  EXPECT_TRUE(repairRequests().empty());
  size_t count = 0;
  // Reading every file back shows that none was replaced, and the count of 4 that none was added
  // or removed.
  for (const auto& item : fs::directory_iterator(outside)) {
    ++count;
    std::ifstream in(item.path());
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "outside") << item.path();
  }
  EXPECT_EQ(count, 4u);
}

// "UPDATE_COMPLETE." only when every listed file ends good; any file left
// bad adds the repair summary after "total count : N" and ends with code 12.
TEST(FileCheckEnd, CompleteOnlyWhenEveryListedFileEndsGood) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> installed;
    std::map<std::string, std::string> served;
    std::vector<ListRecord> records;
    std::vector<std::string> checkLines;  // in any order: the worker threads report as they finish
    std::vector<std::string> lastLines;   // exactly, at the end of the log
    std::wstring end;
  };
  const std::vector<Case> cases = {
      {"every file good",
       {{"a.bin", "alpha"}, {"b.bin", "bravo"}},
       {},
       {recordFor("a.bin", "alpha"), recordFor("b.bin", "bravo")},
       {},
       {"total count : 0"},
       status::kUpdateComplete},
      {"every bad file repaired",
       {{"a.bin", "alpha!"}},
       {{"a.bin", "alpha"}, {"b.bin", "bravo"}},
       {recordFor("a.bin", "alpha"), recordFor("b.bin", "bravo")},
       {"File invalid size : a.bin", "File not found : b.bin", "file update : a.bin", "file update : b.bin"},
       {"total count : 2"},
       status::kUpdateComplete},
      {"one repaired, one not on the server",
       {{"a.bin", "alpha!"}},
       {{"a.bin", "alpha"}},
       {recordFor("a.bin", "alpha"), recordFor("b.bin", "bravo")},
       {"File invalid size : a.bin", "File not found : b.bin", "file update : a.bin", "updafe fail : b.bin"},
       {"total count : 2", "repair result : 1 repaired, 1 failed"},
       L"UPDATE_ERROR.code : 12"},
      {"a name outside the installation cannot be repaired",
       {{"a.bin", "alpha!"}},
       {{"a.bin", "alpha"}, {"../outside.bin", "x"}},
       {recordFor("a.bin", "alpha"), recordFor("../outside.bin", "x")},
       {"File invalid size : a.bin", "File other error : ../outside.bin", "file update : a.bin",
        "updafe fail : ../outside.bin (outside the installation)"},
       {"total count : 2", "repair result : 1 repaired, 1 failed"},
       L"UPDATE_ERROR.code : 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    for (const auto& [name, bytes] : c.installed) check.install_.write(name, bytes);
    for (const auto& [name, bytes] : c.served) check.serveFile(name, bytes);
    check.serveList(c.records);
    check.run();

    std::vector<std::string> lines;
    for (const std::wstring& line : check.logs()) lines.push_back(platform::narrow(line));
    // Has to stop the case on a mismatch, since the iterators below step back from the end by the
    // number of last lines and would leave a shorter vector.
    ASSERT_EQ(lines.size(), c.checkLines.size() + c.lastLines.size());
    std::vector<std::string> last(lines.end() - static_cast<std::ptrdiff_t>(c.lastLines.size()), lines.end());
    EXPECT_EQ(last, c.lastLines);
    std::vector<std::string> others(lines.begin(),
                                    lines.end() - static_cast<std::ptrdiff_t>(c.lastLines.size()));
    std::vector<std::string> expectedOthers = c.checkLines;
    // Both sides are sorted because several files are checked and repaired here and their lines
    // may interleave. Only the totals have a fixed place, so they were split off first.
    std::sort(others.begin(), others.end());
    std::sort(expectedOthers.begin(), expectedOthers.end());
    EXPECT_EQ(others, expectedOthers);
    EXPECT_EQ(check.ui_->statuses(), (std::vector<std::wstring>{status::kFileCheckStart, c.end}));
    std::vector<UiEvent> events = checkEvents(*check.ui_);
    ASSERT_GE(events.size(), 4u);
    expectEvent(events[events.size() - 4], "setStatus", c.end);
    expectEvent(events[events.size() - 3], "setCurrentProgress", 1, 1);
    expectEvent(events[events.size() - 2], "setTotalProgress", 1, 1);
    expectEvent(events.back(), "setGameReady", 1, 0);
    // "../outside.bin" would land beside the installation root, and the server does offer its
    // content, so a missing file shows that the name was refused.
    EXPECT_FALSE(fs::exists(check.install_.root().parent_path() / "outside.bin"));
  }
}

// Clears the running flag, as the engine's destruction does, when the first
// file has been reported.
class StopAtFirstStep : public InterfaceHandler {
 public:
  StopAtFirstStep(const std::shared_ptr<launcherUIInterface>& ui, std::atomic<int>& running)
      : InterfaceHandler(ui), running_(running) {}
  void setStepText(const std::wstring& text) override {
    // The flag drops before the call is passed on, so the stop is already requested when the first
    // step is recorded.
    running_.store(0);
    InterfaceHandler::setStepText(text);
  }

 private:
  // Refers to the same atomic that run() puts into the context; with any other one the check would
  // never see the stop.
  std::atomic<int>& running_;
};

// A stopped check has not seen every listed file, so it never ends with
// "UPDATE_COMPLETE.": code 12 when a found file could not be repaired (at
// shutdown no download can succeed), else a plain "UPDATE_ERROR.", the log's
// "file check stopped" line saying why.
TEST(FileCheckShutdown, ShutdownStopsTheCheckAndStillEndsTheRun) {
  // Large enough that files are still waiting when the first step clears the flag. With only a
  // few, the check could finish before noticing, and the bound on the steps below would fail.
  constexpr int kFiles = 4000;
  struct Case {
    const char* what;
    int missingEvery;  // 0: none missing
  };
  const Case cases[] = {{"every tenth file missing", 10}, {"every file present", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Run : FileCheckTest {
      void TestBody() override {}
    } check;
    std::vector<ListRecord> records;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "data/f" + std::to_string(i);
      std::string content = "content " + std::to_string(i);
      // Missing files are bad files the check may find before the stop.
      if (c.missingEvery == 0 || i % c.missingEvery != 0) check.install_.write(name, content);
      records.push_back(recordFor(name, content));
    }
    check.serveList(records);
    // Wraps the same recording UI as the fixture's own handler, so logs() and events() still see
    // the whole run.
    StopAtFirstStep handler(check.ui_, check.running_);
    check.run(handler);

    size_t steps = check.ui_->events("setStepText").size();
    // Only a range can be expected: work already under way when the flag drops may still be
    // reported, so the number of steps varies between runs.
    EXPECT_GE(steps, 1u);
    EXPECT_LT(steps, static_cast<size_t>(kFiles));
    std::vector<std::wstring> lines = check.logs();
    // How many missing files are found before the stop also varies and may be 0 even when every
    // tenth is missing. The expected status and closing lines are therefore derived from this
    // count and not fixed in the table.
    size_t found =
        static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
          return line.rfind(L"File not found : ", 0) == 0;
        }));
    size_t failed =
        static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
          return line.rfind(L"updafe fail : ", 0) == 0;
        }));
    if (c.missingEvery == 0) {
      EXPECT_EQ(found, 0u);
    }
    // Found files are still handed to the repair; none can be fetched.
    EXPECT_EQ(failed, found);
    // The number in this line must equal the steps actually reported, and the line must appear
    // exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         L"file check stopped : " + std::to_wstring(steps) + L" of " +
                             std::to_wstring(kFiles) + L" files examined"),
              1);
    std::wstring end = status::kUpdateError;
    std::vector<std::wstring> last = {L"total count : " + std::to_wstring(found)};
    if (found > 0) {
      end = L"UPDATE_ERROR.code : 12";
      last.push_back(L"repair result : 0 repaired, " + std::to_wstring(found) + L" failed");
    }
    // Guards the step back from the end in the next comparison.
    ASSERT_GE(lines.size(), last.size());
    EXPECT_EQ(std::vector<std::wstring>(lines.end() - static_cast<std::ptrdiff_t>(last.size()), lines.end()),
              last);
    // Unlike the other tests, this takes the unfiltered events, so a narrow log line from the
    // fetch arriving after setGameReady would also fail it.
    std::vector<UiEvent> events = check.ui_->events();
    ASSERT_GE(events.size(), 4u);
    expectEvent(events[events.size() - 4], "setStatus", end);
    expectEvent(events.back(), "setGameReady", 1, 0);
  }
}

}  // namespace

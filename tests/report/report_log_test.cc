#include "report/report_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_http_server.h"
#include "support/temp_install.h"

namespace {

std::unique_ptr<ReportRecord> record(int32_t type, const std::wstring& context) {
  auto made = std::make_unique<ReportRecord>();
  made->recordType = type;
  made->addContext(context);
  return made;
}

std::string bodyOf(int32_t type, const std::wstring& context, const FieldMap& common = {}) {
  std::wstring body = record(type, context)->formBody(common);
  return std::string(body.begin(), body.end());
}

TEST(ReportLog, ThreeFailedPostsSpoolTypeZeroOnly) {
  TempInstall install;
  RawHttpServer server([](const RawRequest&, int) { return RawHttpServer::response("HTTP/1.1 500 Oops"); });
  FieldMap common = {{L"Version", L"-1"}};
  const std::string server_address = "127.0.0.1:" + std::to_string(server.port());
  {
    ReportLog log(install.path("WCLogTmp.RPT").string(), common, [&] { return server_address; });
    // One after the other: a record still pending when another is abandoned
    // would wait for the next wake.
    log.submit(record(5, L"five"));
    ASSERT_TRUE(server.waitForRequests(3, 10));
    log.submit(record(0, L"zero"));
    ASSERT_TRUE(server.waitForRequests(6, 10));
    // The spool write follows the third failed post of the type-0 record.
    for (int i = 0; i < 200 && !install.exists("WCLogTmp.RPT"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int five = 0;
  int zero = 0;
  for (const RawRequest& request : server.requests()) {
    five += request.body == bodyOf(5, L"five", common);
    zero += request.body == bodyOf(0, L"zero", common);
  }
  EXPECT_EQ(five, 3);
  EXPECT_EQ(zero, 3);
  EXPECT_EQ(server.requests().size(), 6u);  // the flush found nothing pending
  EXPECT_EQ(install.read("WCLogTmp.RPT"), toUtf16le(L"Version/-1/Context1/zero/"));
}

TEST(ReportLog, ExitFlushPostsPendingOnceAndDropsIncoming) {
  TempInstall install;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // Request 0 (A) fails; request 1 (A's second post, B already pending) is
  // held until the test has submitted C and asked the sender to stop.
  RawHttpServer server([&](const RawRequest&, int index) {
    if (index == 1) {
      std::unique_lock<std::mutex> lock(mutex);
      released.wait(lock, [&] { return release; });
    }
    return RawHttpServer::response(index <= 1 ? "HTTP/1.1 500 Oops" : "HTTP/1.1 200 OK");
  });
  FieldMap common;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  {
    ReportLog log(install.path("WCLogTmp.RPT").string(), common, [&] { return address; });
    log.submit(record(0, L"A"));
    log.submit(record(0, L"B"));
    ASSERT_TRUE(server.waitForRequests(2, 10));
    log.submit(record(0, L"C"));
    log.requestStop();
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    released.notify_all();
  }  // the exit flush: B and A pending, C incoming
  std::vector<RawRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, bodyOf(0, L"A"));
  EXPECT_EQ(requests[1].body, bodyOf(0, L"A"));
  EXPECT_EQ(requests[2].body, bodyOf(0, L"B"));
  EXPECT_EQ(requests[3].body, bodyOf(0, L"A"));
  EXPECT_FALSE(install.exists("WCLogTmp.RPT"));  // the flush spools nothing
}

}  // namespace

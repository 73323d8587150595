// The request head reader on byte strings: what it takes from a head, when
// it wants more, and that the cap holds exactly (a head of cap bytes is
// read, one byte more is refused without waiting for the rest).
#include <gtest/gtest.h>

#include <string>

#include "tools/tracker/request_head.h"

namespace {

using tracker::readRequestHead;
using tracker::RequestHead;
using State = RequestHead::State;

// One row of the table: the bytes to read and what must come back. The defaults let a row stop at
// the last value that matters for its state. The bytes are a std::string because one row holds a
// NUL, which would end a C string early.
struct Case {
  const char* name;
  std::string bytes;
  State state;
  int status = 0;           // when refused
  std::string target = "";  // when complete
  bool keepAlive = false;   // when complete
  size_t length = 0;        // when complete; 0: the whole input
};

// Low enough that the rows meant to pass it stay short, high enough for the ordinary heads: get is
// 38 bytes, so a short field after it stays well below 256.
constexpr size_t kCap = 256;

TEST(RequestHead, Table) {
  const std::string get = "GET /announce?info_hash=%01 HTTP/1.1\r\n";
  // The rows that pass the cap hold no empty line, so size alone refuses them. The status tells
  // where the cap was met: 414 inside the request line, 431 in the fields after it.
  const Case cases[] = {
      {"complete HTTP/1.1", get + "Host: t\r\n\r\n", State::kComplete, 0, "/announce?info_hash=%01", true},
      {"HTTP/1.0 closes", "GET /a HTTP/1.0\r\n\r\n", State::kComplete, 0, "/a", false},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", State::kComplete, 0, "/a",
       true},
      {"Connection: close", get + "connection: Upgrade, close\r\n\r\n", State::kComplete, 0,
       "/announce?info_hash=%01", false},
      {"LF line ends", "GET /a HTTP/1.1\nHost: t\n\n", State::kComplete, 0, "/a", true},
      {"stray CRLF before the request", "\r\nGET /a HTTP/1.1\r\n\r\n", State::kComplete, 0, "/a", true},
      {"Content-Length 0", "GET /a HTTP/1.1\r\nContent-Length: 00\r\n\r\n", State::kComplete, 0, "/a", true},
      {"a pipelined request stays unread", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", State::kComplete,
       0, "/a", true, 19},
      {"nothing yet", "", State::kIncomplete},
      {"half a request line", "GET /announce?info_ha", State::kIncomplete},
      {"no empty line yet", get + "Host: t\r\n", State::kIncomplete},
      {"request line without version", "GET /a\r\n\r\n", State::kRefused, 400},
      {"unknown version", "GET /a HTTP/2.0\r\n\r\n", State::kRefused, 400},
      {"target not a path", "GET a HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"two spaces", "GET  /a HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"method not a token", "G(T /a HTTP/1.1\r\n\r\n", State::kRefused, 400},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), State::kRefused, 400},
      {"malformed request line refused before the head ends", "GET\r\n", State::kRefused, 400},
      {"field without colon", get + "Host\r\n\r\n", State::kRefused, 400},
      {"space before colon", get + "Host : t\r\n\r\n", State::kRefused, 400},
      {"folded field", get + "Host: t\r\n more\r\n\r\n", State::kRefused, 400},
      {"NUL in a value", get + std::string("X: a\0b\r\n\r\n", 10), State::kRefused, 400},
      {"malformed Content-Length", get + "Content-Length: 1x\r\n\r\n", State::kRefused, 400},
      {"a body", get + "Content-Length: 5\r\n\r\nhello", State::kRefused, 413},
      {"chunked", get + "Transfer-Encoding: chunked\r\n\r\n", State::kRefused, 413},
      {"request line at the cap", "GET /" + std::string(kCap, 'a'), State::kRefused, 414},
      {"fields at the cap", get + "X: " + std::string(kCap, 'a'), State::kRefused, 431},
      {"many short fields past the cap",
       get +
           [] {
             std::string fields;
             // 40 fields of 6 bytes make 240; with the 38 of get that is 278, past the cap
             // although no single line is long.
             for (int i = 0; i < 40; ++i) fields += "X: 1\r\n";
             return fields;
           }(),
       State::kRefused, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head = readRequestHead(c.bytes, kCap);
    // A wrong state ends the whole test, so later rows do not run; the trace names the row.
    ASSERT_EQ(head.state, c.state) << head.why;
    if (c.state == State::kRefused) {
      EXPECT_EQ(head.status, c.status) << head.why;
      EXPECT_FALSE(head.why.empty());
    }
    if (c.state == State::kComplete) {
      EXPECT_EQ(head.method, "GET");
      EXPECT_EQ(head.target, c.target);
      EXPECT_EQ(head.keepAlive, c.keepAlive);
      // The pipelined row gives 19, its first request alone (15 bytes and two CRLFs), so the
      // second must not be counted.
      EXPECT_EQ(head.length, c.length == 0 ? c.bytes.size() : c.length);
    }
  }
}

TEST(RequestHead, TheCapHoldsToTheByte) {
  const std::string start = "GET /a HTTP/1.1\r\nX: ";
  const std::string end = "\r\n\r\n";
  // start is 20 bytes and end 4, so 232 filler bytes make exactly 256.
  std::string exact = start + std::string(kCap - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(exact.size(), kCap);
  RequestHead fits = readRequestHead(exact, kCap);
  EXPECT_EQ(fits.state, State::kComplete);
  EXPECT_EQ(fits.length, kCap);

  // One filler byte more makes 257, with the empty line present, so the refusal comes from size
  // and not from a missing end.
  std::string over = start + std::string(kCap - start.size() - end.size() + 1, 'a') + end;
  RequestHead refused = readRequestHead(over, kCap);
  EXPECT_EQ(refused.state, State::kRefused);
  EXPECT_EQ(refused.status, 431);
  // Refused once cap bytes have come, without the rest.
  EXPECT_EQ(readRequestHead(over.substr(0, kCap), kCap).status, 431);
  // The first 255 bytes end after the field's CRLF: no empty line yet and one byte left under the
  // cap, so the reader must ask for more.
  EXPECT_EQ(readRequestHead(over.substr(0, kCap - 1), kCap).state, State::kIncomplete);
}

}  // namespace

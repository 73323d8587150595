#include "report/http_request_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <thread>

#include "raw_http_server.h"

namespace {

bool post(HttpRequestClient& client, uint16_t port) {
  return client.send(L"127.0.0.1", L"POST", L"api/logs/", L"Content-Type: application/x-www-form-urlencoded",
                     port);
}

TEST(HttpRequestClient, StatusLineDecidesDelivery) {
  struct Case {
    std::string statusLine;
    bool delivered;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true},
      {"HTTP/1.1 302 Found", true},
      {"HTTP/1.1 400 Bad Request", true},
      {"HTTP/1.1 401 Unauthorized", false},
      {"HTTP/1.1 404 Not Found", false},
      {"HTTP/1.1 500 Internal Server Error", false},
      {"HTTP/1.1 200", false},  // no reason phrase: the carriage return follows the digits
  };
  for (const Case& c : cases) {
    RawHttpServer server(
        [&](const RawRequest&, int) { return RawHttpServer::response(c.statusLine, "", "ok"); });
    HttpRequestClient client(false);
    client.body = L"LogType=WCLOG_LAUNCHER_RPT";
    EXPECT_EQ(post(client, server.port()), c.delivered) << c.statusLine;
    // A delivered request empties the body; an undelivered one keeps it.
    EXPECT_EQ(client.body.empty(), c.delivered) << c.statusLine;
    EXPECT_EQ(client.rawHeaders().substr(0, c.statusLine.size() + 2),
              std::wstring(c.statusLine.begin(), c.statusLine.end()) + L"\r\n");
  }
}

TEST(HttpRequestClient, SendsBodyWholeWithTheHeaderLineAndNoUserAgent) {
  RawHttpServer server([](const RawRequest&, int) { return RawHttpServer::response("HTTP/1.1 200 OK"); });
  HttpRequestClient client(false);
  // Longer than any fixed buffer would hold: it must arrive uncut.
  std::wstring body = L"LogType=WCLOG_LAUNCHER_RPT&Context1=" + std::wstring(120000, L'x') + L"&a=b c:d\n";
  client.body = body;
  ASSERT_TRUE(post(client, server.port()));
  std::vector<RawRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& request = requests[0];
  EXPECT_EQ(request.body, std::string(body.begin(), body.end()));
  EXPECT_EQ(request.head.rfind("POST /api/logs/ HTTP/1.1\r\n", 0), 0u) << request.head;
  EXPECT_NE(request.head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(request.head.find("User-Agent"), std::string::npos);
  EXPECT_EQ(request.head.find("Expect"), std::string::npos);
}

TEST(HttpRequestClient, EmptyBodyGoesWithLengthZeroAlsoAfterADeliveredRequest) {
  RawHttpServer server([](const RawRequest&, int) { return RawHttpServer::response("HTTP/1.1 200 OK"); });
  HttpRequestClient client(true);
  client.body = L"first";
  ASSERT_TRUE(post(client, server.port()));
  ASSERT_TRUE(post(client, server.port()));  // body emptied by the first send
  std::vector<RawRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "first");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_NE(requests[1].head.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpRequestClient, ReuseHandlesKeepsOneConnection) {
  for (bool reuse : {true, false}) {
    RawHttpServer server([](const RawRequest&, int) { return RawHttpServer::response("HTTP/1.1 200 OK"); });
    HttpRequestClient client(reuse);
    client.body = L"a=1";
    ASSERT_TRUE(post(client, server.port()));
    client.body = L"a=2";
    ASSERT_TRUE(post(client, server.port()));
    ASSERT_TRUE(server.waitForRequests(2, 5));
    EXPECT_EQ(server.connections(), reuse ? 1 : 2) << "reuseHandles " << reuse;
  }
}

std::string chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST(HttpRequestClient, Utf8CharsetDecodesAndDropsAnInvalidChunk) {
  // Two chunks of one answer; the second holds an invalid sequence and is
  // dropped whole, the request is still delivered.
  RawHttpServer server([](const RawRequest&, int) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; Charset=UTF-8\r\nTransfer-Encoding: "
           "chunked\r\n\r\n" +
           chunk("\xEC\x9A\x94\xEC\xB2\xAD ok") + chunk("bad \xC3\x28 chunk") + chunk("");
  });
  HttpRequestClient client(false);
  ASSERT_TRUE(post(client, server.port()));
  EXPECT_EQ(client.charset(), L"utf-8\r");  // the value keeps the carriage return of its line
  EXPECT_EQ(client.responseText(), L"\uC694\uCCAD ok");
}

TEST(HttpRequestClient, WithoutCharsetTheLocaleDecodes) {
  std::setlocale(LC_ALL, "C");  // the launcher's narrow encoding is then UTF-8
  RawHttpServer server([](const RawRequest&, int) {
    return RawHttpServer::response("HTTP/1.1 200 OK", "Content-Type: text/plain\r\n", "caf\xC3\xA9 \xFF");
  });
  HttpRequestClient client(false);
  ASSERT_TRUE(post(client, server.port()));
  EXPECT_EQ(client.charset(), L"");
  // Locale decoding replaces what it cannot map instead of dropping the chunk.
  EXPECT_EQ(client.responseText(), L"café \uFFFD");
}

TEST(HttpRequestClient, RefusedConnectionIsNotDelivered) {
  // A port that was just free: bind, read the port, close.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  for (bool reuse : {false, true}) {
    HttpRequestClient client(reuse);
    client.body = L"a=1";
    EXPECT_FALSE(post(client, ntohs(address.sin_port)));
    EXPECT_EQ(client.body, L"a=1");
  }
}

// Raises a flag when the server's side of an answer is over, so a test can
// wait for it: the client closed the connection, or the server stopped.
class AnswerEnd {
 public:
  void finish() { finished_ = true; }
  bool waitFinished() const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !finished_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return finished_;
  }

 private:
  std::atomic<bool> finished_{false};
};

// Answers that never end: a body past the cap is read no further, and the
// request is delivered by its status with the first kMaxAnswerBytes kept; a
// refused status, or a head that never ends, is not delivered. Either way
// the client closes the connection long before the server has sent much.
TEST(HttpRequestClient, EndlessAnswerIsReadNoFurtherThanTheCap) {
  constexpr size_t kCap = HttpRequestClient::kMaxAnswerBytes;
  // A server that goes on this long has met a client that does not stop.
  constexpr uint64_t kServerGivesUp = 256u << 20;
  struct Case {
    const char* name;
    std::string head;    // sent once
    std::string filler;  // then sent until the client goes
    bool delivered;
    std::string failure;
  };
  const Case cases[] = {
      {"200 and an endless body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(16384, 'x'),
       true, ""},
      {"404 and an endless body", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n",
       std::string(16384, 'x'), false, "status outside 200 to 400"},
      {"endless header lines", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'h') + "\r\n", false,
       "answer head longer than 65536 bytes"},
      {"endless interim answers", "", "HTTP/1.1 100 Continue\r\n\r\n", false,
       "answer head longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? ", reused handle" : ", fresh handle"));
      AnswerEnd end;
      std::atomic<uint64_t> sent{0};
      RawHttpServer endless([&](const RawRequest&, int, RawHttpServer::Connection& connection) {
        bool open = connection.send(c.head);
        while (open && sent < kServerGivesUp) {
          open = connection.send(c.filler);
          sent += c.filler.size();
        }
        end.finish();
      });
      HttpRequestClient client(reuse);
      client.body = L"a=1";
      EXPECT_EQ(post(client, endless.port()), c.delivered);
      EXPECT_EQ(client.failure(), c.failure);
      if (c.delivered) {
        EXPECT_TRUE(client.body.empty());
        EXPECT_TRUE(client.responseCutOff());
        EXPECT_EQ(client.responseBytes(), kCap);
        EXPECT_EQ(client.responseText(), std::wstring(kCap, L'x'));
      } else {
        EXPECT_EQ(client.body, L"a=1");
      }
      ASSERT_TRUE(end.waitFinished()) << "the client never closed the connection";
      // What the sockets' buffers hold besides what the client read.
      EXPECT_LT(sent.load(), uint64_t{32} << 20);

      // The same client goes on with an ordinary answer.
      RawHttpServer plain(
          [](const RawRequest&, int) { return RawHttpServer::response("HTTP/1.1 200 OK", "", "ok"); });
      client.body = L"a=2";
      ASSERT_TRUE(post(client, plain.port()));
      EXPECT_EQ(client.failure(), "");
      EXPECT_FALSE(client.responseCutOff());
      EXPECT_EQ(client.responseBytes(), 2u);
      EXPECT_EQ(client.responseText(), L"ok");
    }
  }
}

// Answers that stall or trickle end at the deadline, undelivered, with
// libcurl's words for it; the one-byte trickle passes the stall limit, so
// only the deadline can end it.
TEST(HttpRequestClient, SlowAnswerEndsAtTheDeadline) {
  using Stream = std::function<void(RawHttpServer::Connection&)>;
  const auto hold = [](RawHttpServer::Connection& connection) { connection.waitClosed(120); };
  struct Case {
    const char* name;
    Stream answer;
  };
  const Case cases[] = {
      {"no answer at all", hold},
      {"a head that stops halfway",
       [&](RawHttpServer::Connection& connection) {
         if (connection.send("HTTP/1.1 200 OK\r\nContent-")) hold(connection);
       }},
      {"a body short of its length",
       [&](RawHttpServer::Connection& connection) {
         if (connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12345")) hold(connection);
       }},
      {"a byte every 100 ms",
       [](RawHttpServer::Connection& connection) {
         bool open = connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         for (int i = 0; open && i < 1200; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           open = connection.send("x");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerEnd end;
    RawHttpServer slow([&](const RawRequest&, int, RawHttpServer::Connection& connection) {
      c.answer(connection);
      end.finish();
    });
    HttpRequestClient client(false, std::chrono::milliseconds(1500));
    client.body = L"a=1";
    EXPECT_FALSE(post(client, slow.port()));
    EXPECT_EQ(client.body, L"a=1");
    EXPECT_TRUE(client.failure().starts_with("Timeout was reached")) << client.failure();
    // The deadline's own words, not those of the 30-second stall limit.
    EXPECT_NE(client.failure().find("timed out after"), std::string::npos) << client.failure();
    EXPECT_TRUE(end.waitFinished()) << "the client never closed the connection";
  }
}

TEST(HttpRequestClient, StatusAndCharsetRules) {
  struct StatusCase {
    std::wstring headers;
    bool delivered;
  };
  const StatusCase statuses[] = {
      {L"HTTP/1.1 204 No Content\r\n\r\n", true},
      {L"200", true},  // no space: digits from the start
      {L"HTTP/1.1 2x0 OK\r\n", false},
      {L"HTTP/1.1  200 OK\r\n", false},  // no digits before the next space
      {L"HTTP/1.1 199 Continue\r\n", false},
  };
  for (const StatusCase& c : statuses) EXPECT_EQ(statusDelivers(c.headers), c.delivered);

  struct CharsetCase {
    std::wstring headers;
    bool found;
    std::wstring charset;
  };
  const CharsetCase charsets[] = {
      {L"Content-Type: text/html; CHARSET=Windows-949; x=y\r\n", true, L"windows-949"},
      {L"Content-Type: text/html;charset=utf-8 \r\n", true, L"utf-8"},
      {L"Content-Type: text/html; charset=utf-8", true, L"utf-"},  // ends before the last character
      {L"Content-Type: text/html\r\n", false, L"kept"},
  };
  for (const CharsetCase& c : charsets) {
    std::wstring charset = L"kept";
    EXPECT_EQ(findCharset(c.headers, charset), c.found);
    EXPECT_EQ(charset, c.charset);
  }
}

}  // namespace

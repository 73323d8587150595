// The tracker's connection loop through raw sockets on 127.0.0.1: what each
// kind of request is answered and whether the connection stays; that a
// head streamed without end is refused at the cap with the memory of the
// process staying small; that idle half-sent requests, hundreds of them
// or enough to fill every slot, do not keep an announce waiting; and that
// an idle connection is closed after its timeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/tracker/tracker_server.h"

namespace {

using namespace std::chrono_literals;

const std::string kAnnounce =
    "GET /announce?info_hash=aaaaaaaaaaaaaaaaaaaa&peer_id=bbbbbbbbbbbbbbbbbbbb&port=6881&left=0 HTTP/1.1\r\n"
    "Host: t\r\nConnection: close\r\n\r\n";

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A connected socket to 127.0.0.1:port whose blocking calls give up after
// 30 s (a hang detector: nothing here should take a fraction of that).
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Everything until the server closes; nothing when 30 s pass first or
  // the connection is reset.
  std::optional<std::string> readToEnd() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got == 0) return out;
      if (got < 0) return std::nullopt;
      out.append(buffer, static_cast<size_t>(got));
    }
  }

  // Open from here, as far as can be told without waiting: nothing to
  // read, no end and no reset.
  bool stillOpen() {
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct Answer {
  int status = 0;
  bool close = false;  // "Connection: close"
  std::string body;
};

// The answers in bytes, in order; stops at the first that is incomplete.
std::vector<Answer> parseAnswers(std::string_view bytes) {
  std::vector<Answer> answers;
  while (bytes.size() > 12 && bytes.substr(0, 9) == "HTTP/1.1 ") {
    size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    std::string_view head = bytes.substr(0, headEnd + 4);
    Answer answer;
    answer.status = std::stoi(std::string(head.substr(9, 3)));
    answer.close = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    size_t field = head.find("\r\nContent-Length: ");
    if (field == std::string_view::npos) break;
    size_t length = std::stoul(std::string(head.substr(field + 18)));
    if (bytes.size() < head.size() + length) break;
    answer.body = bytes.substr(head.size(), length);
    answers.push_back(answer);
    bytes.remove_prefix(head.size() + length);
  }
  return answers;
}

// This process's peak resident memory in KiB since the last reset.
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Lets this process hold the descriptors a test needs (both ends of every
// connection); false when the hard limit does not allow it.
bool allowDescriptors(rlim_t count) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= count) return true;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < count) return false;
  files.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

TEST(ConnectionLoop, RequestsAreAnsweredAndTheConnectionKeptOrClosed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // the answers, in order
    bool closed;                // the server ended the connection after them
  };
  const std::string longTarget = "GET /announce?info_hash=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n";
  std::string manyFields = "GET /announce HTTP/1.1\r\n";
  for (int i = 0; i < 1000; ++i) manyFields += "X-Field: 1\r\n";
  manyFields += "\r\n";
  const Case cases[] = {
      {"announce keeps the connection", "GET /announce HTTP/1.1\r\n\r\n", {200}, false},
      {"HTTP/1.0 closes", "GET /announce HTTP/1.0\r\n\r\n", {200}, true},
      {"Connection: close", kAnnounce, {200}, true},
      {"other paths are 404", "GET /scrape?info_hash=a HTTP/1.1\r\n\r\n", {404}, false},
      {"pipelined requests in order",
       "GET /x HTTP/1.1\r\n\r\nGET /announce HTTP/1.1\r\n\r\n" + kAnnounce,
       {404, 200, 200},
       true},
      {"other methods are 405", "POST /announce HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {405}, true},
      {"a body is 413", "GET /announce HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {413}, true},
      {"chunked is 413",
       "GET /announce HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {413},
       true},
      {"malformed is 400", "GET announce HTTP/1.1\r\n\r\n", {400}, true},
      {"binary is 400", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), {400}, true},
      {"a request line over 8 KiB is 414", longTarget, {414}, true},
      {"fields over 8 KiB are 431", manyFields, {431}, true},
  };
  tracker::TrackerServer server("127.0.0.1", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket socket(server.port());
    ASSERT_TRUE(socket.connected());
    ASSERT_TRUE(socket.send(c.bytes));
    std::string received;
    std::vector<Answer> answers;
    char buffer[4096];
    while (answers.size() < c.statuses.size()) {
      ssize_t got = ::recv(socket.fd(), buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<size_t>(got));
      answers = parseAnswers(received);
    }
    std::vector<int> statuses;
    for (const Answer& answer : answers) statuses.push_back(answer.status);
    EXPECT_EQ(statuses, c.statuses) << received;
    if (answers.empty()) continue;
    EXPECT_EQ(answers.back().close, c.closed) << received;
    if (c.statuses.back() == 200) {
      EXPECT_EQ(answers.back().body.rfind("d", 0), 0u) << received;
    }
    if (c.closed) {
      // The end follows the answer at once.
      EXPECT_EQ(socket.readToEnd(), std::optional<std::string>(""));
    } else {
      // And the same connection serves the next request.
      ASSERT_TRUE(socket.send(kAnnounce));
      std::vector<Answer> next = parseAnswers(socket.readToEnd().value_or(""));
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0].status, 200);
    }
  }
}

// A head streamed without end: 256 MiB of one line, sent in pieces while
// watching for the answer. The server must answer once it has its 8 KiB,
// without reading the rest into memory.
TEST(ConnectionLoop, AHeadWithoutEndIsRefusedAtTheCapAndHeldInSmallMemory) {
  struct Case {
    const char* name;
    std::string start;
    int status;
  };
  const Case cases[] = {
      {"header line", "GET /announce HTTP/1.1\r\nHost: t\r\nX-Padding: ", 431},
      {"request line", "GET /announce?info_hash=", 414},
  };
  constexpr size_t kStream = size_t{256} << 20;
  // Far below the stream, far above what the socket buffers on both sides
  // can hold before the server reads its first bytes.
  constexpr size_t kMostSent = size_t{64} << 20;
  constexpr long kMostGrowthKib = 32 << 10;
  tracker::TrackerServer server("127.0.0.1", 0);
  const std::string piece(64 << 10, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak from here on: writing 5 resets it to the present size.
    bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
    long before = peakResidentKib();
    ASSERT_GT(before, 0);
    if (!reset) std::cout << "the peak resident memory could not be reset: an earlier peak may hide growth\n";

    Socket socket(server.port());
    ASSERT_TRUE(socket.connected());
    ASSERT_TRUE(socket.send(c.start));
    size_t sent = c.start.size();
    std::string received;
    bool ended = false;
    char buffer[4096];
    while (sent < kStream && received.find("\r\n\r\n") == std::string::npos && !ended) {
      ssize_t put = ::send(socket.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (put > 0) sent += static_cast<size_t>(put);
      for (ssize_t got; (got = ::recv(socket.fd(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;)
        received.append(buffer, static_cast<size_t>(got));
      // A reset or a send that no longer goes: the server has closed.
      ended = put <= 0;
    }
    received += socket.readToEnd().value_or("");
    std::vector<Answer> answers = parseAnswers(received);
    ASSERT_EQ(answers.size(), 1u) << received.substr(0, 200) << " after " << sent << " bytes";
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_TRUE(answers[0].close);
    EXPECT_LT(sent, kMostSent) << "the answer came only after " << sent << " bytes";
    long growth = peakResidentKib() - before;
    std::cout << c.name << ": answered " << answers[0].status << " after " << sent
              << " bytes sent, peak memory +" << growth << " KiB\n";
    EXPECT_LT(growth, kMostGrowthKib) << "peak resident memory grew by " << growth << " KiB"
                                      << (reset ? "" : " (the peak could not be reset)");
  }
  // And the server answers as before.
  Socket after(server.port());
  ASSERT_TRUE(after.send(kAnnounce));
  std::vector<Answer> answers = parseAnswers(after.readToEnd().value_or(""));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
}

// 500 connections that each sent half a request line and then nothing.
// The announce must be answered while every one of them is still open:
// the server cannot have waited for their timeout, which the test sets
// far beyond its own limits so that a slow machine cannot free them.
TEST(ConnectionLoop, IdleHalfSentRequestsDoNotDelayAnAnnounce) {
  constexpr size_t kIdle = 500;
  if (!allowDescriptors(2 * kIdle + 64)) GTEST_SKIP() << "needs " << 2 * kIdle + 64 << " file descriptors";
  tracker::ConnectionLimits limits;
  limits.headTimeout = 300s;
  tracker::TrackerServer server("127.0.0.1", 0, {}, limits);
  std::vector<Socket> idle;
  idle.reserve(kIdle);
  for (size_t i = 0; i < kIdle; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().connected()) << i;
    ASSERT_TRUE(idle.back().send("GET /announce?info_hash=aaaa"));
  }
  ASSERT_TRUE(waitUntil([&] { return server.openConnections() == kIdle; })) << server.openConnections();

  auto started = std::chrono::steady_clock::now();
  Socket announce(server.port());
  ASSERT_TRUE(announce.send(kAnnounce));
  std::vector<Answer> answers = parseAnswers(announce.readToEnd().value_or(""));
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_NE(answers[0].body.find("5:peers"), std::string::npos) << answers[0].body;
  size_t open = 0;
  for (Socket& socket : idle) open += socket.stillOpen() ? 1 : 0;
  EXPECT_EQ(open, kIdle);
  std::cout << "announce answered in " << took.count() << " ms beside " << kIdle << " idle connections\n";
  RecordProperty("announce_ms", static_cast<int>(took.count()));
}

// Every slot held by an idle connection: a new one still gets in, and the
// connection idle longest is the one closed for it.
TEST(ConnectionLoop, AFullLoopClosesTheLongestIdleForANewConnection) {
  tracker::ConnectionLimits limits;
  limits.connections = 8;
  limits.headTimeout = 300s;
  tracker::TrackerServer server("127.0.0.1", 0, {}, limits);
  std::vector<Socket> idle;
  for (size_t i = 0; i < limits.connections; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().send("GET /announce?info_hash="));
    // One at a time, so that the order of acceptance is the order here.
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == i + 1; }));
  }
  Socket announce(server.port());
  ASSERT_TRUE(announce.send(kAnnounce));
  std::vector<Answer> answers = parseAnswers(announce.readToEnd().value_or(""));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(idle[0].readToEnd(), std::optional<std::string>(""));
  EXPECT_FALSE(idle[0].stillOpen());
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i].stillOpen()) << i;
  EXPECT_LE(server.openConnections(), limits.connections);
}

TEST(ConnectionLoop, AnIdleConnectionIsClosedAfterItsTimeout) {
  tracker::ConnectionLimits limits;
  limits.headTimeout = 200ms;
  tracker::TrackerServer server("127.0.0.1", 0, {}, limits);
  Socket halfSent(server.port());
  ASSERT_TRUE(halfSent.send("GET /announce?info_hash="));
  Socket kept(server.port());
  ASSERT_TRUE(kept.send("GET /x HTTP/1.1\r\n\r\n"));
  // The 404 arrives, then the end once the next head is overdue.
  EXPECT_EQ(halfSent.readToEnd(), std::optional<std::string>(""));
  std::vector<Answer> answers = parseAnswers(kept.readToEnd().value_or(""));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 404);
  EXPECT_FALSE(answers[0].close);
  EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}

}  // namespace

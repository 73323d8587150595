/*
 * Turns a listening socket into served HTTP answers on one thread. The constructor binds, opens a
 * wake pipe and starts the thread; run() builds a Serving, whose serve() polls both descriptors
 * along with the open connections. Input goes from onReady through answerIfComplete to the
 * handler, and the answer leaves through flush, which may go straight on to a request already
 * buffered. Connection records belong to the loop's thread alone, and only the open count is
 * shared with other threads, as an atomic. Shutdown depends on order: wake, join, then close the
 * descriptors.
 */
#include "tools/tracker/connection_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tools/tracker/request_head.h"

namespace tracker {

namespace {

using Clock = std::chrono::steady_clock;

// A status without a case here goes out with its own number but the default phrase, so a handler
// that returns a new status needs a case too.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

// Content-Length counts the body's bytes; on a kept-alive connection it is the only thing telling
// the client where this answer ends and the next begins.
std::string formatAnswer(const HttpAnswer& answer, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) +
                    "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(answer.body.size()) +
                    (keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
  // HTTP requires a 405 answer to name the methods that are allowed.
  if (answer.status == 405) out += "Allow: GET\r\n";
  out += "\r\n";
  out += answer.body;
  return out;
}

// One thread serves everybody, so a single blocking accept, recv or send would stall all clients.
// The existing status flags are kept by OR-ing into them; close-on-exec keeps the descriptor out
// of any program started later.
bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Reads errno, so call it before any cleanup such as ::close that could overwrite the cause.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<uint32_t> ipv4Of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return (uint32_t{v6.s6_addr[12]} << 24) | (uint32_t{v6.s6_addr[13]} << 16) |
             (uint32_t{v6.s6_addr[14]} << 8) | uint32_t{v6.s6_addr[15]};
    }
  }
  return std::nullopt;
}

// A plain record without a destructor, so the vector may move or drop it freely; the descriptor is
// released only by an explicit close.
struct Connection {
  enum class Phase {
    kReading,    // waiting for a complete head
    kWriting,    // an answer is being sent; nothing is read meanwhile
    kLingering,  // answered and shut down for writing; input is dropped until the client closes
  };
  int fd = -1;
  std::optional<uint32_t> ipv4;
  Phase phase = Phase::kReading;
  std::string in;  // at most headBytes: the head being read, or a pipelined one after an answer
  std::string out;
  size_t sent = 0;
  bool closeAfterAnswer = false;
  int answered = 0;
  // One deadline serves whichever phase is current. It is set on entering the phase and not
  // renewed by partial progress, so a client trickling one byte a second still runs out of time.
  Clock::time_point deadline;
  // The descriptor is already closed, but the record stays in the vector until the sweep at the
  // end of the turn.
  bool closed = false;
};

// The loop's state, on its thread only.
class Serving {
 public:
  Serving(const ConnectionLimits& limits, const ConnectionLoop::Handler& handler, std::atomic<size_t>& open)
      : limits_(limits), handler_(handler), open_(open) {}
  ~Serving() {
    // serve() returns before a turn touches any connection, and the previous turn swept out the
    // closed ones, so no descriptor here is closed twice.
    for (Connection& connection : connections_) ::close(connection.fd);
    open_ = 0;
  }

  void serve(int listenFd, int wakeFd) {
    std::vector<pollfd> polled;
    // One read buffer is enough for all connections: what must be kept is copied into the
    // connection's own buffer before the next one is read.
    std::vector<char> scratch(16384);
    for (;;) {
      Clock::time_point now = Clock::now();
      bool accepting = now >= acceptPausedUntil_;
      polled.clear();
      polled.push_back({wakeFd, POLLIN, 0});
      // poll() ignores a negative descriptor. Keeping the slot while accepting is paused leaves
      // connection i at index i + 2.
      polled.push_back({accepting ? listenFd : -1, POLLIN, 0});
      Clock::time_point wakeAt = accepting ? Clock::time_point::max() : acceptPausedUntil_;
      for (const Connection& connection : connections_) {
        short events = connection.phase == Connection::Phase::kWriting ? POLLOUT : POLLIN;
        polled.push_back({connection.fd, events, 0});
        wakeAt = std::min(wakeAt, connection.deadline);
      }
      int timeout = -1;
      if (wakeAt != Clock::time_point::max()) {
        // Rounded up, because rounding down would wake the loop just before the deadline and make
        // it spin: 2.3 ms left waits 3 ms. A deadline already past clamps to 0, and the 60 s cap
        // merely costs an extra turn.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        // EINTR, or ENOMEM for the moment: try again shortly.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The stop byte is not read; the loop simply ends, even if connections are ready too.
      if (polled[0].revents != 0) return;
      now = Clock::now();
      // Nothing may be added to or erased from connections_ inside this loop, since polled was
      // built from the same order; closing only marks the record.
      for (size_t i = 0; i < connections_.size(); ++i) {
        Connection& connection = connections_[i];
        // Any event counts, not just the one asked for: a hang-up or error also arrives here, and
        // the recv or send that follows finds it.
        if (polled[i + 2].revents != 0) onReady(connection, scratch, now);
        // Checked after the input is handled, so a request completed at the last moment has
        // already moved its deadline forward and is kept.
        if (!connection.closed && now >= connection.deadline) close(connection);
      }
      // Swept before accepting, so that slots freed in this turn count as free and do not cause an
      // eviction.
      std::erase_if(connections_, [](const Connection& connection) { return connection.closed; });
      if (accepting && (polled[1].revents & POLLIN) != 0) acceptNew(listenFd, now);
    }
  }

 private:
  void close(Connection& connection) {
    if (connection.closed) return;
    ::close(connection.fd);
    connection.closed = true;
    --open_;
  }

  // Makes room for one more: the connection nearest its deadline goes
  // (a lingering one first, then the one idle longest).
  void evictOne() {
    auto victim = std::min_element(connections_.begin(), connections_.end(),
                                   [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
    if (victim == connections_.end()) return;
    close(*victim);
    connections_.erase(victim);
  }

  void acceptNew(int listenFd, Clock::time_point now) {
    // A bounded batch per turn, so a flood of connections cannot keep the
    // loop from serving the ones it has.
    for (int batch = 0; batch < 64; ++batch) {
      sockaddr_storage address{};
      socklen_t length = sizeof(address);
      int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: free one for the next turn, or wait a
          // moment when there is none of ours to free.
          if (connections_.empty()) {
            acceptPausedUntil_ = now + std::chrono::milliseconds(100);
          } else {
            evictOne();
          }
        }
        return;  // EAGAIN, ECONNABORTED, EINTR: nothing (more) to take now
      }
      if (!setNonBlocking(fd)) {
        ::close(fd);
        continue;
      }
      // Evicting before adding keeps the limit exact: with 1024 open, the next client brings the
      // count to 1023 and then back to 1024. The constructor refuses a limit of 0, so a full list
      // has something to evict.
      if (connections_.size() >= limits_.connections) evictOne();
      Connection& connection = connections_.emplace_back();
      connection.fd = fd;
      connection.ipv4 = ipv4Of(address);
      connection.in.reserve(limits_.headBytes);
      connection.deadline = now + limits_.headTimeout;
      ++open_;
    }
  }

  void onReady(Connection& connection, std::vector<char>& scratch, Clock::time_point now) {
    if (connection.phase == Connection::Phase::kWriting) {
      flush(connection, now);
      return;
    }
    // Reading never goes past headBytes: with 8192 allowed and 8000 held, at most 192 bytes are
    // taken and the rest waits in the socket. Lingering input is thrown away, so only the scratch
    // size bounds it.
    size_t room = connection.phase == Connection::Phase::kReading ? limits_.headBytes - connection.in.size()
                                                                  : scratch.size();
    if (room == 0) {  // cannot happen: a full head is refused before the next read
      close(connection);
      return;
    }
    ssize_t got = ::recv(connection.fd, scratch.data(), std::min(room, scratch.size()), 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close(connection);
      return;
    }
    // Lingering input leaves the deadline alone, so a client that keeps sending cannot prolong its
    // stay.
    if (got < 0 || connection.phase == Connection::Phase::kLingering) return;
    std::string_view chunk(scratch.data(), static_cast<size_t>(got));
    connection.in.append(chunk);
    // Only a new line end or a full buffer can change what the head says.
    if (chunk.find('\n') != std::string_view::npos || connection.in.size() >= limits_.headBytes)
      answerIfComplete(connection, now);
  }

  void answerIfComplete(Connection& connection, Clock::time_point now) {
    RequestHead head = readRequestHead(connection.in, limits_.headBytes);
    if (head.state == RequestHead::State::kIncomplete) return;
    HttpAnswer answer;
    bool keepAlive = false;
    if (head.state == RequestHead::State::kRefused) {
      answer = {head.status, head.why + "\n"};
      // After a refused head there is no telling where a next request would start, so the buffer
      // is dropped and keepAlive stays false.
      connection.in.clear();
    } else {
      // Removes just this head; bytes behind it belong to a pipelined request that flush looks at
      // once the answer is sent.
      connection.in.erase(0, head.length);
      if (head.method != "GET") {
        answer = {405, "only GET is served\n"};
      } else {
        try {
          answer = handler_(HttpRequest{head.target, connection.ipv4});
        } catch (const std::exception& e) {
          answer = {500, std::string(e.what()) + "\n"};
        }
        // Reached only for GET, so a 405 ends the connection, as does any answer of 500 or above.
        keepAlive = head.keepAlive && answer.status < 500;
      }
    }
    ++connection.answered;
    // With a limit of 100, the 99th answer may keep the connection and the 100th closes it. This
    // also bounds how deep flush and answerIfComplete can call each other over pipelined requests.
    keepAlive = keepAlive && connection.answered < limits_.requestsPerConnection;
    connection.out = formatAnswer(answer, keepAlive);
    connection.sent = 0;
    connection.closeAfterAnswer = !keepAlive;
    connection.phase = Connection::Phase::kWriting;
    connection.deadline = now + limits_.writeTimeout;
    // An answer this small nearly always fits the socket's buffer at once.
    flush(connection, now);
  }

  void flush(Connection& connection, Clock::time_point now) {
    while (connection.sent < connection.out.size()) {
      ssize_t put = ::send(connection.fd, connection.out.data() + connection.sent,
                           connection.out.size() - connection.sent, MSG_NOSIGNAL);
      if (put < 0) {
        // Not a failure: sent remembers the position, the phase stays kWriting, and the next
        // POLLOUT resumes there.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        close(connection);
        return;
      }
      connection.sent += static_cast<size_t>(put);
    }
    connection.out = std::string();
    if (connection.closeAfterAnswer) {
      ::shutdown(connection.fd, SHUT_WR);
      connection.in = std::string();
      connection.phase = Connection::Phase::kLingering;
      connection.deadline = now + limits_.lingerTimeout;
      return;
    }
    connection.phase = Connection::Phase::kReading;
    connection.deadline = now + limits_.headTimeout;
    // A request the client sent right behind the previous one.
    if (connection.in.find('\n') != std::string::npos || connection.in.size() >= limits_.headBytes)
      answerIfComplete(connection, now);
  }

  // These three refer to members of the ConnectionLoop, which joins the thread before they are
  // destroyed.
  const ConnectionLimits& limits_;
  const ConnectionLoop::Handler& handler_;
  std::atomic<size_t>& open_;
  std::vector<Connection> connections_;
  Clock::time_point acceptPausedUntil_{};
};

// A listening, non-blocking socket on address:port; throws with the cause.
int listenOn(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int error = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); error != 0)
    throw std::runtime_error("tracker: cannot resolve " + address + ": " + ::gai_strerror(error));
  std::string cause = "no address";
  int fd = -1;
  // The first resolved address that can be bound wins; if none can, cause holds the last failure.
  for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    if (fd < 0) {
      cause = systemError("socket");
      continue;
    }
    // Lets a restarted tracker bind its port while connections of the previous run are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (!setNonBlocking(fd) || ::bind(fd, entry->ai_addr, entry->ai_addrlen) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      cause = systemError("bind");
      ::close(fd);
      // Back to -1 so that the loop tries the next address and the check after it sees the
      // failure.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw std::runtime_error("tracker: cannot bind " + address + ":" + service + ": " + cause);
  return fd;
}

// Asks the socket itself, since port 0 leaves the choice to the system; -1 means the port could
// not be learned.
int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return -1;
}

}  // namespace

ConnectionLoop::ConnectionLoop(const std::string& address, int port, ConnectionLimits limits, Handler handler)
    : limits_(limits), handler_(std::move(handler)) {
  // Checked before any descriptor is open, so throwing here leaves nothing to close.
  if (limits_.connections == 0 || limits_.headBytes == 0)
    throw std::invalid_argument("tracker: connection limits must be positive");
  listenFd_ = listenOn(address, port);
  port_ = boundPort(listenFd_);
  int wake[2];
  if (port_ <= 0 || ::pipe(wake) != 0) {
    // The message is built before ::close, which could change errno.
    std::string cause = port_ <= 0 ? systemError("getsockname") : systemError("pipe");
    ::close(listenFd_);
    throw std::runtime_error("tracker: " + cause);
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // The socket listens already: connections made before the thread runs
  // wait in its backlog.
  thread_ = std::thread([this] { run(); });
}

// The byte makes the wake pipe readable and so ends a poll() of any length; an interrupted write
// is repeated, or join would wait forever. The descriptors are closed only after the join, because
// the thread is still polling them until then.
ConnectionLoop::~ConnectionLoop() {
  char stop = 0;
  while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::close(listenFd_);
}

// Serving is local, so its destructor closes the remaining connections before the thread ends and
// the join returns.
void ConnectionLoop::run() {
  Serving serving(limits_, handler_, open_);
  serving.serve(listenFd_, wakeRead_);
}

}  // namespace tracker

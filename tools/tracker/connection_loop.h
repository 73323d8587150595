// ConnectionLoop: the tracker's HTTP/1.1 server: one thread that accepts
// connections on a listening TCP socket and serves them all with poll()
// over non-blocking sockets, answering GET requests through a handler.
//
// It replaces a general HTTP library here because a tracker must stay up
// under hostile clients, and the library offered neither a bound on a
// request's head that holds before the head is read (it read a whole
// header line, however long, before checking its length) nor service for
// announces while idle connections held all of its worker threads. Here
// every bound holds by construction:
// - a connection holds at most ConnectionLimits::headBytes of request (the
//   head is refused 414 or 431 as soon as that much has come without its
//   end) and one answer (under 2 KiB for the tracker), and reads nothing
//   more while an answer is unsent;
// - at most ConnectionLimits::connections are open; when a new one comes
//   to a full loop, the open connection nearest its deadline is closed to
//   make room, so idle connections cannot keep announces out;
// - a connection that has not completed a head within headTimeout of
//   being accepted (or of its previous answer), or whose answer is unsent
//   after writeTimeout, is closed; an idle one costs a slot, never a
//   thread, so it cannot delay anyone else's answer.
// After an answer that ends the connection the loop shuts down its side
// and reads and drops what the client still sends for lingerTimeout, so
// that the client reads the answer instead of a reset.
//
// POSIX sockets and poll(): the tracker is an operator's tool for Linux,
// and nothing else in it touches the operating system.
//
// The owner's thread constructs and destroys it; the handler runs on the
// loop's thread, one request at a time, and must not block.
#ifndef LAUNCHER_TOOLS_TRACKER_CONNECTION_LOOP_H
#define LAUNCHER_TOOLS_TRACKER_CONNECTION_LOOP_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tracker {

struct ConnectionLimits {
  size_t connections = 1024;
  size_t headBytes = 8192;  // request line and header fields, final empty line included
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds lingerTimeout{2000};
  int requestsPerConnection = 100;  // keep-alive ends after this many answers
};

struct HttpRequest {
  std::string_view target;       // as sent, still percent-encoded
  std::optional<uint32_t> ipv4;  // the client's address in host order; empty for an IPv6 client
};

struct HttpAnswer {
  int status = 200;
  std::string body;  // sent as text/plain
};

class ConnectionLoop {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;

  // Listening and serving when the constructor returns (port 0: one the
  // system picks); throws std::runtime_error with the cause when the
  // address cannot be bound.
  ConnectionLoop(const std::string& address, int port, ConnectionLimits limits, Handler handler);
  // Stops the thread and closes every connection.
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  int port() const { return port_; }
  // Connections accepted and not yet closed (for the tests and the logs).
  size_t openConnections() const { return open_.load(); }

 private:
  void run();

  ConnectionLimits limits_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // a byte written to wakeWrite_ stops run()
  int wakeWrite_ = -1;
  int port_ = 0;
  std::atomic<size_t> open_{0};
  std::thread thread_;
};

}  // namespace tracker

#endif  // LAUNCHER_TOOLS_TRACKER_CONNECTION_LOOP_H

// RawHttpServer: a plain TCP server on 127.0.0.1 (ephemeral port) for the
// report tests. It answers every request with exactly the bytes a test
// chooses, so odd status lines reach the client unchanged, keeps
// connections open between requests (keep-alive) and counts connections.
//
// Requests are served on one thread per connection; the answer function
// runs on those threads and may block (a test holds a request that way).
// A streamed answer is sent in parts through a Connection, for answers that
// trickle, stall or never end. The destructor closes everything (a blocked
// send or wait then returns false) and joins the threads.
#ifndef LAUNCHER_TESTS_REPORT_RAW_HTTP_SERVER_H
#define LAUNCHER_TESTS_REPORT_RAW_HTTP_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct RawRequest {
  std::string head;  // request line and header lines
  std::string body;  // the body, by its Content-Length
};

class RawHttpServer {
 public:
  // The client's end of one connection, for a streamed answer.
  class Connection {
   public:
    // Sends data; false once the client has gone or the server is stopping.
    bool send(std::string_view data);
    // Waits until the client closes the connection: true then, false when
    // the server stops or `seconds` pass first.
    bool waitClosed(double seconds);
    bool open() const { return open_; }

   private:
    friend class RawHttpServer;
    Connection(RawHttpServer& server, int socket) : server_(server), socket_(socket) {}
    RawHttpServer& server_;
    int socket_;
    bool open_ = true;
  };

  // Given the request and its 0-based number, returns the raw answer.
  using Answer = std::function<std::string(const RawRequest&, int index)>;
  // Given the request and its number, sends the answer itself; the
  // connection serves further requests afterwards while it is open.
  using Streamer = std::function<void(const RawRequest&, int index, Connection&)>;

  explicit RawHttpServer(Answer answer);
  explicit RawHttpServer(Streamer streamer);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const;
  std::vector<RawRequest> requests() const;
  // Waits until `count` requests have arrived; false after `seconds`.
  bool waitForRequests(size_t count, double seconds) const;

  // An answer with the given status line, extra header lines (each ending
  // in CRLF) and body, with its Content-Length.
  static std::string response(const std::string& statusLine, const std::string& headerLines = "",
                              const std::string& body = "");

 private:
  void acceptLoop();
  void serve(int socket);
  bool stopping() const;

  Streamer streamer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  // Guarded by mutex_:
  bool stopping_ = false;
  int connections_ = 0;
  std::vector<int> sockets_;
  std::vector<std::thread> servers_;
  std::vector<RawRequest> requests_;
};

#endif  // LAUNCHER_TESTS_REPORT_RAW_HTTP_SERVER_H

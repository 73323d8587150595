// RawHttpServer: a plain TCP server on 127.0.0.1 (ephemeral port) for the
// report tests. It answers every request with exactly the bytes a test
// chooses, so odd status lines reach the client unchanged, keeps
// connections open between requests (keep-alive) and counts connections.
//
// Requests are served on one thread per connection; the answer function
// runs on those threads and may block (a test holds a request that way).
// The destructor closes everything and joins the threads.
#ifndef LAUNCHER_TESTS_REPORT_RAW_HTTP_SERVER_H
#define LAUNCHER_TESTS_REPORT_RAW_HTTP_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RawRequest {
  std::string head;  // request line and header lines
  std::string body;  // the body, by its Content-Length
};

class RawHttpServer {
 public:
  // Given the request and its 0-based number, returns the raw answer.
  using Answer = std::function<std::string(const RawRequest&, int index)>;

  explicit RawHttpServer(Answer answer);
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

  Answer answer_;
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

// LoopbackHttpServer: a cpp-httplib server on 127.0.0.1 with a port the
// kernel picks, for tests that fetch over HTTP. The test adds its routes to
// server(), then start() serves them on a thread this object owns; the
// destructor stops the server and joins that thread (handlers that wait must
// have been released by then). Every request line that reaches the server is
// recorded, raw, before routing.
#ifndef LAUNCHER_TESTS_SUPPORT_LOOPBACK_HTTP_SERVER_H
#define LAUNCHER_TESTS_SUPPORT_LOOPBACK_HTTP_SERVER_H

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Add routes before start().
  httplib::Server& server() { return server_; }
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path) const;
  // Request targets as sent (still percent-encoded), in arrival order.
  std::vector<std::string> requests() const;

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

#endif  // LAUNCHER_TESTS_SUPPORT_LOOPBACK_HTTP_SERVER_H

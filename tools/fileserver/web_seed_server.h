// WebSeedServer: an HTTP server on 127.0.0.1 (ephemeral port) that serves
// the files of one folder, with Range requests and pipelined keep-alive
// requests (as web seed clients send them): the web seed of torrents in
// tests and benchmarks, the update server of end-to-end tests and of the
// demo (tools/fileserver). Responses are streamed from disk, so a file of
// any size costs no memory; an optional rate limit (bytes per second for
// each response) makes a download last long enough to be watched. Range
// requests can be switched to be ignored (the whole file with 200, as
// simple static servers answer), to see how clients cope with such a web
// seed.
//
// For the swarm simulation the server can also listen on another address,
// share one rate cap among all connections (a token bucket: the upload of
// the origin host), and count the body bytes it sent to each client
// address.
//
// The owner's thread constructs and destroys it; requests are answered on
// the library's worker threads. Only regular files below the folder are
// served, each path component a plain name ("." , ".." and backslashes give
// 404); anything else is 404.
#ifndef LAUNCHER_TOOLS_FILESERVER_WEB_SEED_SERVER_H
#define LAUNCHER_TOOLS_FILESERVER_WEB_SEED_SERVER_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

struct WebSeedOptions {
  std::string address = "127.0.0.1";  // an IPv4 address to listen on
  int port = 0;                       // 0: one the system picks
  int64_t bytesPerSecond = 0;         // for each response; 0 is unlimited
  int64_t totalBytesPerSecond = 0;    // across all connections; 0 is unlimited
  int threads = 0;                    // connections served at once; 0: the library's default
};

class TokenBucket;

class WebSeedServer {
 public:
  // Listening when the constructor returns. bytesPerSecond 0 is unlimited.
  explicit WebSeedServer(std::filesystem::path folder, int64_t bytesPerSecond = 0);
  // Throws std::runtime_error when the address cannot be bound.
  WebSeedServer(std::filesystem::path folder, const WebSeedOptions& options);
  ~WebSeedServer();
  WebSeedServer(const WebSeedServer&) = delete;
  WebSeedServer& operator=(const WebSeedServer&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>/<name>"; name may hold "/".
  std::string url(const std::string& name) const;
  // "http://<address>:<port>"
  std::string base() const;
  // Body bytes sent so far to each client address.
  std::map<std::string, int64_t> bytesByClient() const;
  // GET requests received so far.
  int requests() const { return requests_.load(); }
  // Body bytes sent so far, over all responses.
  int64_t bytesSent() const { return bytesSent_.load(); }
  // GET requests received so far that carried a Range header.
  int rangeRequests() const { return rangeRequests_.load(); }

  // While set, a Range header is ignored: every file is answered 200 with
  // its whole content. Off by default; may be switched at any time, and
  // applies to requests that arrive afterwards.
  void setIgnoreRange(bool ignore) { ignoreRange_.store(ignore); }

 private:
  void countFor(const std::string& client, int64_t bytes);

  std::filesystem::path folder_;
  WebSeedOptions options_;
  int64_t bytesPerSecond_;
  std::unique_ptr<TokenBucket> bucket_;
  mutable std::mutex clientsMutex_;
  std::map<std::string, int64_t> bytesByClient_;
  std::atomic<bool> ignoreRange_{false};
  std::atomic<int> rangeRequests_{0};
  std::atomic<int64_t> bytesSent_{0};
  std::atomic<int> requests_{0};
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread listener_;
};

#endif  // LAUNCHER_TOOLS_FILESERVER_WEB_SEED_SERVER_H

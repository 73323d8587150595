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
// The owner's thread constructs and destroys it; requests are answered on
// the library's worker threads. Only regular files below the folder are
// served, each path component a plain name ("." , ".." and backslashes give
// 404); anything else is 404.
#ifndef LAUNCHER_TOOLS_FILESERVER_WEB_SEED_SERVER_H
#define LAUNCHER_TOOLS_FILESERVER_WEB_SEED_SERVER_H

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class WebSeedServer {
 public:
  // Listening when the constructor returns. bytesPerSecond 0 is unlimited.
  explicit WebSeedServer(std::filesystem::path folder, int64_t bytesPerSecond = 0);
  ~WebSeedServer();
  WebSeedServer(const WebSeedServer&) = delete;
  WebSeedServer& operator=(const WebSeedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<name>"; name may hold "/".
  std::string url(const std::string& name) const;
  // "http://127.0.0.1:<port>"
  std::string base() const;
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
  std::filesystem::path folder_;
  int64_t bytesPerSecond_;
  std::atomic<bool> ignoreRange_{false};
  std::atomic<int> rangeRequests_{0};
  std::atomic<int64_t> bytesSent_{0};
  std::atomic<int> requests_{0};
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread listener_;
};

#endif  // LAUNCHER_TOOLS_FILESERVER_WEB_SEED_SERVER_H

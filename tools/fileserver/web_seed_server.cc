#include "tools/fileserver/web_seed_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <httplib.h>

namespace {

// One open file, shared by the calls of one response's content provider
// and closed when the response is done.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

constexpr size_t kMaxChunk = 1 << 20;
constexpr int kIoTimeoutMs = 5000;
constexpr int kIdleSliceMs = 50;

bool waitFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  int ready = ::poll(&entry, 1, timeoutMs);
  return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
}

void endpointOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                    : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (result != 0) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(address.sin_port);
}

// A connection's byte stream whose read-ahead buffer outlives each request.
// The library's own stream is made anew for every request of a keep-alive
// connection, which drops pipelined requests already read into its buffer;
// web seed clients pipeline their range requests.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return offset_ < buffer_.size() || waitFor(fd_, POLLIN, kIoTimeoutMs); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, kIoTimeoutMs); }

  ssize_t read(char* target, size_t size) override {
    if (offset_ == buffer_.size()) {
      if (!waitFor(fd_, POLLIN, kIoTimeoutMs)) return -1;
      buffer_.resize(64 << 10);
      ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (got <= 0) {
        buffer_.clear();
        offset_ = 0;
        return got < 0 ? -1 : 0;
      }
      buffer_.resize(static_cast<size_t>(got));
      offset_ = 0;
    }
    size_t count = std::min(size, buffer_.size() - offset_);
    std::copy_n(buffer_.data() + offset_, count, target);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* source, size_t size) override {
    if (!waitFor(fd_, POLLOUT, kIoTimeoutMs)) return -1;
    return ::send(fd_, source, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpointOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpointOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  bool hasBuffered() const { return offset_ < buffer_.size(); }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t offset_ = 0;
};

// The library's server with a connection loop that keeps one stream for all
// requests of a connection.
class PipeliningServer : public httplib::Server {
 public:
  PipeliningServer(const std::atomic<bool>& ignoreRange, std::atomic<int>& rangeRequests)
      : ignoreRange_(ignoreRange), rangeRequests_(rangeRequests) {}

 protected:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionStream stream(sock);
    bool ok = true;
    while (ok && awaitRequest(stream)) {
      bool closed = false;
      // The library has parsed the Range header into ranges by the time
      // this runs, and cuts the answer from them after the handler.
      ok = process_request(stream, false, closed, [this](httplib::Request& request) {
        if (!request.has_header("Range")) return;
        ++rangeRequests_;
        if (ignoreRange_.load()) request.ranges.clear();
      });
      if (closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

 private:
  // Idle connections wait in short slices so that stop() is not held up.
  bool awaitRequest(const ConnectionStream& stream) const {
    if (stream.hasBuffered()) return true;
    for (int waited = 0; waited < kIoTimeoutMs; waited += kIdleSliceMs) {
      if (svr_sock_ == INVALID_SOCKET) return false;
      if (waitFor(stream.socket(), POLLIN, kIdleSliceMs)) return true;
    }
    return false;
  }

  const std::atomic<bool>& ignoreRange_;
  std::atomic<int>& rangeRequests_;
};

}  // namespace

// The shared upload cap: tokens are bytes, refilled at the rate, held to a
// tenth of a second's worth so that an idle moment gives no long burst.
// Callers on any worker thread take tokens before they send.
class TokenBucket {
 public:
  explicit TokenBucket(int64_t bytesPerSecond)
      : rate_(bytesPerSecond),
        capacity_(std::max<int64_t>(bytesPerSecond / 10, 64 << 10)),
        tokens_(capacity_),
        refilled_(std::chrono::steady_clock::now()) {}

  // Waits until bytes may be sent (bytes is at most the capacity).
  void take(int64_t bytes) {
    for (;;) {
      std::chrono::microseconds wait{};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - refilled_).count();
        tokens_ = std::min(capacity_, tokens_ + elapsed * rate_ / 1000000);
        refilled_ = now;
        if (tokens_ >= bytes) {
          tokens_ -= bytes;
          return;
        }
        wait = std::chrono::microseconds((bytes - tokens_) * 1000000 / rate_ + 1);
      }
      std::this_thread::sleep_for(wait);
    }
  }

  int64_t capacity() const { return capacity_; }

 private:
  const int64_t rate_;
  const int64_t capacity_;
  std::mutex mutex_;
  int64_t tokens_;
  std::chrono::steady_clock::time_point refilled_;
};

WebSeedServer::WebSeedServer(std::filesystem::path folder, int64_t bytesPerSecond)
    : WebSeedServer(std::move(folder), WebSeedOptions{"127.0.0.1", 0, bytesPerSecond, 0, 0}) {}

WebSeedServer::WebSeedServer(std::filesystem::path folder, const WebSeedOptions& options)
    : folder_(std::move(folder)),
      options_(options),
      bytesPerSecond_(options.bytesPerSecond),
      server_(std::make_unique<PipeliningServer>(ignoreRange_, rangeRequests_)) {
  if (options_.totalBytesPerSecond > 0) bucket_ = std::make_unique<TokenBucket>(options_.totalBytesPerSecond);
  if (options_.threads > 0) {
    int threads = options_.threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  }
  // The connection loop above has no request limit; the header says so.
  server_->set_keep_alive_max_count(1 << 20);
  server_->Get(R"(/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
    ++requests_;
    std::filesystem::path path = folder_;
    std::string rest = request.matches[1];
    std::error_code error;
    // Paths below the folder only: every component a plain name. A doubled
    // slash counts as one, as ordinary web servers take it.
    for (size_t begin = 0; begin <= rest.size();) {
      size_t end = rest.find('/', begin);
      if (end == std::string::npos) end = rest.size();
      std::string part = rest.substr(begin, end - begin);
      if (part.empty()) {
        begin = end + 1;
        continue;
      }
      if (part == "." || part == ".." || part.find('\\') != std::string::npos) {
        response.status = 404;
        return;
      }
      path /= part;
      begin = end + 1;
    }
    if (!std::filesystem::is_regular_file(path, error)) {
      response.status = 404;
      return;
    }
    auto file = std::make_shared<OpenFile>(path);
    auto size = std::filesystem::file_size(path, error);
    if (file->fd < 0 || error) {
      response.status = 500;
      return;
    }
    // A range that begins at or past the end cannot be served: the library
    // would answer it 206 with a negative length. Ordinary servers answer
    // 416 with the file's size, which is what a client resuming a complete
    // file needs to hear. (With ranges ignored the list is empty here.)
    if (request.ranges.size() == 1 && request.ranges[0].first >= 0 &&
        static_cast<uintmax_t>(request.ranges[0].first) >= size) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // A throttled response is sent in pieces of about 50 ms each.
    size_t chunk = kMaxChunk;
    if (bytesPerSecond_ > 0) {
      chunk = std::clamp<size_t>(static_cast<size_t>(bytesPerSecond_ / 20), 4096, kMaxChunk);
    }
    // Under the shared cap, pieces small enough that many connections take turns.
    if (bucket_) chunk = std::min<size_t>(chunk, std::min<int64_t>(bucket_->capacity(), 64 << 10));
    std::string client = request.remote_addr;
    // The library cuts the requested range out of this provider's output.
    response.set_content_provider(
        static_cast<size_t>(size), "application/octet-stream",
        [this, file, chunk, client](size_t offset, size_t length, httplib::DataSink& sink) {
          thread_local std::vector<char> buffer;
          buffer.resize(std::min(chunk, length));
          ssize_t got = ::pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
          if (got <= 0) return false;
          if (bucket_) bucket_->take(got);
          if (!sink.write(buffer.data(), static_cast<size_t>(got))) return false;
          bytesSent_ += got;
          countFor(client, got);
          if (bytesPerSecond_ > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(got * 1000000 / bytesPerSecond_));
          }
          return true;
        });
  });
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.address);
  } else {
    port_ = server_->bind_to_port(options_.address, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("web seed server: cannot bind " + options_.address);
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the listen loop runs would be lost.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    server_->stop();
    listener_.join();
    throw std::runtime_error("web seed server: listening did not start");
  }
}

WebSeedServer::~WebSeedServer() {
  server_->stop();
  listener_.join();
}

std::string WebSeedServer::url(const std::string& name) const { return base() + "/" + name; }

std::string WebSeedServer::base() const { return "http://" + options_.address + ":" + std::to_string(port_); }

void WebSeedServer::countFor(const std::string& client, int64_t bytes) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  bytesByClient_[client] += bytes;
}

std::map<std::string, int64_t> WebSeedServer::bytesByClient() const {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  return bytesByClient_;
}

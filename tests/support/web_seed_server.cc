#include "support/web_seed_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

}  // namespace

WebSeedServer::WebSeedServer(std::filesystem::path folder, int64_t bytesPerSecond)
    : folder_(std::move(folder)),
      bytesPerSecond_(bytesPerSecond),
      server_(std::make_unique<httplib::Server>()) {
  // A web seed keeps its connection for many range requests.
  server_->set_keep_alive_max_count(1 << 20);
  server_->Get(R"(/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
    std::string name = request.matches[1];
    std::filesystem::path path = folder_ / name;
    std::error_code error;
    if (name == "." || name == ".." || !std::filesystem::is_regular_file(path, error)) {
      response.status = 404;
      return;
    }
    auto file = std::make_shared<OpenFile>(path);
    auto size = std::filesystem::file_size(path, error);
    if (file->fd < 0 || error) {
      response.status = 500;
      return;
    }
    // A throttled response is sent in pieces of about 50 ms each.
    size_t chunk = kMaxChunk;
    if (bytesPerSecond_ > 0)
      chunk = std::clamp<size_t>(static_cast<size_t>(bytesPerSecond_ / 20), 4096, kMaxChunk);
    // The library cuts the requested range out of this provider's output.
    response.set_content_provider(
        static_cast<size_t>(size), "application/octet-stream",
        [this, file, chunk](size_t offset, size_t length, httplib::DataSink& sink) {
          thread_local std::vector<char> buffer;
          buffer.resize(std::min(chunk, length));
          ssize_t got = ::pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
          if (got <= 0) return false;
          if (!sink.write(buffer.data(), static_cast<size_t>(got))) return false;
          bytesSent_ += got;
          if (bytesPerSecond_ > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(got * 1000000 / bytesPerSecond_));
          }
          return true;
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("web seed server: cannot bind 127.0.0.1");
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

std::string WebSeedServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

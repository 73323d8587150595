/*
 * Runs an HTTP/1.1 exchange by hand over loopback sockets. One thread accepts connections and
 * starts a serving thread for each, which cuts requests out of the byte stream, records them, and
 * calls the streamer to write the answer through a Connection. The counters, lists and stop flag
 * are shared by these threads and the test, so they are touched under mutex_ while threads run.
 * Sockets stay open until destruction, which first shuts them down to wake blocked calls, then
 * joins, then closes.
 */
#include "raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

RawHttpServer::RawHttpServer(Answer answer)
    : RawHttpServer(Streamer(
          [answer = std::move(answer)](const RawRequest& request, int index, Connection& connection) {
            // The result can be ignored: a failed send marks the connection closed, and serve()
            // checks that afterwards.
            connection.send(answer(request, index));
          })) {}

RawHttpServer::RawHttpServer(Streamer streamer) : streamer_(std::move(streamer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname() below reads which.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, when the socket already listens and port_ is set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock that acceptLoop() takes to list a socket, so a late connection is
    // either shut down here or closed there.
    stopping_ = true;
    for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joined outside the lock, since serving threads need mutex_ to finish. The acceptor has
    // ended, so no thread can be added after the swap.
    servers.swap(servers_);
  }
  for (std::thread& server : servers) server.join();
  for (int socket : sockets_) ::close(socket);
  ::close(listener_);
}

bool RawHttpServer::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool RawHttpServer::Connection::send(std::string_view data) {
  for (size_t sent = 0; open_ && sent < data.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t wrote = ::send(socket_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0 || server_.stopping()) {
      open_ = false;
    } else {
      sent += static_cast<size_t>(wrote);
    }
  }
  return open_;
}

bool RawHttpServer::Connection::waitClosed(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!server_.stopping() && std::chrono::steady_clock::now() < until) {
    pollfd ready{socket_, POLLIN | POLLRDHUP, 0};
    // Short 50 ms slices let the loop notice a stop or the deadline.
    if (::poll(&ready, 1, 50) == 0) continue;
    char byte;
    // Peeking leaves the bytes of a next request for serve() to read.
    ssize_t got = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      open_ = false;
      return true;
    }
    // Bytes of a next request: the client is still there.
    if (got > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int RawHttpServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool RawHttpServer::waitForRequests(size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before waiting, so requests already recorded count at once.
  return arrived_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return requests_.size() >= count; });
}

std::string RawHttpServer::response(const std::string& statusLine, const std::string& headerLines,
                                    const std::string& body) {
  return statusLine + "\r\n" + headerLines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

void RawHttpServer::acceptLoop() {
  for (;;) {
    int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(socket);
      return;
    }
    ++connections_;
    sockets_.push_back(socket);
    servers_.emplace_back([this, socket] { serve(socket); });
  }
}

void RawHttpServer::serve(int socket) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
      if (got <= 0) return;  // the socket stays listed and is closed at destruction
      buffer.append(chunk, static_cast<size_t>(got));
    }
    RawRequest request;
    // Keeps the last line's CRLF, so every search below finds one. With "GET / HTTP/1.1\r\n\r\n",
    // headEnd is 14 and head is 16 bytes long.
    request.head = buffer.substr(0, headEnd + 2);
    size_t contentLength = 0;
    for (size_t line = 0; line < request.head.size();) {
      size_t next = request.head.find("\r\n", line);
      std::string text = request.head.substr(line, next - line);
      if (strncasecmp(text.c_str(), "Content-Length:", 15) == 0)
        contentLength = std::strtoul(text.c_str() + 15, nullptr, 10);
      line = next + 2;
    }
    buffer.erase(0, headEnd + 4);
    while (buffer.size() < contentLength) {
      ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<size_t>(got));
    }
    request.body = buffer.substr(0, contentLength);
    // Bytes beyond this body stay in the buffer as the start of the next request.
    buffer.erase(0, contentLength);
    int index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = static_cast<int>(requests_.size());
      // Recorded before the answer is made, so a test can wait for a request whose answer is still
      // held back. Numbers run across all connections.
      requests_.push_back(request);
    }
    arrived_.notify_all();
    Connection connection(*this, socket);
    streamer_(request, index, connection);
    if (!connection.open()) return;
  }
}

/*
 * Accepts loopback connections and passes bytes both ways between each client and the backend
 * port, counting only the client-bound direction. The constructor opens the listener and starts
 * the accept thread, which gives each client its own relay thread. Those threads list their
 * sockets under one mutex, so the destructor can shut them down and wake whoever is blocked on
 * them.
 */
#include "bench/limits/counting_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

constexpr int kSocketBuffer = 16 * 1024;

void smallBuffers(int fd) {
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Writes all of data; false when the peer is gone.
bool writeAll(int fd, const char* data, size_t size, std::atomic<int64_t>* counter) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end the
    // program.
    ssize_t wrote = ::send(fd, data, size, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    if (counter != nullptr) *counter += wrote;
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

CountingRelay::CountingRelay(int backendPort) : backendPort_(backendPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("relay: no socket");
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for base().
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

CountingRelay::~CountingRelay() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::list<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, since each relay takes mutex_ to close its sockets and would
    // otherwise deadlock.
    relays = std::move(relays_);
  }
  for (std::thread& relay : relays) relay.join();
  ::close(listener_);
}

std::string CountingRelay::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CountingRelay::acceptLoop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    smallBuffers(client);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(client);
      return;
    }
    sockets_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void CountingRelay::relay(int client) {
  int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (backend >= 0) {
    smallBuffers(backend);
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(backend);
  }
  sockaddr_in address = loopback(backendPort_);
  // A backend registered after the destructor's sweep missed its shutdown, but stopping_ is set by
  // then, so it never connects.
  bool open = backend >= 0 && !stopping_ &&
              ::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  char buffer[kSocketBuffer];
  while (open && !stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors go to recv too, which then ends the loop; skipped, they would make
      // poll return at once again and again.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        open = false;
        break;
      }
      open = i == 0 ? writeAll(backend, buffer, static_cast<size_t>(got), nullptr)
                    : writeAll(client, buffer, static_cast<size_t>(got), &bytesSent_);
    }
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has been reused.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : {client, backend}) {
    if (fd < 0) continue;
    std::erase(sockets_, fd);
    ::close(fd);
  }
}

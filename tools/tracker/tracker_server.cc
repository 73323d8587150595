/*
 * Puts a SwarmTable behind an HTTP server that runs on its own thread. The constructor registers
 * the handler, binds, starts the listener and waits until it runs; the destructor undoes this.
 * Each request passes its raw query and the connection's address to the table, and the answer,
 * failure or not, goes out as the body.
 */
#include "tools/tracker/tracker_server.h"

#include <arpa/inet.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace tracker {

TrackerServer::TrackerServer(const std::string& address, int port, Limits limits)
    : address_(address), table_(limits), server_(std::make_unique<httplib::Server>()) {
  server_->set_keep_alive_max_count(100);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->Get("/announce", [this](const httplib::Request& request, httplib::Response& response) {
    // The raw query: the library's decoded parameters cannot tell a bad
    // percent-escape from a literal one, and info_hash is binary.
    std::string_view target = request.target;
    size_t question = target.find('?');
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    in_addr peer{};
    std::string body;
    if (::inet_pton(AF_INET, request.remote_addr.c_str(), &peer) != 1) {
      body = failureResponse("only IPv4 peers are tracked");
    } else {
      // The table shifts the address apart as a number, so it needs host order.
      body = table_.announce(query, ntohl(peer.s_addr), Clock::now());
    }
    response.set_content(body, "text/plain");
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(address_);
  } else {
    port_ = server_->bind_to_port(address_, port) ? port : -1;
  }
  // Thrown before the listener thread exists, so there is nothing to join yet.
  if (port_ <= 0) throw std::runtime_error("tracker: cannot bind " + address_ + ":" + std::to_string(port));
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the listen loop runs would be lost.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    server_->stop();
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // would end the program.
    listener_.join();
    throw std::runtime_error("tracker: listening did not start");
  }
}

TrackerServer::~TrackerServer() {
  // Must come before join(), which would otherwise wait forever on the listen loop.
  server_->stop();
  listener_.join();
}

std::string TrackerServer::announceUrl() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/announce";
}

}  // namespace tracker

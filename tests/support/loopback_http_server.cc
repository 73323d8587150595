#include "support/loopback_http_server.h"

#include <chrono>
#include <stdexcept>

LoopbackHttpServer::LoopbackHttpServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// The library closes its listening socket only when it stops serving, so a
// server that was never started is started here to release its port.
LoopbackHttpServer::~LoopbackHttpServer() {
  if (!thread_.joinable()) start();
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_.stop();
  thread_.join();
}

// The socket is already listening, so requests made before the thread runs
// wait in the kernel's queue.
void LoopbackHttpServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

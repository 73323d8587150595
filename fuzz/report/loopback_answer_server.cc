#include "fuzz/report/loopback_answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A client that stops talking is given up after this long, so a request
// the server misread cannot stall the fuzzer for good.
constexpr time_t kSilenceSeconds = 5;
constexpr size_t kMaxHead = 64 * 1024;

// The Content-Length of a request head, 0 when it has none.
size_t contentLength(const std::string& head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t found = lower.find("\ncontent-length:");
  if (found == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(lower.c_str() + found + 16, nullptr, 10));
}

}  // namespace

LoopbackAnswerServer::LoopbackAnswerServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "LoopbackAnswerServer: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackAnswerServer::~LoopbackAnswerServer() {
  stopping_ = true;
  // Wakes the accept in the server thread.
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

void LoopbackAnswerServer::setAnswer(std::string_view answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_.assign(answer);
}

void LoopbackAnswerServer::serve() {
  while (!stopping_) {
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
    ++served_;
  }
}

void LoopbackAnswerServer::answer(int connection) {
  timeval silence{kSilenceSeconds, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &silence, sizeof silence);

  // The request: its head, then as much body as it announces.
  std::string request;
  char buffer[4096];
  size_t headEnd = std::string::npos;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos && request.size() < kMaxHead) {
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  if (headEnd == std::string::npos) return;
  const size_t wanted = headEnd + 4 + contentLength(request.substr(0, headEnd + 2));
  while (request.size() < wanted) {
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }

  std::string answerBytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answerBytes = answer_;
  }
  size_t sent = 0;
  while (sent < answerBytes.size()) {
    ssize_t wrote = ::send(connection, answerBytes.data() + sent, answerBytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;  // the client has stopped reading: it judged the answer already
    sent += static_cast<size_t>(wrote);
  }
  // End of the answer: an answer without a length ends here.
  ::shutdown(connection, SHUT_WR);
  while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
  }
}

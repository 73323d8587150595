/*
 * Accepts HTTP connections on loopback and either relays the request to the backend or plays out a
 * configured fault. One thread runs acceptLoop and starts a serve thread per client; serve reads
 * one request head, picks the fault under mutex_, answers and closes the connection. passOn does
 * the relaying, and also the truncated variant. Waits for incoming data go through waitReadable,
 * which watches stopping_, so the destructor can set that flag and then join the threads.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// The longest a waiting thread takes to look at its stop flag again, since setting the flag does
// not wake poll.
constexpr int kPollMs = 100;

// Waits until fd is readable; false when stop is set first or poll fails.
bool waitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, kPollMs);
    if (ready < 0) return false;
    // A closed peer also counts as readable; the following recv then returns 0 and the caller
    // ends.
    if (ready > 0) return true;
  }
  return false;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, so the loop advances by what went out. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}
bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// Reads up to the end of a request head ("\r\n\r\n"); the head without the
// rest, or empty when the client closed or stop was set. GET requests carry
// no body, so nothing after the head belongs to this request.
std::string readHead(int fd, std::string& buffer, const std::atomic<bool>& stop) {
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer.substr(0, end + 4);
      // Bytes that arrived behind the head stay in buffer. passOn relies on this, because the
      // start of the backend's body often comes in the same read.
      buffer.erase(0, end + 4);
      return head;
    }
    if (!waitReadable(fd, stop)) return {};
    char chunk[4096];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return {};
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

// The text between the first two spaces: "GET /a/b?x=1 HTTP/1.1" gives "/a/b?x=1". Empty when the
// line lacks two spaces.
std::string targetOf(const std::string& head) {
  size_t first = head.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : head.find(' ', first + 1);
  if (second == std::string::npos) return {};
  return head.substr(first + 1, second - first - 1);
}

// The head with every Connection header replaced by "Connection: close".
std::string closingHead(const std::string& head) {
  std::string out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("connection:", 0) == 0) continue;
    out += line + "\r\n";
  }
  // Asking the backend to close makes its end of stream mark the end of the answer, so passOn can
  // relay a body without parsing its length or chunks.
  return out + "Connection: close\r\n\r\n";
}

std::string answer(const std::string& statusLine, const std::string& extraHeaders, const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kNotFound:
      return "404";
    case Fault::kServerError:
      return "500";
    case Fault::kHtmlPage:
      return "html-200";
    case Fault::kStall:
      return "stall";
    case Fault::kDropMidBody:
      return "drop-mid-body";
    case Fault::kRedirectLoop:
      return "redirect-loop";
    case Fault::kOtherScheme:
      return "other-scheme";
    case Fault::kNoAnswer:
      return "no-answer";
    case Fault::kEndless:
      return "endless";
  }
  return "?";
}

FaultProxy::FaultProxy(int backendPort) : backendPort_(backendPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("FaultProxy: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one; getsockname below reads it back for base().
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("FaultProxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread(&FaultProxy::acceptLoop, this);
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  // The acceptor goes first: once it has ended, nobody adds to connections_ and the list taken
  // below is complete.
  acceptor_.join();
  std::list<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections = std::move(connections_);
  }
  // Joined without holding mutex_, because a serve thread may still need that lock to pick its
  // fault.
  for (std::thread& connection : connections) connection.join();
  ::close(listener_);
}

void FaultProxy::setFault(const std::string& targetPart, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  targetPart_ = targetPart;
  fault_ = targetPart.empty() ? Fault::kNone : fault;
  // The count restarts with each call, even when the same fault is set again.
  faulted_ = 0;
}

std::string FaultProxy::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::acceptLoop() {
  while (waitReadable(listener_, stopping_)) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back(&FaultProxy::serve, this, client);
  }
}

void FaultProxy::serve(int client) {
  std::string buffer;
  std::string head = readHead(client, buffer, stopping_);
  if (!head.empty()) {
    const std::string target = targetOf(head);
    Fault fault = Fault::kNone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string path = target.substr(0, target.find('?'));
      bool folder = !targetPart_.empty() && targetPart_.back() == '/';
      // A folder part such as "/data/" matches anywhere in the path, a file part only at its end:
      // "a.zip" matches "/x/a.zip?v=1", as the query is cut off first. An empty part matches every
      // path, which is harmless because setFault stores kNone with it.
      bool hit =
          folder ? path.find(targetPart_) != std::string::npos
                 : path.size() >= targetPart_.size() &&
                       path.compare(path.size() - targetPart_.size(), targetPart_.size(), targetPart_) == 0;
      if (fault_ != Fault::kNone && hit) fault = fault_;
    }
    if (fault != Fault::kNone) ++faulted_;
    switch (fault) {
      case Fault::kNone:
        passOn(client, head, false);
        break;
      case Fault::kNotFound:
        sendAll(client, answer("404 Not Found", "", "not here\n"));
        break;
      case Fault::kServerError:
        sendAll(client, answer("500 Internal Server Error", "", "broken\n"));
        break;
      case Fault::kHtmlPage:
        sendAll(client,
                answer("200 OK", "Content-Type: text/html\r\n",
                       "<!DOCTYPE html><html><body><h1>Welcome</h1><p>Portal login</p></body></html>\n"));
        break;
      case Fault::kStall:
        // Until the client gives up (closes) or the proxy stops.
        while (waitReadable(client, stopping_)) {
          char chunk[512];
          if (::recv(client, chunk, sizeof chunk, 0) <= 0) break;
        }
        break;
      case Fault::kDropMidBody:
        passOn(client, head, true);
        break;
      case Fault::kRedirectLoop:
        // The target keeps its query and points back at this proxy, so the client's next request
        // matches the same fault.
        sendAll(client, answer("302 Found", "Location: " + base() + target + "\r\n", ""));
        break;
      case Fault::kOtherScheme:
        sendAll(client, answer("302 Found", "Location: ftp://127.0.0.1:1" + target + "\r\n", ""));
        break;
      case Fault::kNoAnswer:
        break;
      case Fault::kEndless: {
        // No length and no end: only the client's own limit stops it.
        const std::string filler(64 * 1024, 'x');
        if (!sendAll(client, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) break;
        // The sending happens in the condition; it fails once the client has closed.
        while (!stopping_.load() && sendAll(client, filler)) {
        }
        break;
      }
    }
  }
  ::close(client);
}

bool FaultProxy::passOn(int client, const std::string& request, bool dropMidBody) {
  int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (backend < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(backendPort_));
  if (::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !sendAll(backend, closingHead(request))) {
    ::close(backend);
    return false;
  }
  // The answer's head first, to know the body's length when dropping.
  std::string buffer;
  std::string head = readHead(backend, buffer, stopping_);
  bool ok = !head.empty() && sendAll(client, head);
  size_t limit = std::string::npos;
  if (ok && dropMidBody) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("content-length:");
    // 15 is the length of "content-length:"; strtoull skips the blanks after it. Without that
    // header the length is 0 and only the head is sent.
    size_t length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    limit = length / 2;
  }
  size_t sent = 0;
  auto forward = [&](const char* data, size_t size) {
    // Caps the total at limit. For a length of 1000 the limit is 500: after 300 buffered bytes, a
    // 4096-byte chunk is cut to 200 and the loop below ends.
    if (limit != std::string::npos) size = std::min(size, limit - sent);
    sent += size;
    return sendAll(client, data, size);
  };
  // Sends the body bytes that readHead received along with the head; leaving them out would lose
  // the start of the body.
  if (ok) ok = forward(buffer.data(), buffer.size());
  while (ok && (limit == std::string::npos || sent < limit) && waitReadable(backend, stopping_)) {
    char chunk[16384];
    ssize_t got = ::recv(backend, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    ok = forward(chunk, static_cast<size_t>(got));
  }
  ::close(backend);
  return ok && limit == std::string::npos;
}

// FaultProxy: an HTTP proxy on 127.0.0.1 (ephemeral port) in front of one
// backend server, that answers the requests whose target contains a chosen
// text with a chosen fault instead of the backend's answer, for tests of how
// the launcher fails. Every other request is passed on unchanged, one request
// per backend connection, so keep-alive and pipelined clients (web seeds)
// work through it.
//
// The test's thread constructs it, sets the fault and destroys it; each
// client connection is served on a thread of its own, all joined by the
// destructor (a stalled connection is released then). setFault may be
// called at any time; a request already being answered keeps its fault.
#ifndef LAUNCHER_TESTS_SUPPORT_FAULT_PROXY_H
#define LAUNCHER_TESTS_SUPPORT_FAULT_PROXY_H

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

enum class Fault {
  kNone,
  kNotFound,      // 404 with a short body
  kServerError,   // 500 with a short body
  kHtmlPage,      // 200 with an HTML page instead of the file
  kStall,         // the request is read and never answered
  kDropMidBody,   // the backend's headers and half its body, then the connection closes
  kRedirectLoop,  // 302 to the same target, every time
  kOtherScheme,   // 302 to an ftp:// address
  kNoAnswer,      // the connection closes as soon as the request is read
  kEndless,       // 200 with a body that never ends, until the client closes
};

// The name of a fault for test output ("404", "stall", ...).
const char* faultName(Fault fault);

class FaultProxy {
 public:
  // backendPort: the server on 127.0.0.1 that answers what is not faulted.
  explicit FaultProxy(int backendPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Requests whose target (without its query) ends with `targetPart`, or
  // holds it when it ends with "/" (a folder), get `fault`; kNone or an
  // empty part turns faults off.
  void setFault(const std::string& targetPart, Fault fault);

  // "http://127.0.0.1:<port>".
  std::string base() const;
  // How many requests got the fault since it was last set.
  int faulted() const { return faulted_.load(); }

 private:
  void acceptLoop();
  void serve(int client);
  // Passes one request on to the backend and its whole answer back; with
  // dropMidBody, only the headers and half the body. False when the
  // connection to the client cannot go on.
  bool passOn(int client, const std::string& request, bool dropMidBody);

  int backendPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> faulted_{0};
  mutable std::mutex mutex_;
  std::string targetPart_;              // guarded by mutex_
  Fault fault_ = Fault::kNone;          // guarded by mutex_
  std::list<std::thread> connections_;  // guarded by mutex_
  std::thread acceptor_;
};

#endif  // LAUNCHER_TESTS_SUPPORT_FAULT_PROXY_H

// LoopbackAnswerServer: a server on 127.0.0.1 (an ephemeral port) that
// answers every connection with the bytes it was last given, whatever the
// request: it reads the request's head and its Content-Length body, writes
// the answer, ends its side of the connection and waits for the client to
// close. fuzz_http_response points the report client at it.
//
// One thread of its own, started by the constructor and joined by the
// destructor; setAnswer is called by the fuzzing thread between requests
// (the answer is guarded by a mutex, copied when a connection is served).
#ifndef LAUNCHER_FUZZ_REPORT_LOOPBACK_ANSWER_SERVER_H
#define LAUNCHER_FUZZ_REPORT_LOOPBACK_ANSWER_SERVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class LoopbackAnswerServer {
 public:
  // Aborts when no loopback port can be opened.
  LoopbackAnswerServer();
  ~LoopbackAnswerServer();
  LoopbackAnswerServer(const LoopbackAnswerServer&) = delete;
  LoopbackAnswerServer& operator=(const LoopbackAnswerServer&) = delete;

  uint16_t port() const { return port_; }
  void setAnswer(std::string_view answer);
  // Connections served so far.
  uint64_t served() const { return served_.load(); }

 private:
  void serve();
  void answer(int connection);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> served_{0};
  std::thread thread_;  // started last, joined by the destructor
};

#endif  // LAUNCHER_FUZZ_REPORT_LOOPBACK_ANSWER_SERVER_H

// CountingRelay: a TCP relay on 127.0.0.1 in front of one loopback server,
// counting the bytes it hands to its clients. Its sockets have small fixed
// buffers (the system's own grow to megabytes on loopback), so what it
// counts is within some tens of kilobytes of what the client has taken in:
// bench/limits and the tests of the player's limits count "at the
// server" here.
//
// The test's thread constructs and destroys it; one thread accepts, one per
// connection relays, all joined by the destructor (which shuts every socket
// down first, so no relay thread stays blocked in a write).
#ifndef LAUNCHER_BENCH_LIMITS_COUNTING_RELAY_H
#define LAUNCHER_BENCH_LIMITS_COUNTING_RELAY_H

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CountingRelay {
 public:
  explicit CountingRelay(int backendPort);
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base() const;
  // Bytes written to clients so far.
  int64_t bytesSent() const { return bytesSent_.load(); }

 private:
  void acceptLoop();
  void relay(int client);

  int backendPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> bytesSent_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;       // guarded by mutex_: every open socket
  std::list<std::thread> relays_;  // guarded by mutex_
  std::thread acceptor_;
};

#endif  // LAUNCHER_BENCH_LIMITS_COUNTING_RELAY_H

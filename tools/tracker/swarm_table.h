// The tracker's state and its one request: an HTTP announce (BEP 3) read
// from the raw query string and answered with a bencoded dictionary whose
// peer list is compact (BEP 23: six bytes per IPv4 peer). Nothing here
// touches the network, so the tests drive it with their own clock.
//
// Memory is bounded: at most Limits::torrents swarms, Limits::peersPerTorrent
// peers in each, and a peer that has not announced for two intervals is
// forgotten. Every input is checked: a query that is not a well-formed
// announce gets a "failure reason", never an exception or a crash.
//
// Owned by TrackerServer; announce() takes the table's lock and may be
// called from any thread (the HTTP server's workers).
#ifndef LAUNCHER_TOOLS_TRACKER_SWARM_TABLE_H
#define LAUNCHER_TOOLS_TRACKER_SWARM_TABLE_H

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tracker {

using Clock = std::chrono::steady_clock;

struct Limits {
  std::chrono::seconds interval{1800};  // told to clients; peers expire after twice this
  size_t torrents = 4096;
  size_t peersPerTorrent = 2000;
  int defaultWant = 50;
  int maxWant = 200;
};

enum class Event { kNone, kStarted, kStopped, kCompleted };

// One announce, as read from the query string.
struct Announce {
  std::array<uint8_t, 20> infoHash{};
  std::array<uint8_t, 20> peerId{};
  uint16_t port = 0;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  Event event = Event::kNone;
  int numwant = -1;  // -1: not given
};

// Reads the query string (the part after '?', still percent-encoded).
// Empty optional and *why set when it is not a well-formed announce.
std::optional<Announce> parseAnnounce(std::string_view query, std::string* why);

// "d14:failure reason<n>:<why>e"
std::string failureResponse(const std::string& why);

class SwarmTable {
 public:
  explicit SwarmTable(Limits limits = {});

  // Answers the raw query from the IPv4 address ipv4 (host order) at time
  // now: the bencoded response body. Any other peers of the torrent are
  // listed (at most numwant), never the asking peer itself.
  std::string announce(std::string_view query, uint32_t ipv4, Clock::time_point now);

  // Peers currently known for infoHash (for the tests and the status line).
  size_t peerCount(const std::array<uint8_t, 20>& infoHash) const;
  size_t torrentCount() const;

 private:
  struct Peer {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool seed = false;
    Clock::time_point seen;
  };
  using Swarm = std::map<std::array<uint8_t, 20>, Peer>;  // by peer id

  void expireLocked(Clock::time_point now);

  Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::array<uint8_t, 20>, Swarm> swarms_;  // by info hash
  Clock::time_point lastExpiry_{};
};

}  // namespace tracker

#endif  // LAUNCHER_TOOLS_TRACKER_SWARM_TABLE_H

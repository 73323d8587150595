// The tracker's table, driven with its own clock: what an announce adds,
// what the peer list holds, and that hostile queries get a failure reason.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <libtorrent/bdecode.hpp>

#include "tools/tracker/swarm_table.h"

namespace {

using tracker::Clock;
using tracker::SwarmTable;

// Encodes each byte, even ones a URL could carry as they are, so a hash holding NUL or '&' arrives
// whole: byte 0x04 becomes "%04". The loop variable is unsigned because a negative char shifted
// right would index before kHex.
std::string escaped(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Twenty copies of one byte, the length the table demands of both info_hash and peer_id.
std::string id(char fill) { return std::string(20, fill); }

// extra goes last, so a test can add a field or repeat one already given: good + "&port=-1" holds
// two ports, and the bad one must still be refused.
std::string query(const std::string& hash, const std::string& peer, int port, const std::string& extra = "") {
  return "info_hash=" + escaped(hash) + "&peer_id=" + escaped(peer) + "&port=" + std::to_string(port) +
         "&uploaded=0&downloaded=0&left=100&compact=1" + extra;
}

// An empty failure means the announce was accepted; an interval of -1 means the reply had none.
struct Answer {
  std::string failure;
  int64_t interval = -1;
  std::vector<std::pair<uint32_t, uint16_t>> peers;
};

// Decodes one bencoded reply. It uses EXPECT because ASSERT cannot be used in a function that
// returns a value, so a bad body is recorded as a failure and the test goes on.
Answer read(const std::string& body) {
  lt::error_code error;
  lt::bdecode_node node = lt::bdecode(body, error);
  EXPECT_FALSE(error) << body;
  EXPECT_EQ(node.type(), lt::bdecode_node::dict_t) << body;
  Answer answer;
  // The dictionary lookups below need a dict node, so anything else ends here with an empty
  // answer.
  if (node.type() != lt::bdecode_node::dict_t) return answer;
  answer.failure = std::string(node.dict_find_string_value("failure reason"));
  answer.interval = node.dict_find_int_value("interval", -1);
  std::string peers(node.dict_find_string_value("peers"));
  EXPECT_EQ(peers.size() % 6, 0u);
  // Each compact entry is four address bytes and two port bytes, high byte first: 0A 00 00 05 1A
  // E1 becomes kHostA and 6881. The bound keeps an incomplete last entry from being read.
  for (size_t at = 0; at + 6 <= peers.size(); at += 6) {
    // The cast to unsigned char comes first: a signed 0xE1 would widen to 0xFFFFFFE1 and spoil the
    // other bytes in the OR.
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(peers[at + i])); };
    answer.peers.emplace_back(byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3),
                              static_cast<uint16_t>(byte(4) << 8 | byte(5)));
  }
  return answer;
}

constexpr uint32_t kHostA = 0x0A000005;  // 10.0.0.5
constexpr uint32_t kHostB = 0x0A000006;
constexpr uint32_t kHostC = 0x0A000007;

// Every announce here passes the same time, so no peer can expire between the steps.
TEST(SwarmTable, PeerListHoldsTheOthersNeverTheAskingPeer) {
  SwarmTable table;
  Clock::time_point now = Clock::now();
  const std::string hash = id('\x01');
  Answer first = read(table.announce(query(hash, id('a'), 6881, "&event=started"), kHostA, now));
  EXPECT_EQ(first.failure, "");
  EXPECT_EQ(first.interval, 1800);
  EXPECT_TRUE(first.peers.empty());

  read(table.announce(query(hash, id('b'), 6882, "&event=started"), kHostB, now));
  Answer third = read(table.announce(query(hash, id('c'), 6883, "&event=started"), kHostC, now));
  EXPECT_EQ(third.peers, (std::vector<std::pair<uint32_t, uint16_t>>{{kHostA, 6881}, {kHostB, 6882}}));

  // A's next announce lists B and C, not A, even from a new peer id at the
  // same address and port (a restarted client).
  Answer again = read(table.announce(query(hash, id('A'), 6881), kHostA, now));
  // The list leaves out the asker by address and port. Comparing peer ids alone would not do: 'A'
  // differs from the 'a' stored earlier, and the host would be told to connect to itself.
  EXPECT_EQ(again.peers, (std::vector<std::pair<uint32_t, uint16_t>>{{kHostB, 6882}, {kHostC, 6883}}));

  // Another torrent's swarm is separate.
  Answer other = read(table.announce(query(id('\x02'), id('d'), 7000), kHostA, now));
  EXPECT_TRUE(other.peers.empty());
  EXPECT_EQ(table.torrentCount(), 2u);

  // numwant caps the list.
  Answer one = read(table.announce(query(hash, id('e'), 7001, "&numwant=1"), kHostC, now));
  // Port 7001 makes this a different peer from the one at host C's port 6883, so A, B and that one
  // could all be listed; the single entry comes from numwant.
  EXPECT_EQ(one.peers.size(), 1u);
}

// With an interval of 10 s, a peer may stay silent for 20 s. The times are computed from start and
// handed to announce, so the test does not wait.
TEST(SwarmTable, StoppedRemovesAPeerAndSilentPeersExpireAfterTwoIntervals) {
  tracker::Limits limits;
  limits.interval = std::chrono::seconds(10);
  SwarmTable table(limits);
  Clock::time_point start = Clock::now();
  const std::string hashText = id('\x03');
  // peerCount takes the raw 20 bytes, the same ones that id('\x03') gives the query once its
  // escapes are decoded.
  std::array<uint8_t, 20> hash{};
  hash.fill(3);
  read(table.announce(query(hashText, id('a'), 6881, "&event=started"), kHostA, start));
  read(table.announce(query(hashText, id('b'), 6881, "&event=started"), kHostB, start));
  EXPECT_EQ(table.peerCount(hash), 2u);
  Answer stopped = read(table.announce(query(hashText, id('b'), 6881, "&event=stopped"), kHostB, start));
  EXPECT_EQ(stopped.failure, "");
  // A is still in the swarm, yet a peer that is leaving gets no list.
  EXPECT_TRUE(stopped.peers.empty());
  EXPECT_EQ(table.peerCount(hash), 1u);

  // A stays while it announces within two intervals, and is gone after.
  read(table.announce(query(hashText, id('c'), 6881, "&event=completed"), kHostC,
                      start + std::chrono::seconds(19)));
  // A was last heard 19 s ago, inside the 20 s, so A and C both count.
  EXPECT_EQ(table.peerCount(hash), 2u);
  Answer late =
      read(table.announce(query(hashText, id('c'), 6881), kHostC, start + std::chrono::seconds(21)));
  // At 21 s A has passed the limit, while C was heard 2 s ago. peerCount is given no time, so the
  // table learns how late it is from this announce.
  EXPECT_TRUE(late.peers.empty());
  EXPECT_EQ(table.peerCount(hash), 1u);
  // The last peer stopping removes the swarm.
  read(table.announce(query(hashText, id('c'), 6881, "&event=stopped"), kHostC,
                      start + std::chrono::seconds(22)));
  EXPECT_EQ(table.torrentCount(), 0u);
}

TEST(SwarmTable, HostileQueriesGetAFailureReason) {
  SwarmTable table;
  Clock::time_point now = Clock::now();
  // A valid query, so a case built on it can be refused only for what it appends.
  const std::string good = query(id('\x04'), id('a'), 6881);
  struct Case {
    const char* name;
    std::string query;
    const char* reason;  // a part of the failure reason
  };
  // "bad escape" cuts the first "%04" off the hash and puts "%zz" in its place, so the hash would
  // have the right length but for that escape. 2^63 is one more than a signed 64-bit number holds.
  const Case cases[] = {
      {"empty", "", "missing info_hash"},
      {"no peer id", "info_hash=" + escaped(id('\x04')) + "&port=1", "missing peer_id"},
      {"no port", "info_hash=" + escaped(id('\x04')) + "&peer_id=" + escaped(id('a')), "missing port"},
      {"short hash", query(id('\x04').substr(0, 19), id('a'), 6881), "info_hash must be 20 bytes"},
      {"long hash", query(id('\x04') + "x", id('a'), 6881), "info_hash must be 20 bytes"},
      {"short peer id", query(id('\x04'), "abc", 6881), "peer_id must be 20 bytes"},
      {"truncated escape", "info_hash=%4", "percent-encoding"},
      {"bad escape", "info_hash=%zz" + escaped(id('\x04')).substr(3), "percent-encoding"},
      {"escape at the end", good + "&key=%", "percent-encoding"},
      {"port zero", query(id('\x04'), id('a'), 0), "port"},
      {"port too big", query(id('\x04'), id('a'), 65536), "port"},
      {"negative port", good + "&port=-1", "port"},
      {"huge uploaded", good + "&uploaded=99999999999999999999999", "uploaded"},
      {"uploaded 2^63", good + "&uploaded=9223372036854775808", "uploaded"},
      {"left not a number", good + "&left=12abc", "left"},
      {"downloaded empty", good + "&downloaded=", "downloaded"},
      {"huge numwant", good + "&numwant=99999999999", "numwant"},
      {"unknown event", good + "&event=exploded", "event"},
      {"too long", good + "&pad=" + std::string(5000, 'x'), "too long"},
      {"too many fields",
       good +
           [] {
             std::string many;
             // Adds about 400 characters, far fewer than the 5000 of the "too long" case, so the
             // number of fields is what gets this query refused.
             for (int i = 0; i < 70; ++i) many += "&f" + std::to_string(i) + "=1";
             return many;
           }(),
       "too many"},
  };
  for (const Case& c : cases) {
    Answer answer = read(table.announce(c.query, kHostA, now));
    EXPECT_NE(answer.failure.find(c.reason), std::string::npos) << c.name << ": " << answer.failure;
    EXPECT_TRUE(answer.peers.empty()) << c.name;
  }
  // A refused query must leave nothing behind; a swarm created before its fields were checked
  // would be counted here.
  EXPECT_EQ(table.torrentCount(), 0u);
  // The largest numbers that fit are taken.
  EXPECT_EQ(read(table.announce(good + "&uploaded=9223372036854775807&port=65535", kHostA, now)).failure, "");
}

TEST(SwarmTable, MemoryIsBoundedByTheLimits) {
  tracker::Limits limits;
  limits.torrents = 2;
  limits.peersPerTorrent = 3;
  SwarmTable table(limits);
  Clock::time_point now = Clock::now();
  // Torrents 1 and 2 fill the table, so the third is refused.
  for (char torrent = 1; torrent <= 3; ++torrent) {
    Answer answer = read(table.announce(query(id(torrent), id('a'), 6881), kHostA, now));
    EXPECT_EQ(answer.failure.empty(), torrent <= 2) << int(torrent);
  }
  // Swarm 1 already holds 'a', so 'b' and 'c' take the last two of three places and 'd' is
  // refused. All three announce from host B on port 6881, so places are counted by peer id, not by
  // address.
  for (char peer = 'b'; peer <= 'd'; ++peer) {
    Answer answer = read(table.announce(query(id(1), id(peer), 6881), kHostB, now));
    EXPECT_EQ(answer.failure.empty(), peer <= 'c') << peer << ": " << answer.failure;
  }
  // A known peer still announces when the swarm is full.
  EXPECT_EQ(read(table.announce(query(id(1), id('a'), 6881), kHostA, now)).failure, "");
  EXPECT_EQ(table.torrentCount(), 2u);
}

}  // namespace

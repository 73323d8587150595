/*
 * Parses announce queries and keeps, per info hash, the peers that sent them. announce() parses
 * without the lock, then under it sweeps out silent peers, updates or removes the asking peer and
 * builds the bencoded answer from the same swarm. Parse errors and full tables come back as
 * failureResponse bodies, so the caller has one kind of result to send. Swarms and peers live in
 * ordered maps guarded by one mutex, and expiry runs only as part of an announce.
 */
#include "tools/tracker/swarm_table.h"

#include <iterator>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

namespace tracker {

namespace {

constexpr size_t kMaxQueryLength = 4096;
constexpr size_t kMaxFields = 64;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that refuses a '%' not followed by two hex digits
// ('+' is a space, as in forms).
bool percentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" decodes to 4 * 16 + 1 = 65, while "%4" is
      // refused.
      if (i + 2 >= text.size()) return false;
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c == '+' ? ' ' : c);
    }
  }
  return true;
}

// Decimal digits only, at most maximum.
bool parseUnsigned(const std::string& text, uint64_t maximum, uint64_t& value) {
  // 20 digits are enough for the largest uint64_t; leading zeros count towards them.
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so result can neither pass maximum nor wrap. With maximum 65535
    // and result 6553, digit 5 passes (65530 / 10 = 6553) but digit 6 does not (65529 / 10 =
    // 6552). The subtraction needs a maximum of at least 9.
    if (result > (maximum - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool copy20(const std::string& text, std::array<uint8_t, 20>& out) {
  // Counts decoded bytes, not query characters; zero bytes are allowed, since the text is a sized
  // string.
  if (text.size() != out.size()) return false;
  std::copy(text.begin(), text.end(), out.begin());
  return true;
}

}  // namespace

// Splits at '&' first and decodes each key and value afterwards, so an encoded '&' or '=' stays
// part of its value. When a known key is repeated, the last one wins. Unknown keys are ignored,
// but they still count as fields and must be decodable.
std::optional<Announce> parseAnnounce(std::string_view query, std::string* why) {
  auto fail = [&](const std::string& message) -> std::optional<Announce> {
    if (why != nullptr) *why = message;
    return std::nullopt;
  };
  if (query.size() > kMaxQueryLength) return fail("query too long");
  Announce announce;
  bool haveHash = false;
  bool havePeer = false;
  bool havePort = false;
  size_t fields = 0;
  std::string key;
  std::string value;
  for (size_t begin = 0; begin <= query.size();) {
    size_t end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    std::string_view field = query.substr(begin, end - begin);
    // The last field sets begin to size + 1, which ends the loop.
    begin = end + 1;
    if (field.empty()) continue;
    if (++fields > kMaxFields) return fail("too many query fields");
    size_t equals = field.find('=');
    std::string_view rawKey = field.substr(0, equals);
    std::string_view rawValue =
        equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
    if (!percentDecode(rawKey, key) || !percentDecode(rawValue, value)) return fail("bad percent-encoding");
    uint64_t number = 0;
    if (key == "info_hash") {
      if (!copy20(value, announce.infoHash)) return fail("info_hash must be 20 bytes");
      haveHash = true;
    } else if (key == "peer_id") {
      if (!copy20(value, announce.peerId)) return fail("peer_id must be 20 bytes");
      havePeer = true;
    } else if (key == "port") {
      if (!parseUnsigned(value, 65535, number) || number == 0) return fail("port must be 1 to 65535");
      announce.port = static_cast<uint16_t>(number);
      havePort = true;
    } else if (key == "uploaded" || key == "downloaded" || key == "left") {
      // The limit keeps the counters within a signed 64-bit range.
      if (!parseUnsigned(value, static_cast<uint64_t>(INT64_MAX), number))
        return fail(key + " must be a whole number below 2^63");
      (key == "uploaded"     ? announce.uploaded
       : key == "downloaded" ? announce.downloaded
                             : announce.left) = number;
    } else if (key == "numwant") {
      if (!parseUnsigned(value, 1u << 20, number)) return fail("numwant must be a whole number");
      // At most 2^20, so the cast to int cannot overflow. A negative number is refused by
      // parseUnsigned, which leaves -1 to mean that the field was absent.
      announce.numwant = static_cast<int>(number);
    } else if (key == "event") {
      if (value == "started") {
        announce.event = Event::kStarted;
      } else if (value == "stopped") {
        announce.event = Event::kStopped;
      } else if (value == "completed") {
        announce.event = Event::kCompleted;
      } else if (value.empty() || value == "paused") {
        announce.event = Event::kNone;
      } else {
        return fail("unknown event");
      }
    }
    // Other fields (compact, key, ip, supportcrypto, ...) are not needed:
    // the answer is always compact and the address is the connection's.
  }
  if (!haveHash) return fail("missing info_hash");
  if (!havePeer) return fail("missing peer_id");
  if (!havePort) return fail("missing port");
  return announce;
}

std::string failureResponse(const std::string& why) {
  lt::entry::dictionary_type body;
  body["failure reason"] = why;
  std::string out;
  lt::bencode(std::back_inserter(out), lt::entry(body));
  return out;
}

SwarmTable::SwarmTable(Limits limits) : limits_(limits) {}

// The caller must hold mutex_. A peer is dropped once its silence reaches two intervals, 3600 s at
// the default 1800, or at the first sweep after that.
void SwarmTable::expireLocked(Clock::time_point now) {
  // A full sweep at most once a second keeps a busy tracker's cost flat.
  if (now - lastExpiry_ < std::chrono::seconds(1)) return;
  lastExpiry_ = now;
  const auto lifetime = 2 * limits_.interval;
  for (auto swarm = swarms_.begin(); swarm != swarms_.end();) {
    for (auto peer = swarm->second.begin(); peer != swarm->second.end();) {
      peer = now - peer->second.seen >= lifetime ? swarm->second.erase(peer) : std::next(peer);
    }
    // An emptied swarm goes too, so that it no longer takes up one of the limits_.torrents places.
    swarm = swarm->second.empty() ? swarms_.erase(swarm) : std::next(swarm);
  }
}

std::string SwarmTable::announce(std::string_view query, uint32_t ipv4, Clock::time_point now) {
  std::string why;
  std::optional<Announce> request = parseAnnounce(query, &why);
  if (!request) return failureResponse(why);
  std::lock_guard<std::mutex> lock(mutex_);
  expireLocked(now);
  auto swarm = swarms_.find(request->infoHash);
  // A leaving peer is handled before anything is inserted, so a stop for an unknown torrent
  // creates no swarm and works even when the table is full.
  if (request->event == Event::kStopped) {
    if (swarm != swarms_.end()) {
      swarm->second.erase(request->peerId);
      if (swarm->second.empty()) swarms_.erase(swarm);
    }
    lt::entry::dictionary_type body;
    body["interval"] = static_cast<int64_t>(limits_.interval.count());
    body["peers"] = std::string();
    std::string out;
    lt::bencode(std::back_inserter(out), lt::entry(body));
    return out;
  }
  if (swarm == swarms_.end()) {
    if (swarms_.size() >= limits_.torrents) return failureResponse("tracker full: too many torrents");
    swarm = swarms_.emplace(request->infoHash, Swarm{}).first;
  }
  Swarm& peers = swarm->second;
  auto self = peers.find(request->peerId);
  if (self == peers.end()) {
    // Applies to new peer ids only: a peer already listed can still refresh its entry in a full
    // swarm.
    if (peers.size() >= limits_.peersPerTorrent) return failureResponse("tracker full: too many peers");
    self = peers.emplace(request->peerId, Peer{}).first;
  }
  self->second.ip = ipv4;
  self->second.port = request->port;
  // left stays 0 when the query omits it, so such a peer counts as a seed.
  self->second.seed = request->left == 0;
  self->second.seen = now;

  int want = request->numwant < 0 ? limits_.defaultWant : std::min(request->numwant, limits_.maxWant);
  std::string compact;
  int64_t seeds = 0;
  for (const auto& [id, peer] : peers) {
    if (peer.seed) ++seeds;
    // The second test also hides an entry with the asker's own address and port under another peer
    // id, as after a client restart.
    if (id == request->peerId || (peer.ip == ipv4 && peer.port == request->port)) continue;
    // Goes on instead of leaving the loop, because seeds must be counted over the whole swarm even
    // when the list is full.
    if (static_cast<int>(compact.size() / 6) >= want) continue;
    const uint8_t bytes[6] = {static_cast<uint8_t>(peer.ip >> 24),  static_cast<uint8_t>(peer.ip >> 16),
                              static_cast<uint8_t>(peer.ip >> 8),   static_cast<uint8_t>(peer.ip),
                              static_cast<uint8_t>(peer.port >> 8), static_cast<uint8_t>(peer.port)};
    compact.append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }
  lt::entry::dictionary_type body;
  body["interval"] = static_cast<int64_t>(limits_.interval.count());
  body["min interval"] = static_cast<int64_t>(limits_.interval.count());
  body["complete"] = seeds;
  // Both counts include the asking peer: in a swarm of three with one seed, complete is 1 and
  // incomplete 2.
  body["incomplete"] = static_cast<int64_t>(peers.size()) - seeds;
  body["peers"] = compact;
  std::string out;
  lt::bencode(std::back_inserter(out), lt::entry(body));
  return out;
}

// Does not sweep, so peers past their lifetime are counted until an announce removes them.
size_t SwarmTable::peerCount(const std::array<uint8_t, 20>& infoHash) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto swarm = swarms_.find(infoHash);
  return swarm == swarms_.end() ? 0 : swarm->second.size();
}

size_t SwarmTable::torrentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return swarms_.size();
}

}  // namespace tracker

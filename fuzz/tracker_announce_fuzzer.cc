// Fuzz target: the tracker's announce (tools/tracker), the one request it
// reads from anyone on the network. The input is a run of query strings,
// one per line, each announced from an address taken from its first byte
// and a clock that moves a minute per line, into one table with small
// limits, so swarms fill up and peers expire within a run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <libtorrent/bdecode.hpp>

#include "fuzz/fuzz_support.h"
#include "tools/tracker/swarm_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tracker::Limits limits;
  limits.interval = std::chrono::seconds(60);
  limits.torrents = 4;
  limits.peersPerTorrent = 8;
  limits.defaultWant = 3;
  limits.maxWant = 5;
  tracker::SwarmTable table(limits);
  tracker::Clock::time_point now{};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t begin = 0; begin <= input.size();) {
    size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view query = input.substr(begin, end - begin);
    begin = end + 1;
    const uint32_t ip = 0x7f000001u + (query.empty() ? 0u : static_cast<uint8_t>(query[0]));
    now += std::chrono::seconds(60);

    std::string why;
    const bool wellFormed = tracker::parseAnnounce(query, &why).has_value();
    const std::string body = table.announce(query, ip, now);
    // Every answer is one bencoded dictionary: a failure reason exactly
    // when the query is no announce, else a peer list of whole entries no
    // longer than the limit.
    lt::error_code error;
    const lt::bdecode_node node = lt::bdecode(body, error);
    FUZZ_CHECK(!error && node.type() == lt::bdecode_node::dict_t);
    const bool failed = node.dict_find_string("failure reason").type() == lt::bdecode_node::string_t;
    if (!wellFormed) FUZZ_CHECK(failed);
    if (!failed) {
      const lt::bdecode_node peers = node.dict_find_string("peers");
      FUZZ_CHECK(peers.type() == lt::bdecode_node::string_t);
      FUZZ_CHECK(peers.string_length() % 6 == 0);
      FUZZ_CHECK(peers.string_length() / 6 <= limits.maxWant);
    }
    FUZZ_CHECK(table.torrentCount() <= limits.torrents);
  }
  return 0;
}

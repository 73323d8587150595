// The tracker over HTTP on 127.0.0.1: a real libtorrent session announces
// to it and is listed to a second one; raw hostile request lines are
// answered, and the server keeps answering afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "support/temp_install.h"
#include "tools/tracker/tracker_server.h"

namespace {

using namespace std::chrono_literals;

// A session on 127.0.0.1 with nothing that reaches outside it.
lt::settings_pack loopbackSettings() {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  // The tracker and both peers share one address.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::tracker);
  return pack;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(TrackerServer, SessionsAnnounceAndFindEachOther) {
  tracker::TrackerServer server("127.0.0.1", 0);
  TempInstall folder;
  lt::sha1_hash hash;
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<char>(i + 1);
  std::array<uint8_t, 20> key{};
  std::copy(hash.begin(), hash.end(), key.begin());

  lt::session first(loopbackSettings());
  lt::session second(loopbackSettings());
  auto add = [&](lt::session& session, const char* name) {
    lt::add_torrent_params params;
    params.info_hashes = lt::info_hash_t(hash);
    params.trackers = {server.announceUrl()};
    params.save_path = (folder.root() / name).string();
    return session.add_torrent(std::move(params));
  };
  lt::torrent_handle one = add(first, "one");
  ASSERT_TRUE(waitUntil([&] { return server.table().peerCount(key) == 1; }));
  lt::torrent_handle two = add(second, "two");
  ASSERT_TRUE(waitUntil([&] { return server.table().peerCount(key) == 2; }));
  // The second was told of the first (the only other peer) and connects;
  // without metadata the two still hold a peer connection.
  EXPECT_TRUE(waitUntil([&] { return two.status().num_peers > 0 || one.status().num_peers > 0; }));

  // Removing a torrent announces "stopped", which takes the peer out.
  first.remove_torrent(one);
  EXPECT_TRUE(waitUntil([&] { return server.table().peerCount(key) == 1; }));
}

TEST(TrackerServer, RawHostileRequestsAreAnsweredAndTheServerStaysUp) {
  tracker::TrackerServer server("127.0.0.1", 0);
  httplib::Client client("127.0.0.1", server.port());
  const char* const targets[] = {
      "/announce",
      "/announce?info_hash=%",
      "/announce?info_hash=%G1&peer_id=x&port=1",
      "/announce?&&&=&=%00%00&info_hash",
      "/announce?info_hash=aaaaaaaaaaaaaaaaaaaa&peer_id=bbbbbbbbbbbbbbbbbbbb&port=18446744073709551616",
  };
  for (const char* target : targets) {
    auto response = client.Get(target);
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->status, 200) << target;
    EXPECT_EQ(response->body.rfind("d14:failure reason", 0), 0u) << target << ": " << response->body;
  }
  auto other = client.Get("/scrape?info_hash=aaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // A request line over the 8 KiB cap is refused, and the server still
  // answers a good announce afterwards.
  auto huge = client.Get("/announce?info_hash=" + std::string(20000, 'a'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 414);
  httplib::Client fresh("127.0.0.1", server.port());
  auto good =
      fresh.Get("/announce?info_hash=aaaaaaaaaaaaaaaaaaaa&peer_id=bbbbbbbbbbbbbbbbbbbb&port=6881&left=0");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body.find("failure"), std::string::npos) << good->body;
  EXPECT_NE(good->body.find("5:peers0:"), std::string::npos) << good->body;
}

TEST(TrackerServer, AnUnusableAddressIsAnError) {
  EXPECT_THROW(tracker::TrackerServer("192.0.2.254", 0), std::runtime_error);
}

}  // namespace

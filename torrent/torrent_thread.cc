#include "torrent/torrent_thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/socket_type.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "platform/crash_stack.h"
#include "platform/file_bytes.h"
#include "platform/file_removal.h"
#include "platform/text_encoding.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// Every alert category except connect (bit 5), performance warnings
// (bit 9), DHT (bit 10) and statistics (bit 11).
constexpr int kAlertMask = static_cast<int>(0xFFFFF1DFu);

// The alerts the torrent thread reads: finished torrents and pieces that
// failed their hash check (status), file, web-seed and tracker errors
// (error), peers that broke off or were banned for corrupt pieces (peer),
// and trackers' answers (tracker).
constexpr std::uint32_t kReadCategories =
    static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                               lt::alert_category::peer | lt::alert_category::tracker);
static_assert((static_cast<std::uint32_t>(kAlertMask) & kReadCategories) == kReadCategories,
              "the alert mask drops alerts the torrent thread reads");

constexpr std::chrono::milliseconds kRemovalPoll{10};

// Listening: the operator's interfaces (by default port 6881 on the IPv4
// any-address); a port that is taken is retried up to nine ports higher,
// then any port the system hands out.
constexpr int kListenRetries = 6890 - 6881;

// How often the web-seed policy looks at a torrent; how many looks in a
// row with the peers sending less than the floor take the web seeds back;
// and how long they stay then, whatever the peers have.
constexpr std::chrono::seconds kWebSeedPolicyInterval{1};
constexpr int kSlowPeerLooks = 5;
constexpr std::chrono::seconds kSlowPeerHold{10};
// A torrent whose web seeds are held back for its tracker's answer takes
// them after this long without one (an unreachable tracker that does not
// refuse the connection answers only at the library's 10 s timeout). After
// an answer that named peers, a torrent that has none connected and none
// left to try takes them once this grace has passed (the peers named were
// unreachable, or only itself).
constexpr std::chrono::seconds kTrackerAnswerBound{2};
constexpr std::chrono::seconds kNoCandidateGrace{1};

std::string bootstrapNodes(const std::vector<DhtRouter>& routers) {
  std::string nodes;
  for (const DhtRouter& router : routers) {
    if (!nodes.empty()) nodes += ',';
    nodes += router.host + ':' + std::to_string(router.port);
  }
  return nodes;
}

// The switches that decide whether the session reaches beyond the peers it
// is given: DHT with its bootstrap routers, local service discovery and the
// two port-mapping protocols, plus where it listens. They are part of the
// start pack as well as of the preset pack, so the session never runs, not
// even between the two, with the library's own defaults (which start DHT
// with the library's routers, LSD, UPnP and NAT-PMP at once).
void setNetworkSwitches(lt::settings_pack& pack, const OperatorSettings& settings) {
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, bootstrapNodes(settings.dhtRouters));
  pack.set_bool(lt::settings_pack::enable_dht, settings.dht);
  pack.set_bool(lt::settings_pack::enable_lsd, settings.lsd);
  pack.set_bool(lt::settings_pack::enable_upnp, settings.upnp);
  pack.set_bool(lt::settings_pack::enable_natpmp, settings.natpmp);
  pack.set_str(lt::settings_pack::listen_interfaces, settings.listenInterfaces);
  pack.set_int(lt::settings_pack::max_retry_port_bind, kListenRetries);
  pack.set_bool(lt::settings_pack::listen_system_port_fallback, true);
}

// Trackers: every tracker of every tier is announced to, not only the first
// that answers, so launchers that announced to different trackers of the
// operator still find each other. Several launchers behind one address (a
// shared connection, a test swarm on one host) may connect to each other.
// Connections the session makes try uTP first unless the operator turns
// that off (OperatorSettings::outgoingUtp); peers that connect by uTP are
// taken either way. uTP yields to the player's other traffic on a full
// link (20 launchers on capped links: 30 s median with it, 45 s over TCP
// alone, scripts/swarm), but between two sessions on one host it stalls
// for its half-second timeout again and again, with or without a limit,
// so bench/limits measures the limiter over TCP.
void setSwarmSettings(lt::settings_pack& pack, const OperatorSettings& settings) {
  pack.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  pack.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, settings.outgoingUtp);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, true);
}

// The session's tick without a limit (see setTuning).
constexpr int kTickMs = 100;

// Under a limit the library grants bandwidth only on its tick, so a peer
// that has just connected gets one request queue's worth per tick while
// its queue grows from four blocks: at 100 ms the first second of an
// upload carried a third of the limit. A finer tick under a limit.
int tickFor(int downloadBytesPerSecond, int uploadBytesPerSecond) {
  return downloadBytesPerSecond > 0 || uploadBytesPerSecond > 0 ? 20 : kTickMs;
}

// Tuning measured with bench/torrent (1 GiB from a loopback web seed).
void setTuning(lt::settings_pack& pack) {
  // A new torrent connects its web seeds on the session's tick: at the
  // library's 500 ms the first payload arrived 0.5 s after the add, at
  // 100 ms after 0.1 s. The cost is four more timer wake-ups a second.
  pack.set_int(lt::settings_pack::tick_interval, kTickMs);
  // The library's disk threads read and write the archive with pread and
  // pwrite instead of mapping it: every page of a mapped archive counted in
  // the launcher's resident size (a 1 GiB update peaked at about 1 GB, 60 MiB
  // this way, at the same rate). The library's pread back end (posix_disk_io)
  // reached half the rate: it reads, writes and hashes on one thread.
  pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
  pack.set_int(lt::settings_pack::mmap_file_size_cutoff, std::numeric_limits<int>::max());
  // The limits count what the launcher sends and receives over TCP, as the
  // HTTP side counts its bodies. The library would also charge an estimate
  // of the TCP/IP headers (some 3 % of full-sized packets) to the limit,
  // which left the session that much below it (bench/limits).
  pack.set_bool(lt::settings_pack::rate_limit_ip_overhead, false);
}

lt::session_params startParams(const OperatorSettings& settings) {
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::alert_mask, kAlertMask);
  pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("LT", 1, 2, 0, 0));
  setNetworkSwitches(pack, settings);
  setSwarmSettings(pack, settings);
  setTuning(pack);
  // session_params adds the library's default plugins.
  return lt::session_params(std::move(pack));
}

lt::settings_pack presetPack(const OperatorSettings& settings) {
  lt::settings_pack pack = lt::high_performance_seed();
  pack.set_bool(lt::settings_pack::ban_web_seeds, false);
  pack.set_bool(lt::settings_pack::use_dht_as_fallback, false);
  setNetworkSwitches(pack, settings);
  setSwarmSettings(pack, settings);
  setTuning(pack);
  return pack;
}

// Every address in the global peer class alone. The library's default puts
// peers on the local network in a class of their own that no rate limit
// holds, but the player's limits are for everything the launcher transfers,
// a web seed in the same building included.
lt::ip_filter everyPeerGlobal() {
  const auto global = std::uint32_t{1} << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  lt::ip_filter filter;
  filter.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  filter.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                  global);
  return filter;
}

int socketBufferFor(int bytesPerSecond) {
  if (bytesPerSecond <= 0) return 0;
  return std::clamp(bytesPerSecond / 4, 16 * 1024, 4 * 1024 * 1024);
}

// The library asks its bandwidth limiter for all it has outstanding or
// queued on a connection at once, and its limiter holds such a request
// until it is granted whole or two seconds (20 ticks) have passed: with the
// preset's queues (1500 blocks requested, megabytes read ahead to send) a
// web seed or a peer got two seconds' worth in one lump, then nothing, and
// quota saved meanwhile (up to three seconds') went at once too; a 10 s
// window of bench/limits was up to 20 % off the limit. Under a limit the
// queues are cut to a fraction of a second at the limit, so each request
// is granted within a tick or two and the rate holds second by second.
constexpr int kBlockBytes = 16 * 1024;

// Blocks requested from one peer or web seed: a quarter of a second at the
// download limit, at least 4; the preset's own without a limit.
int requestQueueFor(int bytesPerSecond) {
  if (bytesPerSecond <= 0)
    return lt::high_performance_seed().get_int(lt::settings_pack::max_out_request_queue);
  return std::clamp(bytesPerSecond / 4 / kBlockBytes, 4, 1500);
}

// What a connection reads ahead from disk to send: an eighth of a second at
// the upload limit, at least two blocks; the preset's own without a limit.
int sendWatermarkFor(int bytesPerSecond) {
  if (bytesPerSecond <= 0)
    return lt::high_performance_seed().get_int(lt::settings_pack::send_buffer_watermark);
  return std::clamp(bytesPerSecond / 8, 2 * kBlockBytes, 4 * 1024 * 1024);
}

int webSeedRequestFor(int bytesPerSecond) {
  constexpr int kLibraryDefault = 16 * 1024 * 1024;
  if (bytesPerSecond <= 0) return kLibraryDefault;
  return std::clamp(bytesPerSecond / 4, 16 * 1024, kLibraryDefault);
}

// libtorrent takes UTF-8 paths; the launcher hands over narrow ones. No
// length limit: the platform's own limit applies when the file is opened.
std::string libraryPath(const std::string& narrowPath) {
  return platform::toUtf8(platform::widen(narrowPath));
}

// The library's texts (names, paths, messages) are UTF-8; log lines are in
// the narrow encoding.
std::string narrowText(const std::string& utf8) { return platform::narrow(platform::fromUtf8(utf8)); }

std::string endpointText(const lt::tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

// The host and port a web seed's URL names; false for a URL without a
// scheme. An IPv6 address is named in brackets.
bool urlHostPort(const std::string& url, std::string& host, int& port) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  size_t hostStart = scheme + 3;
  size_t hostEnd = 0;
  if (url.compare(hostStart, 1, "[") == 0) {
    size_t close = url.find(']', hostStart);
    if (close == std::string::npos) return false;
    host = url.substr(hostStart + 1, close - hostStart - 1);
    hostEnd = close + 1;
  } else {
    hostEnd = std::min(url.find_first_of(":/", hostStart), url.size());
    host = url.substr(hostStart, hostEnd - hostStart);
  }
  port = url.compare(0, scheme, "https") == 0 ? 443 : 80;
  if (hostEnd < url.size() && url[hostEnd] == ':') port = std::atoi(url.c_str() + hostEnd + 1);
  return true;
}

// The web seed among seeds that an endpoint belongs to: the one whose
// address names that IP address and port literally, or else the only one
// named by a host name with that port (the library resolved the name);
// empty when none is, or several could be. The library reports a web seed
// that fails in the middle of its answer, or sends pieces that fail their
// hash check, as a peer, by endpoint alone.
std::string webSeedAt(const std::set<std::string>& seeds, const lt::tcp::endpoint& endpoint) {
  std::vector<std::string> byName;
  for (const std::string& url : seeds) {
    std::string host;
    int port = 0;
    if (!urlHostPort(url, host, port) || port != endpoint.port()) continue;
    lt::error_code notAddress;
    lt::address literal = lt::make_address(host, notAddress);
    if (!notAddress) {
      if (literal == endpoint.address()) return url;
    } else {
      byName.push_back(url);
    }
  }
  return byName.size() == 1 ? byName.front() : std::string();
}

// The kind of listen socket, as a log line names it: the session listens
// on TCP and uTP (over UDP).
const char* socketKind(lt::socket_type_t type) {
  return type == lt::socket_type_t::utp || type == lt::socket_type_t::utp_ssl ? "uTP" : "TCP";
}

std::string torrentName(const lt::torrent_handle& torrent) {
  try {
    return narrowText(torrent.status(lt::torrent_handle::query_name).name);
  } catch (const std::exception&) {
    return "(torrent)";
  }
}

}  // namespace

torrentThread::torrentThread(TorrentSink& sink, const OperatorSettings& settings)
    : sink_(sink),
      preferPeers_(settings.preferPeers),
      peerRateFloor_(int64_t{settings.peerRateFloorKiBs} * 1024),
      peerWait_(settings.peerWaitSeconds),
      session_(std::in_place, startParams(settings)) {
  running_ = true;
  // A thread that cannot be created throws std::system_error out of here:
  // the start-up cannot go on without the torrent side.
  thread_ = std::thread(&torrentThread::transferLoop, this);
  try {
    session_->apply_settings(presetPack(settings));
  } catch (const std::exception&) {
    // The session keeps its start settings, which already hold the
    // operator's network switches.
  }
  try {
    session_->set_peer_class_filter(everyPeerGlobal());
  } catch (const std::exception& failure) {
    sink_.appendLogA(std::string("peers on the local network are not held to the limits : ") +
                     failure.what());
  }
}

// The player's pause closes every connection within a second, as the UIs
// promise. Within that second the downloading torrents take in what their
// web seeds and peers were already sending (setDrainingLocked): cut off, it
// would be fetched again after the resume or the next start.
constexpr auto kPauseGrace = std::chrono::milliseconds(600);

// A torrent downloading at the quit pauses gracefully: it sends no new
// request, and each connection closes once what it asked for has arrived.
// Cut off instead, what the web seeds and peers had already sent and the
// piece it completes would be fetched again at the next start, which
// rechecks the partial archive. A web seed or peer that is slow to deliver
// holds the shutdown at most this long.
constexpr auto kDrainLimit = std::chrono::seconds(1);
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

namespace {

// True once a gracefully paused torrent has closed every connection (its
// peers and web seeds delivered what it had asked for), or is gone.
bool connectionsClosed(const lt::torrent_handle& torrent) {
  try {
    return torrent.status({}).num_peers == 0;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

std::string torrentThread::setDrainingLocked(bool draining) {
  draining_ = draining;
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::close_redundant_connections, !draining);
  pack.set_int(lt::settings_pack::download_rate_limit, sessionDownloadLimitLocked());
  try {
    session_->apply_settings(std::move(pack));
  } catch (const std::exception& failure) {
    return std::string("pause settings not applied : ") + failure.what();
  }
  return {};
}

void torrentThread::drainDownloads(const std::vector<lt::torrent_handle>& torrents) {
  // A paused session has nothing in flight.
  if (paused_) return;
  std::vector<lt::torrent_handle> draining;
  std::string failed;
  {
    std::lock_guard<std::mutex> pauseLock(pauseMutex_);
    failed = setDrainingLocked(true);
  }
  if (!failed.empty()) sink_.appendLogA(failed);
  for (const lt::torrent_handle& torrent : torrents) {
    try {
      lt::torrent_status status = torrent.status({});
      if (status.is_seeding || status.is_finished || status.num_peers == 0 ||
          (status.flags & lt::torrent_flags::paused))
        continue;
      torrent.pause(lt::torrent_handle::graceful_pause);
      draining.push_back(torrent);
    } catch (const std::exception&) {
      // A torrent the session no longer has has nothing to drain.
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (!draining.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kDrainPoll);
    std::erase_if(draining, connectionsClosed);
  }
}

torrentThread::~torrentThread() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  std::vector<lt::torrent_handle> listed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listed = torrents_;
  }
  // A pause the torrent thread had not finished yet ends within its grace,
  // as it would have; then the session is paused and nothing is drained.
  for (;;) {
    {
      std::lock_guard<std::mutex> pauseLock(pauseMutex_);
      if (!pausePending_) break;
    }
    finishPause();
    std::this_thread::sleep_for(kDrainPoll);
  }
  drainDownloads(listed);
  // What the next start finds in the partial archive, against what came in.
  for (const lt::torrent_handle& torrent : listed) {
    try {
      lt::torrent_status status = torrent.status(lt::torrent_handle::query_name);
      if (status.is_seeding || status.is_finished) continue;
      sink_.appendLogA(narrowText(status.name) + " stopped : " + std::to_string(status.total_done) +
                       " bytes kept of " + std::to_string(status.total_payload_download) + " received");
    } catch (const std::exception&) {
      // A torrent the session lost has nothing to count.
    }
  }
  std::vector<Seeding> seeding;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seeding = std::move(seeding_);
    seeding_.clear();
    torrents_.clear();
    errors_.clear();
  }
  for (const Seeding& seed : seeding) {
    try {
      lt::torrent_status status = seed.torrent.status({});
      sink_.appendLogA("seeded " + std::to_string(status.total_payload_upload) + " bytes of " + seed.name);
    } catch (const std::exception&) {
      // A torrent the session lost has nothing to count.
    }
  }
  // The session's destructor takes every torrent down at once and waits for
  // the library's threads, the disk thread with the open files among them;
  // removing the seeding torrents one by one first would only add the wait
  // for each.
  session_.reset();
  for (const Seeding& seed : seeding) {
    for (const std::string& file : seed.files) {
      if (!platform::deleteFile(file) && errno != ENOENT) {
        sink_.appendLogA("cannot delete " + file + " : " + std::strerror(errno));
      }
    }
  }
}

lt::session& torrentThread::session() { return *session_; }

void torrentThread::seedUntilShutdown(const lt::torrent_handle& torrent, std::vector<std::string> files) {
  std::string name = torrentName(torrent);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(torrents_, torrent);
    seeding_.push_back(Seeding{torrent, name, std::move(files)});
  }
  sink_.appendLogA(name + " seeding until the launcher closes");
}

bool torrentThread::isSeedingFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Seeding& seed : seeding_) {
    if (std::find(seed.files.begin(), seed.files.end(), path) != seed.files.end()) return true;
  }
  return false;
}

void torrentThread::setRateLimits(int downloadBytesPerSecond, int uploadBytesPerSecond) {
  std::unique_lock<std::mutex> pauseLock(pauseMutex_);
  downloadLimit_ = std::max(0, downloadBytesPerSecond);
  lt::settings_pack pack;
  // A pause's drain takes in what was asked at once; the limit comes back
  // with the resume.
  pack.set_int(lt::settings_pack::download_rate_limit, sessionDownloadLimitLocked());
  pack.set_int(lt::settings_pack::upload_rate_limit, std::max(0, uploadBytesPerSecond));
  // Under a limit the kernel must not take in (or send) far more than the
  // limit: its own buffers grow to megabytes at the link's full speed. A
  // quarter of a second's worth, 0 (the system's own) without a limit.
  pack.set_int(lt::settings_pack::recv_socket_buffer_size, socketBufferFor(downloadBytesPerSecond));
  pack.set_int(lt::settings_pack::send_socket_buffer_size, socketBufferFor(uploadBytesPerSecond));
  // A web seed's answer is read in one go once the limit has granted all of
  // it, and the library asks for up to 16 MiB in one request: under a limit
  // that would be seconds of silence, then a burst. Requests of about a
  // quarter of a second's worth keep the rate even.
  pack.set_int(lt::settings_pack::urlseed_max_request_bytes, webSeedRequestFor(downloadBytesPerSecond));
  // The limiter grants each connection what it asks for in one piece (see
  // requestQueueFor): small queues keep every grant small.
  pack.set_int(lt::settings_pack::max_out_request_queue, requestQueueFor(downloadBytesPerSecond));
  // A peer's handshake replaces that cap with its own (hundreds of blocks),
  // so what is asked of a peer is set by the request queue's time: the
  // library asks for that many seconds at the rate it sees. Three, the
  // default, is what a pause or a quit must wait for or lose; under a limit
  // one (the least), which still covers round trips of most of a second.
  pack.set_int(lt::settings_pack::request_queue_time,
               downloadBytesPerSecond <= 0
                   ? lt::high_performance_seed().get_int(lt::settings_pack::request_queue_time)
                   : 1);
  const int watermark = sendWatermarkFor(uploadBytesPerSecond);
  pack.set_int(lt::settings_pack::send_buffer_watermark, watermark);
  pack.set_int(lt::settings_pack::send_buffer_low_watermark,
               uploadBytesPerSecond <= 0
                   ? lt::high_performance_seed().get_int(lt::settings_pack::send_buffer_low_watermark)
                   : watermark / 4);
  pack.set_int(lt::settings_pack::tick_interval, tickFor(downloadBytesPerSecond, uploadBytesPerSecond));
  std::string failed;
  try {
    session_->apply_settings(std::move(pack));
  } catch (const std::exception& failure) {
    failed = std::string("rate limits not applied : ") + failure.what();
  }
  // The sink calls into the UI, which may call back.
  pauseLock.unlock();
  if (!failed.empty()) sink_.appendLogA(failed);
}

namespace {

// Each torrent on its own: one the session has lost meanwhile (given up for
// HTTP) must not keep the others from their pause or resume.
template <typename Action>
void eachTorrent(const std::vector<lt::torrent_handle>& torrents, Action action) {
  for (const lt::torrent_handle& torrent : torrents) {
    try {
      action(torrent);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

void torrentThread::setPaused(bool paused) {
  // Logged after the lock is let go: the sink calls into the UI, which may
  // call back.
  std::string failed;
  {
    std::lock_guard<std::mutex> pauseLock(pauseMutex_);
    paused_ = paused;
    try {
      if (paused) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          pausedTorrents_ = torrents_;
        }
        failed = setDrainingLocked(true);
        eachTorrent(pausedTorrents_, [](const lt::torrent_handle& torrent) {
          torrent.pause(lt::torrent_handle::graceful_pause);
        });
        pauseAsked_ = std::chrono::steady_clock::now();
        pausePending_ = true;
        if (pausedTorrents_.empty()) pauseSessionLocked();
      } else {
        failed = resumeLocked();
      }
    } catch (const std::exception& failure) {
      failed = std::string(paused ? "session not paused : " : "session not resumed : ") + failure.what();
    }
  }
  if (!failed.empty()) sink_.appendLogA(failed);
}

std::string torrentThread::resumeLocked() {
  // The limit first, so that nothing comes in above it. Then the session,
  // then the torrents: a torrent resumed while the session is still paused
  // would keep its graceful mode, in which it asks its peers and web seeds
  // for nothing.
  std::string failed = setDrainingLocked(false);
  if (!pausePending_) session_->resume();
  pausePending_ = false;
  eachTorrent(pausedTorrents_, [](const lt::torrent_handle& torrent) { torrent.resume(); });
  pausedTorrents_.clear();
  // The pause closed every web seed's connection, and the library waits
  // urlseed_wait_retry (30 s) before it connects a seed again; given anew,
  // each is connected on the next tick.
  std::vector<lt::torrent_handle> listed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listed = torrents_;
  }
  for (const lt::torrent_handle& torrent : listed) {
    try {
      for (const std::string& url : torrent.url_seeds()) {
        torrent.remove_url_seed(url);
        torrent.add_url_seed(url);
      }
    } catch (const std::exception&) {
      // A torrent the session lost has no web seeds to give.
    }
  }
  return failed;
}

void torrentThread::pauseSessionLocked() {
  session_->pause();
  pausePending_ = false;
}

void torrentThread::finishPause() {
  std::string failed;
  {
    std::lock_guard<std::mutex> pauseLock(pauseMutex_);
    if (!pausePending_) return;
    try {
      bool drained = std::all_of(pausedTorrents_.begin(), pausedTorrents_.end(), connectionsClosed);
      if (!drained && std::chrono::steady_clock::now() - pauseAsked_ >= kPauseGrace) {
        // The grace has passed: the connections close now, whatever they
        // were still to deliver. (The session's own pause keeps a torrent's
        // graceful mode, and would wait on.)
        eachTorrent(pausedTorrents_, [](const lt::torrent_handle& torrent) { torrent.pause(); });
        drained = true;
      }
      if (drained) pauseSessionLocked();
    } catch (const std::exception& failure) {
      // The session pause itself failed: not retried, as before.
      pausePending_ = false;
      failed = std::string("session not paused : ") + failure.what();
    }
  }
  if (!failed.empty()) sink_.appendLogA(failed);
}

lt::torrent_handle torrentThread::addTorrent(const std::string& torrentFile, const std::string& savePath,
                                             const std::string& webSeed) {
  lt::torrent_handle added;
  try {
    lt::add_torrent_params params;
    params.save_path = libraryPath(savePath);

    lt::error_code error;
    // The file comes from a server: its size, pieces and nesting are
    // bounded before it is decoded (the library's own default would read
    // tens of megabytes of a hostile file). A refused file throws, and is
    // logged below with the library's words.
    lt::load_torrent_limits limits;
    limits.max_buffer_size = static_cast<int>(kMaxTorrentFileBytes);
    // Read here rather than by the library: a FIFO or device in the file's
    // place is refused without a wait (platform/regular_file.h).
    std::string bytes;
    std::string cause;
    if (!platform::readFileBytes(torrentFile, bytes, static_cast<size_t>(kMaxTorrentFileBytes), &cause)) {
      sink_.appendLogA("torrent file cannot be read : " + torrentFile + " (" + cause + ")");
      return added;
    }
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), limits, lt::from_span);
    // A file list the library dropped loads without an error but with
    // nothing to download.
    if (!info->is_valid() || info->num_files() == 0) {
      sink_.appendLogA("torrent file holds no files : " + torrentFile);
      return added;
    }
    // A torrent with trackers starts without its web seeds when peers are
    // preferred: all launchers of a swarm start a version together, and
    // would otherwise each take it from the web seeds in the first seconds.
    // The torrent thread adds them at the tracker's answer (at once when it
    // knows no other peer). Without trackers (DHT only) nothing is held.
    const bool hold = preferPeers_ && !info->trackers().empty();
    std::set<std::string> held;
    if (!webSeed.empty()) {
      info->set_web_seeds({});
      if (hold) {
        held.insert(webSeed);
      } else {
        params.url_seeds.push_back(webSeed);
      }
    } else if (hold) {
      std::vector<lt::web_seed_entry> kept;
      for (const lt::web_seed_entry& entry : info->web_seeds()) {
        if (entry.type == lt::web_seed_entry::url_seed) {
          held.insert(entry.url);
        } else {
          kept.push_back(entry);
        }
      }
      info->set_web_seeds(std::move(kept));
    }
    params.ti = std::move(info);

    {
      // Listed and its held web seeds recorded before the torrent thread
      // can read any alert of it (it takes them over under mutex_ after
      // reading alerts): a tracker's answer is never read before them.
      std::lock_guard<std::mutex> lock(mutex_);
      added = session_->add_torrent(std::move(params), error);
      if (!error) {
        torrents_.push_back(added);
        if (!held.empty()) heldSeeds_[added] = held;
      }
    }
    if (error) {
      sink_.appendLogA(error.message());
      return added;
    }

    // The caller gets the handle even when the piece check fails; it judges
    // the torrent by its status. Such a torrent is never reported, and
    // keeps its web seeds.
    if (added.status().pieces.empty()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(torrents_, added);
        heldSeeds_.erase(added);
      }
      for (const std::string& url : held) added.add_url_seed(url);
      sink_.appendLogA("Pieces is empty.");
      return added;
    }
  } catch (const std::exception& failure) {
    sink_.appendLogA(failure.what());
  }
  return added;
}

bool torrentThread::removeTorrent(const lt::torrent_handle& torrent, std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(torrents_, torrent);
  }
  if (!torrent.is_valid()) return true;
  std::string name = torrentName(torrent);
  try {
    session_->remove_torrent(torrent);
  } catch (const std::exception&) {
    // Removed meanwhile: the wait below sees it gone.
  }
  // The torrent object holds the storage, whose files stay open until the
  // session's disk thread has stopped it; the object, and so the handle's
  // validity, lasts until then.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool gone = true;
  while (torrent.is_valid()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      gone = false;
      break;
    }
    std::this_thread::sleep_for(kRemovalPoll);
  }
  sink_.appendLogA(gone ? name + " removed from the session"
                        : name + " not removed from the session within " + std::to_string(limit.count()) +
                              " ms");
  return gone;
}

std::string torrentThread::lastError(const lt::torrent_handle& torrent) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = errors_.find(torrent);
  return found == errors_.end() ? std::string() : found->second.last;
}

int torrentThread::errorCount(const lt::torrent_handle& torrent) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = errors_.find(torrent);
  return found == errors_.end() ? 0 : found->second.count;
}

void torrentThread::transferLoop() {
  installCrashStack();
  std::vector<lt::alert*> alerts;
  std::vector<lt::torrent_handle> listed;
  while (running_) {
    finishPause();
    // A copy, so that addTorrent and removeTorrent never wait for a status
    // query or a UI call, and the list may change meanwhile.
    // The held web seeds are taken over with the list, so that each is of a
    // listed torrent and is not pruned below.
    std::map<lt::torrent_handle, std::set<std::string>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listed = torrents_;
      held.swap(heldSeeds_);
    }
    takeOverHeldSeeds(std::move(held));
    for (const lt::torrent_handle& torrent : listed) {
      try {
        lt::torrent_status status = torrent.status();
        logRecheck(torrent, status);
        sink_.setDownloadRate(status.download_rate);
        sink_.setCurrentProgress(status.total_done, status.total_wanted);
      } catch (const std::exception&) {
        // A handle whose torrent is gone has nothing to report.
      }
      if (preferPeers_) applyWebSeedPolicy(torrent, std::chrono::steady_clock::now());
      std::this_thread::sleep_for(kPollInterval);
    }
    // Torrents no longer listed (finished, removed, seeding) are past the
    // policy.
    const auto unlisted = [&](const auto& entry) {
      return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
    };
    std::erase_if(webSeeds_, unlisted);
    std::erase_if(corruption_, unlisted);

    try {
      session_->pop_alerts(&alerts);
    } catch (const std::exception&) {
      alerts.clear();
    }
    // After the alerts were read: a tracker answer among them finds the
    // torrent's held web seeds.
    std::map<lt::torrent_handle, std::set<std::string>> arrived;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived.swap(heldSeeds_);
    }
    takeOverHeldSeeds(std::move(arrived));
    for (lt::alert* alert : alerts) handleAlert(alert);

    std::this_thread::sleep_for(kPollInterval);
  }
  // What the session reported before the end is still logged: an error
  // that made the patch cycle give a torrent up may not have been read yet.
  try {
    session_->pop_alerts(&alerts);
  } catch (const std::exception&) {
    alerts.clear();
  }
  for (lt::alert* alert : alerts) handleAlert(alert);
}

void torrentThread::logRecheck(const lt::torrent_handle& torrent, const lt::torrent_status& status) {
  // Only a partial archive is told of: a complete one leaves the list as
  // soon as its check ends, before a poll may see it.
  if (status.state != lt::torrent_status::downloading) return;
  // Only while nothing has come in yet is every byte done one the check
  // found; a torrent first seen later says nothing rather than too much.
  if (!rechecked_.insert(torrent).second || status.total_done == 0 || status.total_payload_download > 0)
    return;
  sink_.appendLogA(narrowText(status.name) + " rechecked : " + std::to_string(status.total_done) + " of " +
                   std::to_string(status.total_wanted) + " bytes already there");
}

void torrentThread::handleAlert(lt::alert* alert) {
  if (auto* finished = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
    announceFinished(finished->handle, finished->torrent_name());
    return;
  }
  if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(alert)) {
    // The operator's listen_interfaces names something this machine cannot
    // listen on: downloads still work, but no other player can connect in.
    std::string operation = lt::operation_name(failed->op);
    operation = operation == "unknown" ? std::string() : operation + " : ";
    std::string where = failed->listen_interface();
    if (where.empty()) where = failed->address.to_string();
    std::string line = "torrent listen fail : " + narrowText(where) + " port " +
                       std::to_string(failed->port) + " (" + socketKind(failed->socket_type) +
                       ") : " + operation + narrowText(failed->error.message());
    if (listenFailures_.insert(line).second) sink_.appendLogA(line);
    return;
  }
  if (auto* reply = lt::alert_cast<lt::tracker_reply_alert>(alert)) {
    trackerAnswered(reply->handle, reply->num_peers);
    return;
  }
  // Alerts of a torrent removed meanwhile are still logged: an error that
  // made the patch cycle give the torrent up is often read only after that.
  auto* about = dynamic_cast<lt::torrent_alert*>(alert);
  if (about == nullptr) return;
  std::string name = narrowText(about->torrent_name());
  if (auto* failed = lt::alert_cast<lt::hash_failed_alert>(alert)) {
    Corruption& corruption = corruption_[failed->handle];
    if (corruption.failedPieces++ == 0)
      sink_.appendLogA(name + " piece " + std::to_string(static_cast<int>(failed->piece_index)) +
                       " failed its hash check");
  } else if (auto* banned = lt::alert_cast<lt::peer_ban_alert>(alert)) {
    corruptPiece(banned->handle, name, banned->endpoint);
  } else if (auto* file = lt::alert_cast<lt::file_error_alert>(alert)) {
    // The operation, where the library knows which one failed.
    std::string operation = lt::operation_name(file->op);
    operation = operation == "unknown" ? std::string() : operation + " : ";
    std::string cause = "file error : " + narrowText(file->filename()) + " : " + operation +
                        narrowText(file->error.message());
    reportError(file->handle, cause, name + " " + cause);
  } else if (auto* seed = lt::alert_cast<lt::url_seed_alert>(alert)) {
    // A server's answer (an HTTP status) comes as a message, a failure to
    // reach it as an error code.
    std::string message = seed->error ? seed->error.message() : std::string(seed->error_message());
    std::string cause = "web seed error : " + narrowText(seed->server_url()) + " : " + narrowText(message);
    reportError(seed->handle, cause, name + " " + cause);
  } else if (auto* tracker = lt::alert_cast<lt::tracker_error_alert>(alert)) {
    trackerAnswered(tracker->handle, -1);
    std::string message = narrowText(tracker->error.message());
    // The tracker's own words, where they add to the library's.
    std::string reason = narrowText(tracker->failure_reason());
    if (!reason.empty() && message.find(reason) == std::string::npos) message += " (" + reason + ")";
    std::string cause = "tracker error : " + narrowText(tracker->tracker_url()) + " : " + message;
    reportError(tracker->handle, cause, name + " " + cause);
  } else if (auto* peer = lt::alert_cast<lt::peer_error_alert>(alert)) {
    std::string message = narrowText(peer->error.message());
    std::string seedUrl = webSeedFor(peer->handle, peer->endpoint);
    if (!seedUrl.empty()) {
      std::string cause = "web seed error : " + narrowText(seedUrl) + " : " + message;
      reportError(peer->handle, cause, name + " " + cause);
    } else {
      // Many peers fail alike; the endpoint shows only where the cause was
      // first seen.
      reportError(peer->handle, "peer error : " + message,
                  name + " peer error : " + endpointText(peer->endpoint) + " : " + message);
    }
  }
}

std::set<std::string> torrentThread::webSeedsOf(const lt::torrent_handle& torrent) {
  std::set<std::string> seeds;
  try {
    seeds = torrent.url_seeds();
  } catch (const std::exception&) {
    // A torrent removed meanwhile: only what the thread remembers of it.
  }
  if (auto found = webSeeds_.find(torrent); found != webSeeds_.end())
    seeds.insert(found->second.aside.begin(), found->second.aside.end());
  return seeds;
}

std::string torrentThread::webSeedFor(const lt::torrent_handle& torrent, const lt::tcp::endpoint& endpoint) {
  if (auto found = corruption_.find(torrent); found != corruption_.end()) {
    auto dropped = found->second.droppedAt.find(endpointText(endpoint));
    if (dropped != found->second.droppedAt.end()) return dropped->second;
  }
  return webSeedAt(webSeedsOf(torrent), endpoint);
}

// The library tells which source sent a piece that failed its hash check
// when it holds that source to blame (the piece came from it alone, or it
// sent several bad pieces shared with others), by banning it. A peer it
// bans stays banned: it is logged. A web seed it would only disconnect
// (ban_web_seeds is off, so that a server caught once in the middle of an
// update is not lost for good) and connect again, to fetch wrong bytes for
// ever: after kCorruptPieceLimit such pieces the launcher drops it itself.
void torrentThread::corruptPiece(const lt::torrent_handle& torrent, const std::string& name,
                                 const lt::tcp::endpoint& from) {
  Corruption& corruption = corruption_[torrent];
  const std::string endpoint = endpointText(from);
  // The library reports every piece of a batch; a web seed dropped at an
  // earlier one is done with.
  if (corruption.droppedAt.count(endpoint) != 0) return;
  const std::string url = webSeedFor(torrent, from);
  if (url.empty()) {
    reportError(torrent, "peer dropped : " + endpoint,
                name + " peer dropped : " + endpoint + " : a piece from it failed its hash check");
    return;
  }
  int& count = corruption.bySeed[url];
  if (++count < kCorruptPieceLimit) return;
  corruption.droppedAt[endpoint] = url;
  try {
    torrent.remove_url_seed(url);
  } catch (const std::exception&) {
    // A torrent removed meanwhile has no web seed left to use.
  }
  // Set aside by the policy meanwhile: it must not come back from there.
  if (auto found = webSeeds_.find(torrent); found != webSeeds_.end()) found->second.aside.erase(url);
  const std::string cause = "web seed dropped : " + narrowText(url);
  reportError(torrent, cause,
              name + " " + cause + " : " + std::to_string(count) + " pieces from it failed their hash check");
}

void torrentThread::reportError(const lt::torrent_handle& torrent, const std::string& cause,
                                const std::string& line) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Errors& errors = errors_[torrent];
    first = errors.causes.insert(cause).second;
    errors.last = line;
    ++errors.count;
  }
  if (first) sink_.appendLogA(line);
}

void torrentThread::announceFinished(const lt::torrent_handle& torrent, const std::string& name) {
  // The library's names are UTF-8; narrow log lines are in the narrow encoding.
  std::string line = narrowText(name) + " download complete";
  sink_.setDownloadRate(0);
  sink_.setCurrentProgress(1, 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(torrents_, torrent);
  }
  sink_.appendLogA(line);
}

void torrentThread::logOnce(const lt::torrent_handle& torrent, const std::string& line) {
  if (webSeeds_[torrent].logged.insert(line).second) sink_.appendLogA(line);
}

// The library feeds a torrent from its web seeds and its peers at once, as
// fast as each goes: with many launchers updating together, the operator's
// server would send the archive to nearly every one of them. Here the web
// seeds step aside while a connected peer has pieces this torrent lacks
// (the library's "interesting"), and come back when none has, or when the
// peers together send less than the floor for kSlowPeerLooks looks in a row
// (then they stay for kSlowPeerHold). A launcher without peers never loses
// its web seeds, so it downloads as fast as without the policy. A torrent
// whose web seeds were held back at its start (addTorrent) gets them when
// its tracker's answer leaves nothing to wait for (trackerAnswered), when
// the tracker does not answer within kTrackerAnswerBound, or when the peers
// it named show nothing it lacks within peerWait_; until then the once-a-
// second spacing does not apply, so none of those moments is missed.
void torrentThread::applyWebSeedPolicy(const lt::torrent_handle& torrent,
                                       std::chrono::steady_clock::time_point now) {
  WebSeeds& seeds = webSeeds_[torrent];
  // While its start waits, a torrent is looked at on every pass, so the web
  // seeds come the moment the wait is over.
  if (seeds.start == Start::kAwaitTracker) {
    if (now >= seeds.waitUntil)
      restoreWebSeeds(torrent,
                      "no tracker answer within " + std::to_string(kTrackerAnswerBound.count()) + " s");
    return;
  }
  if (seeds.start == Start::kDone && now - seeds.lastLook < kWebSeedPolicyInterval) return;
  seeds.lastLook = now;
  try {
    lt::torrent_status status = torrent.status(lt::torrent_handle::query_name);
    if (status.is_seeding || status.is_finished) return;
    std::vector<lt::peer_info> peers;
    torrent.get_peer_info(peers);
    bool peersHaveMore = false;
    int64_t peerRate = 0;
    for (const lt::peer_info& peer : peers) {
      // Web seeds are connections of their own kind.
      if (peer.connection_type != lt::peer_info::standard_bittorrent) continue;
      peerRate += peer.payload_down_speed;
      if (peer.flags & lt::peer_info::interesting) peersHaveMore = true;
    }
    const std::string name = narrowText(status.name);
    if (seeds.start == Start::kAwaitPeer) {
      if (peersHaveMore) {
        seeds.start = Start::kDone;
        seeds.slowLooks = 0;
        logOnce(torrent, name + " web seeds set aside : the peers have pieces it lacks");
      } else if (now >= seeds.waitUntil) {
        restoreWebSeeds(torrent,
                        "no peer had pieces it lacks within " + std::to_string(peerWait_.count()) + " s");
      } else if (status.num_peers == 0 && status.connect_candidates == 0 &&
                 now - seeds.answeredAt >= kNoCandidateGrace) {
        restoreWebSeeds(torrent, "no peer to connect to");
      }
      return;
    }
    if (seeds.aside.empty()) {
      if (!peersHaveMore || now < seeds.heldUntil) return;
      seeds.aside = torrent.url_seeds();
      for (const std::string& url : seeds.aside) torrent.remove_url_seed(url);
      seeds.slowLooks = 0;
      if (!seeds.aside.empty())
        logOnce(torrent, name + " web seeds set aside : the peers have pieces it lacks");
      return;
    }
    seeds.slowLooks = peerRate < peerRateFloor_ ? seeds.slowLooks + 1 : 0;
    const bool slow = peerRateFloor_ > 0 && seeds.slowLooks >= kSlowPeerLooks;
    if (peersHaveMore && !slow) return;
    for (const std::string& url : seeds.aside) torrent.add_url_seed(url);
    seeds.aside.clear();
    if (peersHaveMore) {
      seeds.heldUntil = now + kSlowPeerHold;
      logOnce(torrent, name + " web seeds back : the peers send less than " +
                           std::to_string(peerRateFloor_ / 1024) + " KiB/s");
    } else {
      logOnce(torrent, name + " web seeds back : no peer has pieces it lacks");
    }
  } catch (const std::exception&) {
    // A torrent removed meanwhile: pruned on the next pass.
  }
}

void torrentThread::takeOverHeldSeeds(std::map<lt::torrent_handle, std::set<std::string>> held) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [torrent, urls] : held) {
    WebSeeds& seeds = webSeeds_[torrent];
    seeds.aside = std::move(urls);
    seeds.start = Start::kAwaitTracker;
    seeds.waitUntil = now + kTrackerAnswerBound;
  }
}

// The first answer decides: a tracker that knows no other peer (or failed)
// leaves nobody to wait for, so the web seeds come at once, and a lone
// launcher, or the first of a swarm, downloads as fast as without the
// policy. One that named peers gives them peerWait_ to show pieces this
// torrent lacks.
void torrentThread::trackerAnswered(const lt::torrent_handle& torrent, int peers) {
  auto found = webSeeds_.find(torrent);
  if (found == webSeeds_.end() || found->second.start != Start::kAwaitTracker) return;
  if (peers < 0) {
    restoreWebSeeds(torrent, "the tracker failed");
  } else if (peers == 0) {
    restoreWebSeeds(torrent, "the tracker knows no other peer");
  } else if (peerWait_.count() == 0) {
    restoreWebSeeds(torrent, "the tracker named peers, and none is waited for");
  } else {
    const auto now = std::chrono::steady_clock::now();
    found->second.start = Start::kAwaitPeer;
    found->second.answeredAt = now;
    found->second.waitUntil = now + peerWait_;
  }
}

void torrentThread::restoreWebSeeds(const lt::torrent_handle& torrent, const std::string& why) {
  WebSeeds& seeds = webSeeds_[torrent];
  seeds.start = Start::kDone;
  seeds.slowLooks = 0;
  seeds.lastLook = std::chrono::steady_clock::now();
  try {
    for (const std::string& url : seeds.aside) torrent.add_url_seed(url);
  } catch (const std::exception&) {
    // A torrent removed meanwhile: pruned on the next pass.
  }
  seeds.aside.clear();
  logOnce(torrent, torrentName(torrent) + " web seeds in use : " + why);
}

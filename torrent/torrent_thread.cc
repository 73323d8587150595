#include "torrent/torrent_thread.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "platform/crash_stack.h"
#include "platform/text_encoding.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval{50};

// Every alert category except connect (bit 5), performance warnings
// (bit 9), DHT (bit 10) and statistics (bit 11).
constexpr int kAlertMask = static_cast<int>(0xFFFFF1DFu);

// Listening: ports 6881 to 6890 on the IPv4 any-address, then any port the
// system hands out when all ten are taken.
constexpr const char* kListenInterfaces = "0.0.0.0:6881";
constexpr int kListenRetries = 6890 - 6881;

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
  pack.set_str(lt::settings_pack::listen_interfaces, kListenInterfaces);
  pack.set_int(lt::settings_pack::max_retry_port_bind, kListenRetries);
  pack.set_bool(lt::settings_pack::listen_system_port_fallback, true);
}

// Tuning measured with bench/torrent (1 GiB from a loopback web seed).
void setTuning(lt::settings_pack& pack) {
  // A new torrent connects its web seeds on the session's tick: at the
  // library's 500 ms the first payload arrived 0.5 s after the add, at
  // 100 ms after 0.1 s. The cost is four more timer wake-ups a second.
  pack.set_int(lt::settings_pack::tick_interval, 100);
}

lt::session_params startParams(const OperatorSettings& settings) {
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::alert_mask, kAlertMask);
  pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("LT", 1, 2, 0, 0));
  setNetworkSwitches(pack, settings);
  setTuning(pack);
  // session_params adds the library's default plugins.
  return lt::session_params(std::move(pack));
}

lt::settings_pack presetPack(const OperatorSettings& settings) {
  lt::settings_pack pack = lt::high_performance_seed();
  pack.set_bool(lt::settings_pack::ban_web_seeds, false);
  pack.set_bool(lt::settings_pack::use_dht_as_fallback, false);
  setNetworkSwitches(pack, settings);
  setTuning(pack);
  return pack;
}

// libtorrent takes UTF-8 paths; the launcher hands over narrow ones. No
// length limit: the platform's own limit applies when the file is opened.
std::string libraryPath(const std::string& narrowPath) {
  return platform::toUtf8(platform::widen(narrowPath));
}

}  // namespace

torrentThread::torrentThread(TorrentSink& sink, const OperatorSettings& settings)
    : sink_(sink), session_(startParams(settings)) {
  running_ = true;
  // A thread that cannot be created throws std::system_error out of here:
  // the start-up cannot go on without the torrent side.
  thread_ = std::thread(&torrentThread::transferLoop, this);
  try {
    session_.apply_settings(presetPack(settings));
  } catch (const std::exception&) {
    // The session keeps its start settings, which already hold the
    // operator's network switches.
  }
}

torrentThread::~torrentThread() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    torrents_.clear();
  }
  // session_ is destroyed next (member order): its destructor stops the
  // library's threads and waits for them.
}

lt::session& torrentThread::session() { return session_; }

lt::torrent_handle torrentThread::addTorrent(const std::string& torrentFile, const std::string& savePath) {
  lt::torrent_handle added;
  try {
    lt::add_torrent_params params;
    params.save_path = libraryPath(savePath);

    lt::error_code error;
    auto info = std::make_shared<lt::torrent_info>(libraryPath(torrentFile), error);
    if (error) {
      sink_.appendLogA(error.message());
      return added;
    }
    params.ti = std::move(info);

    added = session_.add_torrent(std::move(params), error);
    if (error) {
      sink_.appendLogA(error.message());
      return added;
    }

    // The caller gets the handle even when the piece check fails; it judges
    // the torrent by its status. Such a torrent is never reported.
    if (added.status().pieces.empty()) {
      sink_.appendLogA("Pieces is empty.");
      return added;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    torrents_.push_back(added);
  } catch (const std::exception& failure) {
    sink_.appendLogA(failure.what());
  }
  return added;
}

void torrentThread::transferLoop() {
  installCrashStack();
  std::vector<lt::alert*> alerts;
  while (running_) {
    // Only this thread removes entries, so an index stays valid between
    // two lookups; the lock is held for the lookup alone, so addTorrent
    // never waits for a status query or a UI call.
    for (std::size_t index = 0;; ++index) {
      lt::torrent_handle torrent;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= torrents_.size()) break;
        torrent = torrents_[index];
      }
      try {
        lt::torrent_status status = torrent.status();
        sink_.setDownloadRate(status.download_rate);
        sink_.setCurrentProgress(status.total_done, status.total_wanted);
      } catch (const std::exception&) {
        // A handle whose torrent is gone has nothing to report.
      }
      std::this_thread::sleep_for(kPollInterval);
    }

    try {
      session_.pop_alerts(&alerts);
    } catch (const std::exception&) {
      alerts.clear();
    }
    for (lt::alert* alert : alerts) {
      if (auto* finished = lt::alert_cast<lt::torrent_finished_alert>(alert)) {
        announceFinished(finished->handle, finished->torrent_name());
      }
    }

    std::this_thread::sleep_for(kPollInterval);
  }
}

void torrentThread::announceFinished(const lt::torrent_handle& torrent, const std::string& name) {
  // The library's names are UTF-8; narrow log lines are in the narrow encoding.
  std::string line = platform::narrow(platform::fromUtf8(name)) + " download complete";
  sink_.setDownloadRate(0);
  sink_.setCurrentProgress(1, 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(torrents_, torrent);
  }
  sink_.appendLogA(line);
}

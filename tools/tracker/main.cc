// tracker: a small HTTP BitTorrent tracker for the swarm simulation
// (scripts/swarm) and for trying peer-to-peer updates on a local network:
// BEP 3 announces answered with compact peer lists, no scrape. Runs until
// SIGINT or SIGTERM; all state is in memory.
//
//   tracker --bind ADDRESS [--port N] [--port-file FILE] [--interval SECONDS]
//
// The port is printed on stdout and written to FILE when given.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tools/tracker/tracker_server.h"

namespace {

std::atomic<bool> stopRequested{false};

void requestStop(int) { stopRequested = true; }

int usage(const std::string& error) {
  if (!error.empty()) std::cerr << "tracker: " << error << "\n";
  std::cerr << "usage: tracker --bind ADDRESS [--port N] [--port-file FILE] [--interval SECONDS]\n"
               "Answers BitTorrent announces at http://ADDRESS:N/announce until interrupted.\n"
               "N 0 (the default) lets the system pick; SECONDS (default 1800, 5 to 86400) is the\n"
               "announce interval, and a peer is forgotten after twice that.\n";
  return error.empty() ? 0 : 2;
}

bool wholeNumber(const std::string& text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  std::string portFile;
  long port = 0;
  long interval = 1800;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage("");
    if (i + 1 >= argc) return usage("unknown or incomplete argument: " + arg);
    std::string value = argv[++i];
    if (arg == "--bind") {
      address = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--port") {
      if (!wholeNumber(value, 0, 65535, port)) return usage("--port needs a number from 0 to 65535");
    } else if (arg == "--interval") {
      if (!wholeNumber(value, 5, 86400, interval)) return usage("--interval needs seconds from 5 to 86400");
    } else {
      return usage("unknown argument: " + arg);
    }
  }
  if (address.empty()) return usage("--bind is required");

  // Room for every connection the loop allows, beside its own descriptors
  // (the default soft limit is often exactly 1024).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 4096) {
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    tracker::Limits limits;
    limits.interval = std::chrono::seconds(interval);
    tracker::TrackerServer server(address, static_cast<int>(port), limits);
    if (!portFile.empty()) {
      std::error_code error;
      std::ofstream(portFile + ".tmp") << server.port() << "\n";
      std::filesystem::rename(portFile + ".tmp", portFile, error);
    }
    std::cout << server.port() << std::endl;
    std::cerr << "tracker: " << server.announceUrl() << " (interval " << interval << " s)\n";
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cerr << "tracker: stopping with " << server.table().torrentCount() << " torrents\n";
  } catch (const std::exception& e) {
    std::cerr << "tracker: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

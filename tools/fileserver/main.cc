// fileserver: a small static HTTP file server for the demo, the swarm
// simulation and for trying an installation by hand: serves one folder tree
// (on 127.0.0.1 and a port the system picks, unless told otherwise) with
// Range requests and pipelined keep-alive requests, as web seeds need.
// Read-only; runs until SIGINT or SIGTERM.
//
//   fileserver --root DIR [--port-file FILE] [--bind ADDRESS] [--port N]
//              [--rate-mib-s R] [--threads N] [--client-bytes FILE]
//
// The port is printed on stdout and written to FILE when given. With
// --client-bytes, the body bytes sent to each client address are written
// to FILE ("ADDRESS BYTES" lines) on SIGUSR1 and at exit.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tools/fileserver/web_seed_server.h"

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> countsRequested{false};

void requestStop(int) { stopRequested = true; }
void requestCounts(int) { countsRequested = true; }

int usage(const std::string& error) {
  if (!error.empty()) std::cerr << "fileserver: " << error << "\n";
  std::cerr << "usage: fileserver --root DIR [--port-file FILE] [--bind ADDRESS] [--port N]\n"
               "                  [--rate-mib-s R] [--threads N] [--client-bytes FILE]\n"
               "Serves DIR (Range requests, pipelining) until interrupted, on 127.0.0.1 unless --bind\n"
               "names another IPv4 address. R caps the upload across all connections (MiB/s, fractions\n"
               "allowed); N is how many connections are served at once. FILE of --client-bytes gets the\n"
               "bytes sent to each client address on SIGUSR1 and at exit.\n";
  return error.empty() ? 0 : 2;
}

bool writeCounts(const WebSeedServer& server, const std::string& file) {
  std::string temporary = file + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [client, bytes] : server.bytesByClient()) out << client << " " << bytes << "\n";
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string portFile;
  std::string countsFile;
  WebSeedOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage("");
    if (i + 1 >= argc) return usage("unknown or incomplete argument: " + arg);
    std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--root") {
      root = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--client-bytes") {
      countsFile = value;
    } else if (arg == "--bind") {
      options.address = value;
    } else if (arg == "--port") {
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535)
        return usage("--port needs a number from 0 to 65535");
      options.port = static_cast<int>(port);
    } else if (arg == "--threads") {
      long threads = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || threads < 1 || threads > 1024)
        return usage("--threads needs a number from 1 to 1024");
      options.threads = static_cast<int>(threads);
    } else if (arg == "--rate-mib-s") {
      double rate = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(rate > 0) || rate > 1e6)
        return usage("--rate-mib-s needs a positive number of MiB per second");
      options.totalBytesPerSecond = static_cast<int64_t>(rate * 1024 * 1024);
    } else {
      return usage("unknown argument: " + arg);
    }
  }
  if (root.empty()) return usage("--root is required");
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return usage("not a folder: " + root);

  struct sigaction action {};
  action.sa_handler = requestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction counts {};
  counts.sa_handler = requestCounts;
  sigaction(SIGUSR1, &counts, nullptr);
  try {
    WebSeedServer server(root, options);
    if (!portFile.empty()) {
      std::ofstream(portFile + ".tmp") << server.port() << "\n";
      std::filesystem::rename(portFile + ".tmp", portFile, error);
    }
    std::cout << server.port() << std::endl;
    while (!stopRequested) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (countsRequested.exchange(false) && !countsFile.empty() && !writeCounts(server, countsFile))
        std::cerr << "fileserver: cannot write " << countsFile << "\n";
    }
    if (!countsFile.empty() && !writeCounts(server, countsFile)) {
      std::cerr << "fileserver: cannot write " << countsFile << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "fileserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

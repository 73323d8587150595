// fileserver: a small static HTTP file server for the demo and for trying
// an installation by hand: serves one folder tree on 127.0.0.1 (a port the
// system picks) with Range requests and pipelined keep-alive requests, as
// web seeds need. Read-only; runs until SIGINT or SIGTERM.
//
//   fileserver --root DIR [--port-file FILE]
//
// The port is printed on stdout and written to FILE when given.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tools/fileserver/web_seed_server.h"

namespace {

std::atomic<bool> stopRequested{false};

void requestStop(int) { stopRequested = true; }

int usage(const std::string& error) {
  if (!error.empty()) std::cerr << "fileserver: " << error << "\n";
  std::cerr << "usage: fileserver --root DIR [--port-file FILE]\n"
               "Serves DIR on 127.0.0.1 (Range requests, pipelining) until interrupted.\n";
  return error.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage("");
    if ((arg == "--root" || arg == "--port-file") && i + 1 < argc) {
      (arg == "--root" ? root : portFile) = argv[++i];
    } else {
      return usage("unknown or incomplete argument: " + arg);
    }
  }
  if (root.empty()) return usage("--root is required");
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return usage("not a folder: " + root);

  struct sigaction action {};
  action.sa_handler = requestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    WebSeedServer server(root);
    if (!portFile.empty()) {
      std::ofstream(portFile + ".tmp") << server.port() << "\n";
      std::filesystem::rename(portFile + ".tmp", portFile, error);
    }
    std::cout << server.port() << std::endl;
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception& e) {
    std::cerr << "fileserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

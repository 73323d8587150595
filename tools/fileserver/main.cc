// fileserver: a small static HTTP file server for the demo and for manual
// tests of an installation: serves one folder on 127.0.0.1 with Range
// requests (web seeds need them). Only loopback; read-only.
//
//   fileserver --root DIR [--port N] [--port-file FILE]
//
// With port 0 (the default) the system picks a free port; it is printed on
// stdout and written to FILE when given. Runs until SIGINT or SIGTERM.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

httplib::Server* activeServer = nullptr;

void stopServer(int) {
  // httplib's stop() only flips a flag and shuts the listening socket.
  if (activeServer != nullptr) activeServer->stop();
}

int usage(const char* error) {
  if (error != nullptr) std::cerr << "fileserver: " << error << "\n";
  std::cerr << "usage: fileserver --root DIR [--port N] [--port-file FILE]\n"
               "Serves DIR on 127.0.0.1 (with Range requests) until interrupted.\n";
  return error != nullptr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string portFile;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") return usage(nullptr);
    const char* v = nullptr;
    if (arg == "--root" && (v = value())) {
      root = v;
    } else if (arg == "--port" && (v = value())) {
      char* end = nullptr;
      long parsed = std::strtol(v, &end, 10);
      if (*end != '\0' || parsed < 0 || parsed > 65535) return usage("--port needs a number from 0 to 65535");
      port = static_cast<int>(parsed);
    } else if (arg == "--port-file" && (v = value())) {
      portFile = v;
    } else {
      return usage(("unknown or incomplete argument: " + arg).c_str());
    }
  }
  if (root.empty()) return usage("--root is required");
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return usage(("not a folder: " + root).c_str());

  httplib::Server server;
  if (!server.set_mount_point("/", root)) return usage(("cannot serve " + root).c_str());
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "fileserver: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::cerr << "fileserver: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  if (!portFile.empty()) {
    std::ofstream out(portFile + ".tmp");
    out << bound << "\n";
    out.close();
    std::filesystem::rename(portFile + ".tmp", portFile, error);
  }
  std::cout << bound << std::endl;

  activeServer = &server;
  struct sigaction action{};
  action.sa_handler = stopServer;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  server.listen_after_bind();
  activeServer = nullptr;
  return 0;
}

// PatchServer: an update server for end-to-end tests. A temporary server
// folder, filled by the operator tool's own release pipeline (archives,
// torrents with web seeds, sealed digests, index, file list), served on
// 127.0.0.1 by a web seed server that answers pipelined Range requests.
// The key pair is made per server; privateKeyHex() is what an
// installation's seal.private_key holds.
#ifndef LAUNCHER_TESTS_PATCH_CYCLE_PATCH_SERVER_H
#define LAUNCHER_TESTS_PATCH_CYCLE_PATCH_SERVER_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tools/fileserver/web_seed_server.h"

class PatchServer {
 public:
  // bytesPerSecond throttles each response (0: unlimited).
  explicit PatchServer(int64_t bytesPerSecond = 0);
  ~PatchServer();
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // Publishes version with these files (relative path -> contents).
  void publish(int version, const std::map<std::string, std::string>& files, const std::string& type = "zip");

  const std::filesystem::path& root() const { return root_; }
  std::string base() const { return http_->base(); }
  const std::string& privateKeyHex() const { return privateKeyHex_; }
  std::string publicKeyDer() const;
  int requests() const { return http_->requests(); }
  int64_t bytesSent() const { return http_->bytesSent(); }
  int rangeRequests() const { return http_->rangeRequests(); }
  // While set, Range headers are ignored: every file comes whole with 200.
  void setIgnoreRange(bool ignore) { http_->setIgnoreRange(ignore); }

  // The installation's launcher/update.cfg naming this server twice.
  std::string updateConfig() const;
  // The loopback operator.cfg with this server's private key.
  std::string operatorConfig() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path keys_;
  std::string privateKeyHex_;
  std::unique_ptr<WebSeedServer> http_;
};

#endif  // LAUNCHER_TESTS_PATCH_CYCLE_PATCH_SERVER_H

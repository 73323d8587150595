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
#include <vector>

#include "delta_writer.h"
#include "engine/release_manifest.h"
#include "signing_key.h"
#include "tools/fileserver/web_seed_server.h"

class PatchServer {
 public:
  // bytesPerSecond throttles each response (0: unlimited).
  explicit PatchServer(int64_t bytesPerSecond = 0);
  ~PatchServer();
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // Publishes version with these files (relative path -> contents); with
  // program, that file of them is also published for the self-update. Once
  // signing is on, every release is signed.
  void publish(int version, const std::map<std::string, std::string>& files, const std::string& type = "zip",
               const std::string& program = "");

  // Publishes version as a delta archive (patchpub release --delta): what
  // changed since the full installation pds/Real/ as it stands, unchanged
  // files left out, changed ones as patches; made, when given, receives what
  // became of each file.
  void publishDelta(int version, const std::map<std::string, std::string>& files,
                    const std::string& type = "zip", std::vector<publish::DeltaFile>* made = nullptr);

  // Signs releases from now on with a new Ed25519 key (and the tree as it
  // is, when something is published already).
  void enableSigning();
  const publish::SigningKey& signingKey() const { return signingKey_; }
  // "ed25519:<hex>", the value an installation's sign.public_keys holds.
  std::string signingPublicKeyText() const;
  // The tree's manifest as it stands.
  ReleaseManifest manifest() const;
  // Writes manifest, signed by key, in place of the tree's.
  void writeManifest(const ReleaseManifest& manifest, const publish::SigningKey& key);
  // What patchpub resign does: serial + 1, a new expiry, nothing else.
  void resign(int expiresDays = 7);
  // The operator's key rotation: a new signing key re-signs the tree
  // (resign with the old key as the previous one) and signs from now on.
  void rotateSigningKey();

  const std::filesystem::path& root() const { return root_; }
  std::string base() const { return http_->base(); }
  const std::string& privateKeyHex() const { return privateKeyHex_; }
  std::string publicKeyDer() const;
  // The sealing key's file (patchpub's public.key).
  std::filesystem::path publicKeyPath() const { return keys_ / "public.key"; }
  int requests() const { return http_->requests(); }
  int64_t bytesSent() const { return http_->bytesSent(); }
  int rangeRequests() const { return http_->rangeRequests(); }
  // While set, Range headers are ignored: every file comes whole with 200.
  void setIgnoreRange(bool ignore) { http_->setIgnoreRange(ignore); }

  // The installation's launcher/update.cfg naming this server twice.
  std::string updateConfig() const;
  // The loopback operator.cfg with this server's private key, and, while
  // signing is on, its public key as sign.public_keys; extra lines are
  // appended. listen is its torrent.listen_interfaces.
  std::string operatorConfig(const std::string& extra = "", const std::string& listen = "127.0.0.1:0") const;

 private:
  void release(int version, const std::map<std::string, std::string>& files, const std::string& type,
               const std::string& program, bool delta, std::vector<publish::DeltaFile>* made);

  std::filesystem::path root_;
  std::filesystem::path keys_;
  std::string privateKeyHex_;
  bool signing_ = false;
  publish::SigningKey signingKey_;
  std::unique_ptr<WebSeedServer> http_;
};

#endif  // LAUNCHER_TESTS_PATCH_CYCLE_PATCH_SERVER_H

#include "patch_server.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "keys.h"
#include "options/operator_settings.h"
#include "release.h"
#include "support/temp_install.h"

namespace fs = std::filesystem;

PatchServer::PatchServer(int64_t bytesPerSecond) {
  std::string pattern = (fs::temp_directory_path() / "patch-server-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = fs::path(pattern) / "www";
  keys_ = fs::path(pattern) / "keys";
  fs::create_directories(root_);
  publish::KeyPairText keys;
  std::string error;
  if (!publish::generateKeyPair(2048, keys, &error) || !publish::writeKeyPair(keys_, keys, &error))
    throw std::runtime_error(error);
  privateKeyHex_ = keys.privateKeyHex;
  http_ = std::make_unique<WebSeedServer>(root_, bytesPerSecond);
}

PatchServer::~PatchServer() {
  http_.reset();
  std::error_code ignored;
  fs::remove_all(root_.parent_path(), ignored);
}

void PatchServer::publish(int version, const std::map<std::string, std::string>& files,
                          const std::string& type) {
  fs::path folder = root_.parent_path() / ("v" + std::to_string(version));
  fs::remove_all(folder);
  for (const auto& [name, contents] : files) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << contents;
  }
  publish::ReleaseRequest request;
  request.version = version;
  request.folder = folder;
  request.serverRoot = root_;
  request.publicKey = keys_ / "public.key";
  request.baseUrl = base();
  request.archiveType = type;
  request.mask = OperatorSettings::kDefaultFileListMask;
  std::string error;
  if (!publish::publishRelease(request, &error)) throw std::runtime_error("publish: " + error);
}

std::string PatchServer::publicKeyDer() const {
  std::string der;
  std::string error;
  if (!publish::loadPublicKeyFile(keys_ / "public.key", der, &error)) throw std::runtime_error(error);
  return der;
}

std::string PatchServer::updateConfig() const {
  return "<info code=\"KR\"><first value=\"" + base() + "\"/><second value=\"" + base() + "\"/></info>";
}

std::string PatchServer::operatorConfig() const {
  return TempInstall::loopbackOperatorConfig("[seal]\nprivate_key = " + privateKeyHex_ + "\n");
}

/*
 * Each server owns one temporary directory holding www (the served tree), keys, and a v<version>
 * input folder per release, so deleting the parent of root_ removes them together. Both public
 * publish methods go through release(), which writes the given files to disk and hands them to the
 * release pipeline with root_ as its target, the same folder the web server was given. signing_
 * and signingKey_ decide how releases are signed; resign() and rotateSigningKey() work with the
 * key enableSigning() made, so call that first. Pipeline failures surface as std::runtime_error
 * with the pipeline's own text.
 */
#include "patch_server.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "keys.h"
#include "options/operator_settings.h"
#include "release.h"
#include "release_manifest_writer.h"
#include "support/temp_install.h"

namespace fs = std::filesystem;

PatchServer::PatchServer(int64_t bytesPerSecond) {
  // mkdtemp replaces the X's in place, so pattern must be a writable string; afterwards it holds
  // the real directory name.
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
  // base() dereferences http_, so publishing and both config texts depend on this being set.
  http_ = std::make_unique<WebSeedServer>(root_, bytesPerSecond);
}

PatchServer::~PatchServer() {
  // Stop serving before the tree is deleted. The error_code overload then keeps a failed delete
  // from throwing out of the destructor.
  http_.reset();
  std::error_code ignored;
  fs::remove_all(root_.parent_path(), ignored);
}

void PatchServer::publish(int version, const std::map<std::string, std::string>& files,
                          const std::string& type, const std::string& program) {
  release(version, files, type, program, false, nullptr);
}

void PatchServer::publishDelta(int version, const std::map<std::string, std::string>& files,
                               const std::string& type, std::vector<publish::DeltaFile>* made) {
  release(version, files, type, "", true, made);
}

void PatchServer::release(int version, const std::map<std::string, std::string>& files,
                          const std::string& type, const std::string& program, bool delta,
                          std::vector<publish::DeltaFile>* made) {
  fs::path folder = root_.parent_path() / ("v" + std::to_string(version));
  // Publishing a version number again starts from an empty folder, so a file missing from the new
  // map does not linger from the old one.
  fs::remove_all(folder);
  for (const auto& [name, contents] : files) {
    fs::create_directories((folder / name).parent_path());
    // The temporary stream closes at the end of this statement, so the contents are on disk before
    // publishRelease reads the folder.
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
  request.program = program;
  if (signing_) request.signingKey = keys_ / publish::kSigningKeyName;
  request.delta = delta;
  std::string error;
  if (!publish::publishRelease(request, &error, {}, made)) throw std::runtime_error("publish: " + error);
}

void PatchServer::enableSigning() {
  std::string error;
  if (!publish::SigningKey::generate(signingKey_, &error)) throw std::runtime_error(error);
  // Removing an absent file is not an error, so the first call passes here as well as a repeated
  // one.
  fs::remove(keys_ / publish::kSigningKeyName);
  fs::remove(keys_ / publish::kSigningPublicKeyName);
  if (!publish::writeSigningKeyPair(keys_, signingKey_, &error)) throw std::runtime_error(error);
  signing_ = true;
  // The index file stands for "something is published". Without it there is no tree to sign yet,
  // and release() signs whatever comes later.
  if (fs::exists(root_ / "Update/Files/pure/urlinfo_new.ini") &&
      !publish::signServerTree(root_, signingKey_, publish::SignOptions(), &error))
    throw std::runtime_error("sign: " + error);
}

std::string PatchServer::signingPublicKeyText() const { return formatPublicKey(signingKey_.publicKey()); }

ReleaseManifest PatchServer::manifest() const {
  std::ifstream in(root_ / kManifestPath, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  std::optional<ReleaseManifest> parsed = parseManifest(text, &why);
  if (!parsed) throw std::runtime_error("manifest: " + why);
  return *parsed;
}

void PatchServer::writeManifest(const ReleaseManifest& manifest, const publish::SigningKey& key) {
  std::string error;
  if (!publish::writeSignedManifest(root_, manifest, key, &error)) throw std::runtime_error(error);
}

void PatchServer::resign(int expiresDays) {
  std::string error;
  if (!publish::resignServerTree(root_, signingKey_, expiresDays, std::nullopt, &error))
    throw std::runtime_error("resign: " + error);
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

void PatchServer::rotateSigningKey() {
  // The new key stays local until the tree is re-signed, so a throw before then leaves signingKey_
  // and the key files as they were.
  publish::SigningKey next;
  std::string error;
  if (!publish::SigningKey::generate(next, &error)) throw std::runtime_error(error);
  if (!publish::resignServerTree(root_, next, 7, signingKey_.publicKey(), &error))
    throw std::runtime_error("rotate: " + error);
  signingKey_ = next;
  fs::remove(keys_ / publish::kSigningKeyName);
  fs::remove(keys_ / publish::kSigningPublicKeyName);
  if (!publish::writeSigningKeyPair(keys_, signingKey_, &error)) throw std::runtime_error(error);
}

std::string PatchServer::operatorConfig(const std::string& extra, const std::string& listen) const {
  // extra follows directly, so a line in it without its own section header lands under [sign]
  // while signing is on and under [seal] otherwise.
  std::string sign = signing_ ? "[sign]\npublic_keys = " + signingPublicKeyText() + "\n" : "";
  return TempInstall::loopbackOperatorConfig("[seal]\nprivate_key = " + privateKeyHex_ + "\n" + sign + extra,
                                             listen);
}

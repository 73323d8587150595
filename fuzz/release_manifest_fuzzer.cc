// Fuzz target: a signed release as a server delivers it. The bytes up to
// the first NUL are the manifest, the rest its signature file; the manifest
// text goes through parseManifest, parseInstallationList and
// parsePublicKeyList (the same line-based forms, and sign.public_keys), and
// the pair through verifyManifestSignature with one fixed trusted key.
//
// The fixed key is made from a constant seed, so the committed seeds carry
// signatures that verify.
#include <cryptopp/xed25519.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/release_manifest.h"
#include "engine/release_signature.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint8_t kSeed[32] = {'l', 'a', 'u', 'n', 'c', 'h', 'e', 'r', ' ', 'f', 'u',
                               'z', 'z', ' ', 'r', 'e', 'l', 'e', 'a', 's', 'e', ' ',
                               's', 'i', 'g', 'n', 'i', 'n', 'g', ' ', 'k', 'y'};

const CryptoPP::ed25519::Signer& signer() {
  static const CryptoPP::ed25519::Signer made(kSeed);
  return made;
}

const Ed25519PublicKey& fixedKey() {
  static const Ed25519PublicKey key = [] {
    Ed25519PublicKey bytes{};
    const auto& privateKey = dynamic_cast<const CryptoPP::ed25519PrivateKey&>(signer().GetPrivateKey());
    std::memcpy(bytes.data(), privateKey.GetPublicKeyBytePtr(), bytes.size());
    return bytes;
  }();
  return key;
}

// The signature file the operator's tool writes for these exact bytes.
std::string signatureFileFor(std::string_view manifest) {
  Ed25519Signature signature{};
  signer().SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(manifest.data()),
                       manifest.size(), signature.data());
  return formatSignatureFile(fixedKey(), signature);
}

// The paths of the text's file lines, in the text's order; for a text the
// parser accepted, so every such line has its three fields.
std::vector<std::string> filePathsInOrder(std::string_view text) {
  std::vector<std::string> paths;
  text.remove_prefix(text.find('\n') + 1);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with("file ")) continue;
    line.remove_prefix(5);
    line.remove_prefix(line.find(' ') + 1);
    paths.emplace_back(line.substr(line.find(' ') + 1));
  }
  return paths;
}

// The keys of files in the map's order: by path in byte order.
std::vector<std::string> pathsOf(const SignedFiles& files) {
  std::vector<std::string> paths;
  for (const auto& entry : files) paths.push_back(entry.first);
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view manifest = input.substr(0, split);
  const std::string_view signature =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  // The launcher cuts longer downloads off and never reads them.
  if (manifest.size() > kMaxManifestBytes || signature.size() > kMaxSignatureBytes) return 0;
  const std::vector<Ed25519PublicKey> trusted = {fixedKey()};

  // What the launcher reads, it writes back the same: a parsed manifest
  // formatted and parsed again is the same manifest. Its file lines were
  // already in the written order (sorted by path in byte order, none twice),
  // so the launcher accepts no text a verifier of the format would refuse
  // for its order.
  std::string why;
  if (std::optional<ReleaseManifest> parsed = parseManifest(manifest, &why)) {
    for (const auto& [path, file] : parsed->files) FUZZ_CHECK(isSignedPath(path));
    FUZZ_CHECK(filePathsInOrder(manifest) == pathsOf(parsed->files));
    std::optional<ReleaseManifest> again = parseManifest(formatManifest(*parsed), nullptr);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->serial == parsed->serial);
    FUZZ_CHECK(again->expires == parsed->expires);
    FUZZ_CHECK(again->files == parsed->files);
  } else {
    FUZZ_CHECK(!why.empty());
  }
  why.clear();
  if (std::optional<SignedFiles> list = parseInstallationList(manifest, &why)) {
    FUZZ_CHECK(filePathsInOrder(manifest) == pathsOf(*list));
    std::optional<SignedFiles> again = parseInstallationList(formatInstallationList(*list), nullptr);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *list);
  } else {
    FUZZ_CHECK(!why.empty());
  }

  std::vector<std::string> rejected;
  for (const Ed25519PublicKey& key : parsePublicKeyList(manifest, &rejected)) {
    FUZZ_CHECK(parsePublicKey(formatPublicKey(key)) == key);
  }

  Ed25519PublicKey named{};
  const SignatureCheck check = verifyManifestSignature(manifest, signature, trusted, &named);
  // Only the trusted key can make a signature valid.
  if (check == SignatureCheck::kValid) FUZZ_CHECK(named == fixedKey());

  // The operator's signature of these bytes verifies; with one digit of it
  // changed, it does not.
  std::string genuine = signatureFileFor(manifest);
  FUZZ_CHECK(verifyManifestSignature(manifest, genuine, trusted) == SignatureCheck::kValid);
  const size_t digit = std::string_view("ed25519:").size() + 64 + 1;
  genuine[digit] = genuine[digit] == '0' ? '1' : '0';
  FUZZ_CHECK(verifyManifestSignature(manifest, genuine, trusted) == SignatureCheck::kInvalid);
  return 0;
}

// The operator's Ed25519 signing key for release manifests (Crypto++'s
// ed25519): generating one, the key pair's two files, loading the private
// half and signing with it. The public half's text and the verification
// are the engine's (engine/release_signature.h); this file only ever
// produces what that one reads.
//
//   DIR/signing.key   "ed25519-private:" + 64 hex digits (the 32-byte seed),
//                     one line, mode 0600 from its creation on
//   DIR/signing.pub   formatPublicKey() of the key, one line
//
// Called by the patchpub commands and by tests that make signed fixtures;
// single-threaded tool code, but a SigningKey may be used from any thread.
// The seed never leaves this file in text form except into signing.key:
// no error message, log line or output carries it.
#ifndef LAUNCHER_TOOLS_PATCHPUB_SIGNING_KEY_H
#define LAUNCHER_TOOLS_PATCHPUB_SIGNING_KEY_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/release_signature.h"

namespace publish {

inline constexpr const char* kSigningKeyName = "signing.key";
inline constexpr const char* kSigningPublicKeyName = "signing.pub";

using Ed25519Seed = std::array<uint8_t, 32>;

class SigningKey {
 public:
  // No key yet: sign refuses until generate, fromSeed or a load fills it.
  SigningKey();
  ~SigningKey();  // wipes the seed
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;

  // A new key from the system's random source; false with *error when the
  // library fails.
  static bool generate(SigningKey& key, std::string* error);
  // The key of a given seed: known-answer tests, and fixtures that must not
  // change from one run to the next.
  static bool fromSeed(const Ed25519Seed& seed, SigningKey& key, std::string* error);

  const Ed25519PublicKey& publicKey() const { return publicKey_; }

  // The signature of message's exact bytes; deterministic for one key.
  bool sign(std::string_view message, Ed25519Signature& signature, std::string* error) const;

 private:
  friend bool writeSigningKeyPair(const std::filesystem::path& folder, const SigningKey& key,
                                  std::string* error);

  Ed25519Seed seed_{};
  Ed25519PublicKey publicKey_{};
  bool made_ = false;
};

// Writes folder/signing.key and folder/signing.pub (creating folder). Refuses
// to replace an existing signing.key: a lost private key cannot be made
// again, and installations trust only its public half.
bool writeSigningKeyPair(const std::filesystem::path& folder, const SigningKey& key, std::string* error);

// Reads a signing.key. Refuses, saying why, a file that cannot be read, one
// larger than a key file can be, one without the "ed25519-private:" prefix
// (a signing.pub given by mistake is named as such), and one whose rest is
// not 64 hexadecimal digits. Blanks and line ends around the text are
// allowed.
bool loadSigningKey(const std::filesystem::path& file, SigningKey& key, std::string* error);

// Reads a signing.pub (or any file holding one public key's text).
bool loadSigningPublicKey(const std::filesystem::path& file, Ed25519PublicKey& key, std::string* error);

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_SIGNING_KEY_H

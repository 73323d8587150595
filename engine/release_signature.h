// Ed25519 signatures over the release manifest (Crypto++'s ed25519): the
// text of a public key as signing.pub and sign.public_keys hold it, the
// detached signature file, and its verification against the keys an
// installation trusts. The signing half (the private key) is patchpub's
// (tools/patchpub/signing_key.h); the text forms are defined here once.
//
//   public key       "ed25519:" + 64 hex digits (32 bytes), one line
//   signature file   "ed25519:<signer's key hex> <128 hex digits>\n", the
//                    signature of the manifest's exact bytes
//
// The key named in the signature file only says which key signed; trust
// comes from the configured keys alone. Stateless; any thread; nothing
// throws.
#ifndef LAUNCHER_ENGINE_RELEASE_SIGNATURE_H
#define LAUNCHER_ENGINE_RELEASE_SIGNATURE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// Blanks around the text are ignored; hex digits of either case.
std::optional<Ed25519PublicKey> parsePublicKey(std::string_view text);
std::string formatPublicKey(const Ed25519PublicKey& key);

// sign.public_keys: keys separated by commas. Entries that are no key are
// appended to rejected (as written, trimmed) and left out; empty entries are
// skipped.
std::vector<Ed25519PublicKey> parsePublicKeyList(std::string_view text, std::vector<std::string>* rejected);

std::string formatSignatureFile(const Ed25519PublicKey& signer, const Ed25519Signature& signature);

enum class SignatureCheck {
  kValid,         // made by one of the trusted keys over exactly these bytes
  kMalformed,     // the signature file is not of the form above
  kUntrustedKey,  // it names a key that is not among the trusted ones
  kInvalid,       // it names a trusted key, but does not verify with it
};

// signer receives the key the file names when it could be read.
SignatureCheck verifyManifestSignature(std::string_view manifest, std::string_view signatureFile,
                                       const std::vector<Ed25519PublicKey>& trusted,
                                       Ed25519PublicKey* signer = nullptr);

#endif  // LAUNCHER_ENGINE_RELEASE_SIGNATURE_H

/*
 * Reads and writes the text forms of Ed25519 keys and signatures and checks a signature file
 * against a manifest's bytes. verifyManifestSignature first settles the form of the file, then
 * whether the key it names is among the trusted ones, and only then runs the cryptographic check
 * through Crypto++. Keys are compared as decoded bytes, so the case of a configured key's hex
 * digits makes no difference.
 */
#include "engine/release_signature.h"

#include <cryptopp/xed25519.h>

#include <algorithm>
#include <exception>

namespace {

constexpr std::string_view kKeyPrefix = "ed25519:";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

template <size_t N>
bool parseHex(std::string_view text, std::array<uint8_t, N>& bytes) {
  // The array's size sets the length: 64 digits for a key, 128 for a signature. On a bad digit the
  // array may be partly filled, so callers drop it when this returns false.
  if (text.size() != 2 * N) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < N; ++i) {
    int high = value(text[2 * i]);
    int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  std::string text;
  text.reserve(2 * N);
  for (uint8_t byte : bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0xF];
  }
  return text;
}

bool verifies(std::string_view message, const Ed25519Signature& signature, const Ed25519PublicKey& key) {
  try {
    // The Verifier is built inside the try block, so an exception from loading the key ends as a
    // failed check, like one from VerifyMessage.
    CryptoPP::ed25519::Verifier verifier(key.data());
    return verifier.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                                  signature.data(), signature.size());
  } catch (const std::exception&) {
    // A key the library cannot use verifies nothing.
    return false;
  }
}

}  // namespace

std::optional<Ed25519PublicKey> parsePublicKey(std::string_view text) {
  text = trim(text);
  // The prefix is case-sensitive, unlike the digits. substr shortens itself for a text smaller
  // than the prefix, which then fails the comparison.
  if (text.substr(0, kKeyPrefix.size()) != kKeyPrefix) return std::nullopt;
  Ed25519PublicKey key{};
  if (!parseHex(text.substr(kKeyPrefix.size()), key)) return std::nullopt;
  return key;
}

std::string formatPublicKey(const Ed25519PublicKey& key) { return std::string(kKeyPrefix) + hex(key); }

std::vector<Ed25519PublicKey> parsePublicKeyList(std::string_view text, std::vector<std::string>* rejected) {
  std::vector<Ed25519PublicKey> keys;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    // After the last comma text becomes empty and ends the loop; "a,,b" passes an empty entry in
    // between, which is skipped.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    if (std::optional<Ed25519PublicKey> key = parsePublicKey(entry)) {
      // A key listed twice, even once in upper and once in lower case, is kept once, at its first
      // position.
      if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    } else if (rejected != nullptr) {
      rejected->emplace_back(entry);
    }
  }
  return keys;
}

std::string formatSignatureFile(const Ed25519PublicKey& signer, const Ed25519Signature& signature) {
  return formatPublicKey(signer) + " " + hex(signature) + "\n";
}

SignatureCheck verifyManifestSignature(std::string_view manifest, std::string_view signatureFile,
                                       const std::vector<Ed25519PublicKey>& trusted,
                                       Ed25519PublicKey* signer) {
  // Exactly one line: the key, one blank, the signature, the line's end.
  if (signatureFile.empty() || signatureFile.back() != '\n') return SignatureCheck::kMalformed;
  std::string_view line = signatureFile.substr(0, signatureFile.size() - 1);
  // The key ends at the first blank. A second blank further on lands in the signature part and
  // fails parseHex.
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return SignatureCheck::kMalformed;
  std::optional<Ed25519PublicKey> named = parsePublicKey(line.substr(0, space));
  Ed25519Signature signature{};
  // parsePublicKey forgives surrounding whitespace and upper-case digits; comparing with the
  // formatted key takes that back, so the key here has exactly one spelling. The signature's
  // digits may be of either case.
  if (!named || line.substr(0, space) != formatPublicKey(*named) ||
      !parseHex(line.substr(space + 1), signature))
    return SignatureCheck::kMalformed;
  // Set before the trust check so that the caller can name an untrusted key in its log. After
  // kMalformed signer is left untouched.
  if (signer != nullptr) *signer = *named;
  if (std::find(trusted.begin(), trusted.end(), *named) == trusted.end())
    return SignatureCheck::kUntrustedKey;
  return verifies(manifest, signature, *named) ? SignatureCheck::kValid : SignatureCheck::kInvalid;
}

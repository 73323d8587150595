// The Ed25519 keys of RFC 8032, section 7.1 (TEST 1 and TEST 2), for the
// known-answer tests of this folder, and the signing key of a seed.
#ifndef LAUNCHER_TESTS_ENGINE_TRUST_KNOWN_KEYS_H
#define LAUNCHER_TESTS_ENGINE_TRUST_KNOWN_KEYS_H

#include <gtest/gtest.h>

#include <string>

#include "tools/patchpub/signing_key.h"

inline const std::string kSeedA = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline const std::string kPublicA =
    "ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline const std::string kSeedB = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline const std::string kPublicB =
    "ed25519:3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The key of a 64-hex-digit seed.
inline publish::SigningKey keyOf(const std::string& seedHex) {
  publish::Ed25519Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<uint8_t>(std::stoi(seedHex.substr(2 * i, 2), nullptr, 16));
  publish::SigningKey key;
  std::string error;
  EXPECT_TRUE(publish::SigningKey::fromSeed(seed, key, &error)) << error;
  return key;
}

#endif  // LAUNCHER_TESTS_ENGINE_TRUST_KNOWN_KEYS_H

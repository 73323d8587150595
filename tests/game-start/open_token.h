// How the game client opens a launch token, written from its description
// rather than from the launcher's sealing code, so the game-start tests
// check the seal against an independent opener: hex pairs back to bytes; a
// byte equal to its keystream byte stands for itself, any other is XORed
// with it. Header-only, for this folder's tests; any thread.
#ifndef LAUNCHER_TESTS_GAME_START_OPEN_TOKEN_H
#define LAUNCHER_TESTS_GAME_START_OPEN_TOKEN_H

#include <cstdint>
#include <string>

#include "shell/launch_cipher.h"

inline std::string openToken(const std::string& hex, const std::string& key) {
  Rc4Keystream keystream(key);
  std::string plain;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    uint8_t sealed = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
    uint8_t k = keystream.next();
    plain.push_back(static_cast<char>(sealed == k ? sealed : static_cast<uint8_t>(sealed ^ k)));
  }
  return plain;
}

#endif  // LAUNCHER_TESTS_GAME_START_OPEN_TOKEN_H

// The game client's side of the launch token for this folder's tests: the
// cipher library's opener, which its known-answer tests pin independently
// of the seal. A token that does not open gives a text no test expects.
// Header-only; any thread.
#ifndef LAUNCHER_TESTS_GAME_START_OPEN_TOKEN_H
#define LAUNCHER_TESTS_GAME_START_OPEN_TOKEN_H

#include <string>

#include "token/launch_cipher.h"

inline std::string openToken(const std::string& hex, const std::string& key) {
  std::string plain;
  if (!openLaunchToken(hex, key, plain)) return "<the token does not open>";
  return plain;
}

#endif  // LAUNCHER_TESTS_GAME_START_OPEN_TOKEN_H

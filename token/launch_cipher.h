// The stream cipher of the launch token: RC4 (the published key schedule
// and keystream) with one change in how a byte is combined with its
// keystream byte, so the sealed text never holds a zero byte: when the
// keystream byte equals the plain byte, the plain byte is written as it is
// instead of the zero that XOR would give.
//
// The game client opens a token with the same key: a sealed byte equal to
// its keystream byte stands for itself, every other byte is XORed with it.
// This is unambiguous because a plain text never holds a zero byte.
//
// Sealed by the game start (shell/game_start.cc); opened by the demo game
// client and the tests, which play the game client's part. Stateless
// functions and a value-type generator; any thread.
#ifndef LAUNCHER_TOKEN_LAUNCH_CIPHER_H
#define LAUNCHER_TOKEN_LAUNCH_CIPHER_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The RC4 keystream for one key, byte after byte.
class Rc4Keystream {
 public:
  // The key's bytes are used cyclically. An empty key is refused by
  // sealLaunchText; here it gives the schedule without key bytes rather
  // than a division by zero.
  explicit Rc4Keystream(std::string_view key);
  uint8_t next();

 private:
  std::array<uint8_t, 256> state_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

// Seals plain with key (RC4 with the change above); the result has as many
// bytes as plain. False, and sealed left empty, when key is empty: there is
// no built-in key to fall back on.
bool sealLaunchText(std::string_view plain, std::string_view key, std::string& sealed);

// Two lowercase hexadecimal digits per byte, most significant first.
std::string lowerHex(std::string_view bytes);

// What the game client does with a token: hexadecimal pairs (either case)
// back to bytes, then each byte equal to its keystream byte stands for
// itself and every other is XORed with it. False, and plain left empty, for
// an empty key, an odd length or a character that is not a hex digit.
bool openLaunchToken(std::string_view hex, std::string_view key, std::string& plain);

#endif  // LAUNCHER_TOKEN_LAUNCH_CIPHER_H

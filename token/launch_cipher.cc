/*
 * Sealing and opening each build a fresh keystream from the key and draw one byte of it per text
 * byte, so both sides stay in step from the first byte. The sealed result is raw bytes; lowerHex
 * gives the digit form that openLaunchToken reads back.
 */
#include "token/launch_cipher.h"

#include <utility>

Rc4Keystream::Rc4Keystream(std::string_view key) {
  for (size_t i = 0; i < state_.size(); ++i) state_[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < state_.size(); ++i) {
    uint8_t keyByte = key.empty() ? 0 : static_cast<uint8_t>(key[i % key.size()]);
    j = static_cast<uint8_t>(j + state_[i] + keyByte);
    std::swap(state_[i], state_[j]);
  }
}

uint8_t Rc4Keystream::next() {
  // The narrowing casts wrap 255 to 0, which keeps each index inside the 256 entries.
  i_ = static_cast<uint8_t>(i_ + 1);
  j_ = static_cast<uint8_t>(j_ + state_[i_]);
  std::swap(state_[i_], state_[j_]);
  return state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
}

bool sealLaunchText(std::string_view plain, std::string_view key, std::string& sealed) {
  sealed.clear();
  if (key.empty()) return false;
  Rc4Keystream keystream(key);
  sealed.reserve(plain.size());
  for (char plainChar : plain) {
    uint8_t p = static_cast<uint8_t>(plainChar);
    uint8_t k = keystream.next();
    // With p 0x41, a k of 0x13 gives 0x52, while a k of 0x41 leaves 0x41.
    sealed.push_back(static_cast<char>(k == p ? p : static_cast<uint8_t>(p ^ k)));
  }
  return true;
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and index before kDigits without
    // this cast.
    uint8_t value = static_cast<uint8_t>(byte);
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0x0F]);
  }
  return text;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool openLaunchToken(std::string_view hex, std::string_view key, std::string& plain) {
  plain.clear();
  if (key.empty() || hex.size() % 2 != 0) return false;
  Rc4Keystream keystream(key);
  // Collected locally so that a bad digit midway leaves plain empty, not half filled.
  std::string opened;
  opened.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hexValue(hex[i]);
    int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    auto sealed = static_cast<uint8_t>(high * 16 + low);
    uint8_t k = keystream.next();
    opened.push_back(static_cast<char>(sealed == k ? sealed : static_cast<uint8_t>(sealed ^ k)));
  }
  plain = std::move(opened);
  return true;
}

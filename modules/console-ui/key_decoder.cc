#include "modules/console-ui/key_decoder.h"

namespace console_ui {
namespace {

constexpr char kEscape = '\x1b';

Key keyOfSequence(std::string_view sequence) {
  // sequence starts after ESC: "[A", "OH", "[5~" ...
  if (sequence == "[A" || sequence == "OA") return {KeyKind::kUp, 0};
  if (sequence == "[B" || sequence == "OB") return {KeyKind::kDown, 0};
  if (sequence == "[5~") return {KeyKind::kPageUp, 0};
  if (sequence == "[6~") return {KeyKind::kPageDown, 0};
  if (sequence == "[H" || sequence == "OH" || sequence == "[1~" || sequence == "[7~")
    return {KeyKind::kHome, 0};
  if (sequence == "[F" || sequence == "OF" || sequence == "[4~" || sequence == "[8~")
    return {KeyKind::kEnd, 0};
  return {KeyKind::kOther, 0};
}

// Length of the sequence after ESC at the start of text, 0 when it is not
// complete yet, npos when ESC is not followed by a sequence.
size_t sequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == 'O') return text.size() >= 2 ? 2 : 0;
  if (text[0] != '[') return std::string_view::npos;
  for (size_t i = 1; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x40 && byte <= 0x7E) return i + 1;  // final byte of a control sequence
    if (byte < 0x20 || byte > 0x3F) return i;        // malformed: end it here
  }
  return 0;
}

}  // namespace

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<Key> keys;
  std::string_view text(pending_);
  size_t used = 0;
  while (used < text.size()) {
    char byte = text[used];
    if (byte != kEscape) {
      char folded = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
      keys.push_back({KeyKind::kCharacter, folded});
      ++used;
      continue;
    }
    size_t length = sequenceLength(text.substr(used + 1));
    if (length == 0) break;  // wait for the rest
    if (length == std::string_view::npos) {
      keys.push_back({KeyKind::kEscape, 0});
      ++used;
      continue;
    }
    keys.push_back(keyOfSequence(text.substr(used + 1, length)));
    used += 1 + length;
  }
  pending_.erase(0, used);
  return keys;
}

std::vector<Key> KeyDecoder::flush() {
  std::vector<Key> keys;
  if (!pending_.empty()) keys.push_back({pending_ == "\x1b" ? KeyKind::kEscape : KeyKind::kOther, 0});
  pending_.clear();
  return keys;
}

}  // namespace console_ui

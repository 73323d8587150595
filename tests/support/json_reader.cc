/*
 * Turns JSON text into a tree of JsonValue by recursive descent: one Reader walks a view of the
 * text with a single cursor, pos_, which its methods only move forward. A failure travels up as an
 * empty optional, so one bad character discards the whole result. parseJson() uses a temporary
 * Reader and returns a tree that owns its strings; find() and integer() then work on that tree
 * without the source text.
 */
#include "support/json_reader.h"

#include <charconv>

#include "platform/text_encoding.h"

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document() {
    std::optional<JsonValue> value = parseValue(0);
    skipBlanks();
    // Blanks after the value are allowed, but anything else left over makes the whole text
    // invalid.
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // The outermost value has depth 0, so 65 nested arrays are accepted and a 66th is refused. This
  // bounds the recursion and with it the stack use.
  static constexpr int kMaxDepth = 64;

  void skipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool take(char c) {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches at the cursor exactly, without skipping blanks first, and leaves pos_ alone on a
  // mismatch so that the caller can try another word.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<JsonValue> parseValue(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skipBlanks();
    if (pos_ >= text_.size()) return std::nullopt;
    JsonValue value;
    char c = text_[pos_];
    if (c == '{') return parseObject(depth);
    if (c == '[') return parseArray(depth);
    if (c == '"') {
      std::optional<std::string> s = parseString();
      if (!s) return std::nullopt;
      value.kind = JsonValue::Kind::kString;
      value.text = *s;
      return value;
    }
    if (literal("null")) return value;
    if (literal("true") || literal("false")) {
      value.kind = JsonValue::Kind::kBool;
      // The cursor is just past the word, so its last two letters tell which one matched: true
      // ends in "ue", false in "se".
      value.boolean = text_[pos_ - 1] == 'e' && text_[pos_ - 2] == 'u';
      return value;
    }
    // Also the error path for stray characters: a ']' or a letter has no digits, so parseNumber()
    // refuses it.
    return parseNumber();
  }

  std::optional<JsonValue> parseNumber() {
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    size_t intStart = pos_;
    size_t intDigits = digits();
    // Measured after the sign, so "01" and "-01" are both refused while "0" and "-0" pass.
    if (intDigits == 0 || (intDigits > 1 && text_[intStart] == '0')) return std::nullopt;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    JsonValue value;
    value.kind = JsonValue::Kind::kNumber;
    // Kept as text, so no precision is lost here; integer() converts on demand.
    value.text = std::string(text_.substr(start, pos_ - start));
    return value;
  }

  std::optional<uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
    // from_chars stops quietly at the first character that is not a hex digit: "12G4" would yield
    // 0x12, so the end position must be checked too.
    if (error != std::errc() || end != text_.data() + pos_ + 4) return std::nullopt;
    pos_ += 4;
    return value;
  }

  // The cursor must be on the opening quote, which is skipped unchecked. Running out of text
  // before the closing quote is a failure.
  std::optional<std::string> parseString() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < text_.size()) {
      // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative and
      // fail the control character test below.
      auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<uint32_t> unit = hex4();
          if (!unit) return std::nullopt;
          uint32_t code = *unit;
          if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate means nothing alone: the second escape must follow at once and hold
            // a low surrogate.
            if (!literal("\\u")) return std::nullopt;
            std::optional<uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::nullopt;
          }
          platform::appendUtf8(out, code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<JsonValue> parseArray(int depth) {
    ++pos_;
    JsonValue value;
    value.kind = JsonValue::Kind::kArray;
    if (take(']')) return value;
    // After a comma another item is required, so "[1,]" fails in parseValue() on the ']'.
    do {
      std::optional<JsonValue> item = parseValue(depth + 1);
      if (!item) return std::nullopt;
      value.items.push_back(std::move(*item));
    } while (take(','));
    if (!take(']')) return std::nullopt;
    return value;
  }

  std::optional<JsonValue> parseObject(int depth) {
    ++pos_;
    JsonValue value;
    value.kind = JsonValue::Kind::kObject;
    if (take('}')) return value;
    do {
      skipBlanks();
      // parseString() does not check the quote itself, so a key such as {a:1} has to be refused
      // here.
      if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
      std::optional<std::string> key = parseString();
      if (!key || !take(':')) return std::nullopt;
      std::optional<JsonValue> member = parseValue(depth + 1);
      if (!member) return std::nullopt;
      value.members.emplace_back(std::move(*key), std::move(*member));
    } while (take(','));
    if (!take('}')) return std::nullopt;
    return value;
  }

  std::string_view text_;
  // Index of the next unread byte. It never passes text_.size(); literal() depends on this because
  // substr throws beyond the end.
  size_t pos_ = 0;
};

}  // namespace

// Linear search; with duplicate names the first one written wins. The pointer refers into members,
// so it lasts only as long as that vector is unchanged. Values that parseJson() made of another
// kind have no members and give null.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& [name, member] : members) {
    if (name == key) return &member;
  }
  return nullptr;
}

// The whole text must be consumed: "1.0" and "1e3" stop early and give nullopt, as does
// 9223372036854775808, one above the int64_t maximum.
std::optional<int64_t> JsonValue::integer() const {
  if (kind != Kind::kNumber) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<JsonValue> parseJson(std::string_view text) { return Reader(text).document(); }

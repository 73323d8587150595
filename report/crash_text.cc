#include "report/crash_text.h"

#include <cstring>

#include "platform/crash_stack.h"

namespace crash {

void TextBuffer::clear() {
  size_ = 0;
  if (capacity_ > 0) data_[0] = '\0';
}

TextBuffer& TextBuffer::text(const char* text, size_t length) {
  if (capacity_ == 0) return *this;
  // size_ never exceeds capacity_ - 1, so this cannot wrap. A cut may fall inside a UTF-8
  // character; writeUtf16 then emits U+FFFD for the remaining bytes.
  size_t room = capacity_ - 1 - size_;
  if (length > room) length = room;
  std::memcpy(data_ + size_, text, length);
  size_ += length;
  data_[size_] = '\0';
  return *this;
}

TextBuffer& TextBuffer::text(const char* text) { return this->text(text, std::strlen(text)); }

// Digits come out lowest first, are padded with zeros and then reversed: 0x1F with 4 digits gives
// "001F". A 64-bit value needs at most 16 digits, which also caps the padding.
TextBuffer& TextBuffer::hex(uint64_t value, int digits) {
  char reversed[17];
  int count = 0;
  do {
    reversed[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0 && count < 16);
  while (count < digits && count < 16) reversed[count++] = '0';
  char ordered[17];
  for (int i = 0; i < count; ++i) ordered[i] = reversed[count - 1 - i];
  return text(ordered, static_cast<size_t>(count));
}

TextBuffer& TextBuffer::decimal(int64_t value) {
  char reversed[24];
  int count = 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t defined, whose magnitude does not
  // fit the signed type.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) reversed[count++] = '-';
  char ordered[24];
  for (int i = 0; i < count; ++i) ordered[i] = reversed[count - 1 - i];
  return text(ordered, static_cast<size_t>(count));
}

void writeUtf16(int fd, const char* text, size_t length) {
  unsigned char out[2048];
  size_t used = 0;
  const auto flush = [&] {
    platform::writeCrashBytes(fd, out, used);
    used = 0;
  };
  const auto unit = [&](uint32_t value) {
    if (used + 2 > sizeof out) flush();
    out[used++] = static_cast<unsigned char>(value & 0xFF);
    out[used++] = static_cast<unsigned char>(value >> 8);
  };
  size_t i = 0;
  while (i < length) {
    auto byte = static_cast<unsigned char>(text[i]);
    int extra = byte < 0x80           ? 0
                : (byte >> 5) == 0x6  ? 1
                : (byte >> 4) == 0xE  ? 2
                : (byte >> 3) == 0x1E ? 3
                                      : -1;
    uint32_t c = extra < 0 ? 0xFFFD : (byte & (0x7Fu >> extra));
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < length;
    for (int k = 1; ok && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // An overlong form ("C0 AF" for "/") is no character either: read as
    // one, it would let a name pass for another, and the record's other
    // copies (decoded by platform::fromUtf8) would disagree with this one.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      unit(0xFFFD);
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      unit(0xD800 | ((c - 0x10000) >> 10));
      unit(0xDC00 | ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
    i += static_cast<size_t>(extra) + 1;
  }
  flush();
}

}  // namespace crash

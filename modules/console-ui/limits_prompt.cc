/*
 * Turns decoded keys into two limits, one field after the other, and words the row that shows
 * them. Each feed() call moves the state one key on, and text() renders that same state, so a
 * redraw after a key shows its effect.
 */
#include "modules/console-ui/limits_prompt.h"

namespace console_ui {
namespace {

constexpr size_t kMostDigits = 7;  // kMaxKiBs has seven

}  // namespace

std::wstring limitText(int64_t kiBs) { return kiBs <= 0 ? L"none" : std::to_wstring(kiBs) + L" KiB/s"; }

LimitsPrompt::LimitsPrompt(int64_t downloadKiBs, int64_t uploadKiBs) : values_{downloadKiBs, uploadKiBs} {}

LimitsPrompt::Outcome LimitsPrompt::feed(const Key& key) {
  if (key.kind == KeyKind::kEscape) return Outcome::kCancelled;
  if (key.kind != KeyKind::kCharacter) return Outcome::kTyping;
  const char c = key.character;
  if (c >= '0' && c <= '9') {
    refused_ = false;
    // A leading zero adds nothing: "007" is 7.
    if (typed_ == "0") typed_.clear();
    // Further digits are dropped, so the number stoll gets on Enter is at most 9999999 and cannot
    // overflow.
    if (typed_.size() < kMostDigits) typed_ += c;
    return Outcome::kTyping;
  }
  if (c == '\x7f' || c == '\b') {
    refused_ = false;
    if (!typed_.empty()) typed_.pop_back();
    return Outcome::kTyping;
  }
  if (c == '\r' || c == '\n') {
    if (!typed_.empty()) {
      int64_t value = std::stoll(typed_);
      if (value > kMaxKiBs) {
        // 9999999 fits the digit cap but exceeds kMaxKiBs; typed_ stays, so the player can correct
        // it with Backspace.
        refused_ = true;
        return Outcome::kTyping;
      }
      values_[field_] = value;
    }
    typed_.clear();
    refused_ = false;
    if (field_ == 1) return Outcome::kDone;
    field_ = 1;
  }
  return Outcome::kTyping;
}

std::wstring LimitsPrompt::text() const {
  std::wstring text = field_ == 0 ? L"Download limit" : L"Upload limit";
  text += L" in KiB/s, 0 for none (now " + limitText(values_[field_]) + L"): ";
  text += std::wstring(typed_.begin(), typed_.end()) + L"_";
  if (refused_) text += L"  at most " + std::to_wstring(kMaxKiBs);
  text += L"   Enter: confirm (empty keeps it)   Esc: cancel";
  return text;
}

}  // namespace console_ui

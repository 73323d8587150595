// LimitsPrompt: the console UI's prompt for the player's download and
// upload limits (key l). It asks for the download limit, then the upload
// limit, in KiB/s with 0 for none, from the keys the drawing loop decodes:
// digits, Backspace, Enter (an empty answer keeps the value in force) and
// Escape (leaves both unchanged). A plain value, used only by the thread
// that runs run().
#ifndef LAUNCHER_CONSOLE_UI_LIMITS_PROMPT_H
#define LAUNCHER_CONSOLE_UI_LIMITS_PROMPT_H

#include <cstdint>
#include <string>

#include "modules/console-ui/key_decoder.h"

namespace console_ui {

class LimitsPrompt {
 public:
  enum class Outcome { kTyping, kDone, kCancelled };

  // The largest limit the launcher takes, in KiB/s.
  static constexpr int64_t kMaxKiBs = 2097151;

  // The limits in force, shown and kept when an answer is left empty.
  LimitsPrompt(int64_t downloadKiBs, int64_t uploadKiBs);

  // kDone once the upload limit was entered; then download() and upload()
  // are the new limits.
  Outcome feed(const Key& key);
  // The bottom row: the question, what has been typed, and why the last
  // Enter was refused.
  std::wstring text() const;
  int64_t download() const { return values_[0]; }
  int64_t upload() const { return values_[1]; }

 private:
  int field_ = 0;      // 0: download, 1: upload
  std::string typed_;  // digits of the current answer
  int64_t values_[2];  // the limits so far
  bool refused_ = false;
};

// "none" for 0, else "<n> KiB/s".
std::wstring limitText(int64_t kiBs);

}  // namespace console_ui

#endif  // LAUNCHER_CONSOLE_UI_LIMITS_PROMPT_H

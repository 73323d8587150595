// AutoSettings: the UI modules' automatic mode for scripts and tests, read
// once from the environment when the UI object is made (so that no call
// reads the environment while other threads run):
//   LAUNCHER_UI_EVENTS=<file>   record every call as a JSON line
//   LAUNCHER_UI_AUTO=1          no keyboard; answers and actions below
//   LAUNCHER_UI_STOP_<r>=<n>    shouldStop(r) answers n (default 0)
//   LAUNCHER_UI_ASK_<q>=<n>     askUser(q) answers n (default 0)
//   LAUNCHER_UI_THEN=check,start  actions once the update has ended
//   LAUNCHER_UI_TIMEOUT=<s>     run gives up after s seconds (default 600)
//   LAUNCHER_UI_HOLD_UNTIL=<file>  after the actions, stay open until file
//                               exists (console UI; for a seeding launcher)
//   LAUNCHER_UI_PAUSE=<p>:<s>   pause once when the overall progress reaches
//                               p percent, for s seconds, then resume
//   LAUNCHER_UI_LIMITS=<d>:<u>  download and upload limits (KiB/s, 0 = none)
//                               set once at start
// Numbers are decimal or 0x-prefixed hexadecimal; malformed values count as
// absent. The environment comes from platform/environment.h, whose entries
// are UTF-8 on Windows, so that the files named keep any Unicode name
// there. Immutable after parsing; any thread.
#ifndef LAUNCHER_UI_AUTO_AUTO_SETTINGS_H
#define LAUNCHER_UI_AUTO_AUTO_SETTINGS_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui_auto {

enum class AutoAction { kCheck, kStart };

// LAUNCHER_UI_PAUSE: when the overall progress first reaches percent, pause
// for length, then resume.
struct PausePlan {
  int percent = 0;
  std::chrono::milliseconds length{0};
};

// LAUNCHER_UI_LIMITS, in KiB/s; 0 means no limit.
struct LimitsPlan {
  int64_t downloadKiBs = 0;
  int64_t uploadKiBs = 0;
};

struct AutoSettings {
  std::filesystem::path eventFile;
  bool automatic = false;
  std::map<int, int> stopAnswers;
  std::map<int, int> askAnswers;
  std::vector<AutoAction> then;
  // Unknown words of LAUNCHER_UI_THEN, as the environment gave them
  // (platform::textFromEnvironment makes them wide).
  std::vector<std::string> ignoredActions;
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  std::filesystem::path holdUntil;  // empty: exit once the actions are done
  std::optional<PausePlan> pause;
  std::optional<LimitsPlan> limits;
  // Automatic-mode variables whose values were malformed (ignored).
  std::vector<std::string> ignoredSettings;

  int stopAnswer(int reason) const;
  int askAnswer(int question) const;
};

// From "NAME=value" entries (platform::environmentEntries(), or a list in
// tests).
AutoSettings parseAutoSettings(const std::vector<std::string_view>& environment);
AutoSettings autoSettingsFromEnvironment();

// Decimal or 0x hexadecimal int, optionally negative; nothing else.
std::optional<int> parseNumber(std::string_view text);

// "<percent 0-100>:<seconds>" (fractions of seconds allowed, more than 0).
std::optional<PausePlan> parsePausePlan(std::string_view text);
// "<download>:<upload>", each a whole number of KiB/s from 0.
std::optional<LimitsPlan> parseLimitsPlan(std::string_view text);

// The automatic pause of one run: told each overall percentage the UI
// shows, it says once when to pause, and then when to resume. A plain value
// owned by the thread that drives the automatic mode.
class AutoPause {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AutoPause(std::optional<PausePlan> plan) : plan_(plan) {}

  // True exactly once: at the first percent at or above the plan's; the
  // resume is then due at now + the plan's length.
  bool begins(int overallPercent, Clock::time_point now);
  // True exactly once: at the first call at or after the resume is due.
  bool ends(Clock::time_point now);
  // When the resume is due, while paused.
  std::optional<Clock::time_point> resumeDue() const;
  bool paused() const { return state_ == State::kPaused; }

 private:
  enum class State { kWaiting, kPaused, kDone };
  std::optional<PausePlan> plan_;
  State state_ = State::kWaiting;
  Clock::time_point resumeAt_{};
};

}  // namespace ui_auto

#endif  // LAUNCHER_UI_AUTO_AUTO_SETTINGS_H

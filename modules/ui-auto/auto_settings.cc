/*
 * Each "NAME=value" entry is split at its first equals sign and matched against the names below,
 * and its value goes to one small parser that reports bad text as an empty optional instead of
 * throwing. The results gather in a single AutoSettings. The pause plan read here later feeds
 * AutoPause, a one-way state machine that the caller drives by passing in progress and the current
 * time: begins() has to succeed before ends() or resumeDue() can yield anything.
 */
#include "modules/ui-auto/auto_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/environment.h"

namespace ui_auto {
namespace {

constexpr std::string_view kEvents = "LAUNCHER_UI_EVENTS";
constexpr std::string_view kAuto = "LAUNCHER_UI_AUTO";
// For the two prefixes, what follows in the variable name is itself a number, the key of the
// answer map.
constexpr std::string_view kStopPrefix = "LAUNCHER_UI_STOP_";
constexpr std::string_view kAskPrefix = "LAUNCHER_UI_ASK_";
constexpr std::string_view kThen = "LAUNCHER_UI_THEN";
constexpr std::string_view kTimeout = "LAUNCHER_UI_TIMEOUT";
constexpr std::string_view kHoldUntil = "LAUNCHER_UI_HOLD_UNTIL";
constexpr std::string_view kPause = "LAUNCHER_UI_PAUSE";
constexpr std::string_view kLimits = "LAUNCHER_UI_LIMITS";
constexpr int64_t kMaxKiBs = 2097151;  // just under 2 GiB/s, the launcher's own ceiling

// Strips spaces and tabs only, so a trailing carriage return stays and makes a number malformed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Keeps the order and any repeats: "check, start,,check" gives check, start, check, the empty item
// being dropped silently.
void parseThen(std::string_view list, AutoSettings& settings) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (item == "check") {
      settings.then.push_back(AutoAction::kCheck);
    } else if (item == "start") {
      settings.then.push_back(AutoAction::kStart);
    } else if (!item.empty()) {
      settings.ignoredActions.emplace_back(item);
    }
    // Without this break the loop would not end: npos + 1 wraps to 0, so nothing would be removed
    // from the list.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Seconds, fractions allowed; only positive finite values count.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  // strtod needs a terminating null, which a string_view does not promise, hence the copy.
  std::string owned(trim(text));
  if (owned.empty()) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(owned.c_str(), &end);
  // The end test refuses trailing text such as "5s", and the upper bound keeps the milliseconds
  // well within int64_t.
  if (end != owned.c_str() + owned.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
    return std::nullopt;
  }
  // Rounding up keeps a tiny positive time from becoming zero: 0.0004 s is 0.4 ms and gives 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000.0)));
}

// Keys are compared as numbers, so suffixes "16" and "0x10" name the same answer and the later
// entry wins. If either side is malformed, the map stays as it was.
void addAnswer(std::string_view key, std::string_view value, std::map<int, int>& answers) {
  std::optional<int> which = parseNumber(key);
  std::optional<int> answer = parseNumber(value);
  if (which && answer) answers[*which] = *answer;
}

// A whole decimal number from 0 to most.
std::optional<int64_t> parseCount(std::string_view text, int64_t most) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and only the end
  // test refuses it.
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > most)
    return std::nullopt;
  return value;
}

// "a:b" split at its one colon.
bool splitPair(std::string_view text, std::string_view& first, std::string_view& second) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  first = text.substr(0, colon);
  second = text.substr(colon + 1);
  return true;
}

}  // namespace

// "50:1.5" gives 50 percent and 1500 ms; one bad half discards the whole plan.
std::optional<PausePlan> parsePausePlan(std::string_view text) {
  std::string_view percentText, secondsText;
  if (!splitPair(text, percentText, secondsText)) return std::nullopt;
  std::optional<int64_t> percent = parseCount(percentText, 100);
  std::optional<std::chrono::milliseconds> length = parseSeconds(secondsText);
  if (!percent || !length) return std::nullopt;
  return PausePlan{static_cast<int>(*percent), *length};
}

std::optional<LimitsPlan> parseLimitsPlan(std::string_view text) {
  std::string_view downText, upText;
  if (!splitPair(text, downText, upText)) return std::nullopt;
  std::optional<int64_t> down = parseCount(downText, kMaxKiBs);
  std::optional<int64_t> up = parseCount(upText, kMaxKiBs);
  if (!down || !up) return std::nullopt;
  return LimitsPlan{*down, *up};
}

bool AutoPause::begins(int overallPercent, Clock::time_point now) {
  // Progress may jump past the mark: with a plan of 50, calls with 48 and then 53 start the pause
  // at 53. Leaving kWaiting is what stops a second pause.
  if (!plan_ || state_ != State::kWaiting || overallPercent < plan_->percent) return false;
  state_ = State::kPaused;
  resumeAt_ = now + plan_->length;
  return true;
}

bool AutoPause::ends(Clock::time_point now) {
  if (state_ != State::kPaused || now < resumeAt_) return false;
  // No transition leads out of kDone, so later progress cannot pause the run again.
  state_ = State::kDone;
  return true;
}

std::optional<AutoPause::Clock::time_point> AutoPause::resumeDue() const {
  if (state_ != State::kPaused) return std::nullopt;
  return resumeAt_;
}

std::optional<int> parseNumber(std::string_view text) {
  text = trim(text);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  // A bare "0x" is too short to count as a prefix; it is read as decimal and refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // The wider type holds the magnitude before the sign is applied: 2147483648 does not fit an int,
  // yet "-2147483648" is valid.
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

int AutoSettings::stopAnswer(int reason) const {
  auto found = stopAnswers.find(reason);
  return found == stopAnswers.end() ? 0 : found->second;
}

int AutoSettings::askAnswer(int question) const {
  auto found = askAnswers.find(question);
  return found == askAnswers.end() ? 0 : found->second;
}

AutoSettings parseAutoSettings(const std::vector<std::string_view>& environment) {
  AutoSettings settings;
  // When a name occurs twice, the later entry generally replaces the earlier one, but action lists
  // are appended to each other.
  for (std::string_view entry : environment) {
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, equals);
    std::string_view value = entry.substr(equals + 1);
    if (name == kEvents) {
      settings.eventFile = platform::pathFromEnvironment(value);
    } else if (name == kAuto) {
      // Other values, "true" included, switch the mode off.
      settings.automatic = trim(value) == "1";
    } else if (name.substr(0, kStopPrefix.size()) == kStopPrefix) {
      addAnswer(name.substr(kStopPrefix.size()), value, settings.stopAnswers);
    } else if (name.substr(0, kAskPrefix.size()) == kAskPrefix) {
      addAnswer(name.substr(kAskPrefix.size()), value, settings.askAnswers);
    } else if (name == kThen) {
      parseThen(value, settings);
    } else if (name == kHoldUntil) {
      settings.holdUntil = platform::pathFromEnvironment(value);
    } else if (name == kTimeout) {
      // A malformed value leaves the timeout already held, at first the default.
      if (auto timeout = parseSeconds(value)) settings.timeout = *timeout;
    } else if (name == kPause) {
      settings.pause = parsePausePlan(value);
      // The whole entry is kept, name included, so that a report can show which variable was
      // ignored.
      if (!settings.pause) settings.ignoredSettings.emplace_back(entry);
    } else if (name == kLimits) {
      settings.limits = parseLimitsPlan(value);
      if (!settings.limits) settings.ignoredSettings.emplace_back(entry);
    }
  }
  return settings;
}

AutoSettings autoSettingsFromEnvironment() {
  // The views passed on point into these strings, so the vector has to live until parsing returns;
  // the settings hold their own copies.
  std::vector<std::string> entries = platform::environmentEntries();
  return parseAutoSettings(std::vector<std::string_view>(entries.begin(), entries.end()));
}

}  // namespace ui_auto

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
// Numbers are decimal or 0x-prefixed hexadecimal; malformed values count as
// absent. Immutable after parsing; any thread.
#ifndef LAUNCHER_UI_AUTO_AUTO_SETTINGS_H
#define LAUNCHER_UI_AUTO_AUTO_SETTINGS_H

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui_auto {

enum class AutoAction { kCheck, kStart };

struct AutoSettings {
  std::string eventFile;
  bool automatic = false;
  std::map<int, int> stopAnswers;
  std::map<int, int> askAnswers;
  std::vector<AutoAction> then;
  std::vector<std::string> ignoredActions;  // unknown words of LAUNCHER_UI_THEN
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  std::string holdUntil;  // empty: exit once the actions are done

  int stopAnswer(int reason) const;
  int askAnswer(int question) const;
};

// From "NAME=value" entries (environ, or a list in tests).
AutoSettings parseAutoSettings(const std::vector<std::string_view>& environment);
AutoSettings autoSettingsFromEnvironment();

// Decimal or 0x hexadecimal int, optionally negative; nothing else.
std::optional<int> parseNumber(std::string_view text);

}  // namespace ui_auto

#endif  // LAUNCHER_UI_AUTO_AUTO_SETTINGS_H

// AutoScript: the order of the automatic mode's actions once the update has
// ended. Fed with the statuses and game-ready values in the order the window
// shows them, it says when to call checkFiles, when to call startGame and
// when run() is done:
//   - the update has ended at the first "UPDATE_COMPLETE." or "UPDATE_ERROR..."
//   - then each action of LAUNCHER_UI_THEN in turn: "check" calls checkFiles
//     and waits until that check ends (the first setGameReady(1) after
//     "FILE_CHECK_START."), "start" calls startGame and goes on at once
//   - after the last action run() returns 0.
// GUI thread only (a plain value; no locking).
#ifndef LAUNCHER_DESKTOP_UI_AUTO_SCRIPT_H
#define LAUNCHER_DESKTOP_UI_AUTO_SCRIPT_H

#include <cstddef>
#include <string_view>
#include <vector>

#include "modules/ui-auto/auto_settings.h"

namespace desktop_ui {

class AutoScript {
 public:
  enum class Step { kWait, kCheck, kStart, kDone };

  explicit AutoScript(std::vector<ui_auto::AutoAction> actions);

  Step onStatus(std::wstring_view status);
  Step onGameReady(int ready);
  // After kStart: the step that follows it.
  Step next();

 private:
  std::vector<ui_auto::AutoAction> actions_;
  size_t nextAction_ = 0;
  bool ended_ = false;         // the update has ended
  bool checking_ = false;      // checkFiles called, its end not yet seen
  bool checkStarted_ = false;  // "FILE_CHECK_START." seen since checkFiles
  bool done_ = false;
};

}  // namespace desktop_ui

#endif  // LAUNCHER_DESKTOP_UI_AUTO_SCRIPT_H

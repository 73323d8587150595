/*
 * Hands out the action list one step at a time: the first ending status releases the first step,
 * and later ones come from next() or from the end of a check.
 */
#include "modules/desktop-ui/auto_script.h"

#include <utility>

#include "launcher/status.h"
#include "modules/desktop-ui/window_texts.h"

namespace status = launcher::status;

namespace desktop_ui {

AutoScript::AutoScript(std::vector<ui_auto::AutoAction> actions) : actions_(std::move(actions)) {}

AutoScript::Step AutoScript::onStatus(std::wstring_view statusText) {
  if (done_) return Step::kWait;
  if (checking_) {
    if (statusText == status::kFileCheckStart) checkStarted_ = true;
    return Step::kWait;
  }
  if (ended_ || !endsUpdate(statusText)) return Step::kWait;
  ended_ = true;
  return next();
}

AutoScript::Step AutoScript::onGameReady(int ready) {
  // A 1 that arrives before the check's start status is ignored, so a ready value left over from
  // earlier cannot end the check.
  if (done_ || !checking_ || !checkStarted_ || ready != 1) return Step::kWait;
  checking_ = false;
  checkStarted_ = false;
  return next();
}

AutoScript::Step AutoScript::next() {
  if (nextAction_ >= actions_.size()) {
    done_ = true;
    return Step::kDone;
  }
  const ui_auto::AutoAction action = actions_[nextAction_++];
  if (action == ui_auto::AutoAction::kCheck) {
    checking_ = true;
    return Step::kCheck;
  }
  return Step::kStart;
}

}  // namespace desktop_ui

#include "modules/desktop-ui/auto_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop_ui {
namespace {

using Step = AutoScript::Step;
using ui_auto::AutoAction;

// One input to the script: a status, or a game-ready value when status is null.
struct Input {
  const wchar_t* status;
  int ready;
};

// Feeds the inputs and writes down every step that is not kWait, following
// kStart with next() as the UI does.
std::vector<Step> play(std::vector<AutoAction> actions, const std::vector<Input>& inputs) {
  AutoScript script(std::move(actions));
  std::vector<Step> steps;
  for (const Input& input : inputs) {
    Step step = input.status != nullptr ? script.onStatus(input.status) : script.onGameReady(input.ready);
    while (step != Step::kWait) {
      steps.push_back(step);
      if (step != Step::kStart) break;
      step = script.next();
    }
  }
  return steps;
}

// An update as the patch cycle reports it: ready before the final word.
const std::vector<Input> kUpdate = {{nullptr, 0},       {L"READY_UPDATE.", 0}, {L"DOWNLOADING.", 0},
                                    {L"EXTRACTING", 0}, {nullptr, 1},          {L"UPDATE_COMPLETE.", 0}};
// A file check as it reports itself: the final word before ready.
const std::vector<Input> kCheck = {
    {nullptr, 0}, {L"FILE_CHECK_START.", 0}, {L"UPDATE_COMPLETE.", 0}, {nullptr, 1}};

std::vector<Input> joined(std::vector<Input> a, const std::vector<Input>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DesktopAutoScript, ActionsRunInOrderAfterTheUpdateEnds) {
  struct Case {
    const char* name;
    std::vector<AutoAction> actions;
    std::vector<Input> inputs;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no actions", {}, kUpdate, {Step::kDone}},
      {"failed update", {}, {{L"READY_UPDATE.", 0}, {L"UPDATE_ERROR.code : 3", 0}}, {Step::kDone}},
      {"no end yet", {AutoAction::kCheck}, {{L"READY_UPDATE.", 0}, {L"DOWNLOADING.", 0}}, {}},
      {"start", {AutoAction::kStart}, kUpdate, {Step::kStart, Step::kDone}},
      {"check waits for its end", {AutoAction::kCheck}, kUpdate, {Step::kCheck}},
      {"check then done", {AutoAction::kCheck}, joined(kUpdate, kCheck), {Step::kCheck, Step::kDone}},
      {"check, start",
       {AutoAction::kCheck, AutoAction::kStart},
       joined(kUpdate, kCheck),
       {Step::kCheck, Step::kStart, Step::kDone}},
      {"start, check",
       {AutoAction::kStart, AutoAction::kCheck},
       joined(kUpdate, kCheck),
       {Step::kStart, Step::kCheck, Step::kDone}},
      {"two checks",
       {AutoAction::kCheck, AutoAction::kCheck},
       joined(joined(kUpdate, kCheck), kCheck),
       {Step::kCheck, Step::kCheck, Step::kDone}},
      // A ready value before the check has begun is the update's, not the check's.
      {"ready before the check began",
       {AutoAction::kCheck},
       joined(kUpdate, {{nullptr, 1}, {L"UPDATE_COMPLETE.", 0}}),
       {Step::kCheck}},
      // Once done, nothing more happens.
      {"after done", {}, joined(kUpdate, kUpdate), {Step::kDone}},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.actions, c.inputs), c.steps) << c.name;
}

}  // namespace
}  // namespace desktop_ui

#include "modules/ui-auto/auto_settings.h"

#include <gtest/gtest.h>

namespace {

using ui_auto::AutoAction;

TEST(UiAutoSettings, ReadsEveryVariable) {
  ui_auto::AutoSettings settings = ui_auto::parseAutoSettings({
      "PATH=/usr/bin",
      "LAUNCHER_UI_EVENTS=/tmp/events file.jsonl",
      "LAUNCHER_UI_AUTO=1",
      "LAUNCHER_UI_ASK_0=16384",
      "LAUNCHER_UI_ASK_1=0x4000",
      "LAUNCHER_UI_STOP_1=3",
      "LAUNCHER_UI_STOP_0=-2",
      "LAUNCHER_UI_STOP_x=5",    // not a reason
      "LAUNCHER_UI_STOP_7=yes",  // not a number
      "LAUNCHER_UI_THEN= check, start ,dance,,check",
      "LAUNCHER_UI_TIMEOUT=2.5",
      "LAUNCHER_UI_HOLD_UNTIL=/tmp/swarm/stop",
  });
  EXPECT_EQ(settings.eventFile, "/tmp/events file.jsonl");
  EXPECT_TRUE(settings.automatic);
  EXPECT_EQ(settings.askAnswer(0), 16384);
  EXPECT_EQ(settings.askAnswer(1), 0x4000);
  EXPECT_EQ(settings.askAnswer(2), 0);
  EXPECT_EQ(settings.stopAnswer(1), 3);
  EXPECT_EQ(settings.stopAnswer(0), -2);
  EXPECT_EQ(settings.stopAnswer(7), 0);
  EXPECT_EQ(settings.stopAnswers.size(), 2u);
  EXPECT_EQ(settings.then,
            (std::vector<AutoAction>{AutoAction::kCheck, AutoAction::kStart, AutoAction::kCheck}));
  EXPECT_EQ(settings.ignoredActions, std::vector<std::string>{"dance"});
  EXPECT_EQ(settings.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings.holdUntil, "/tmp/swarm/stop");
}

TEST(UiAutoSettings, DefaultsWhenAbsentOrMalformed) {
  struct Case {
    std::vector<std::string_view> environment;
    bool automatic;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {{}, false, std::chrono::seconds(600)},
      {{"LAUNCHER_UI_AUTO=0", "LAUNCHER_UI_TIMEOUT=soon"}, false, std::chrono::seconds(600)},
      {{"LAUNCHER_UI_AUTO=yes", "LAUNCHER_UI_TIMEOUT=0"}, false, std::chrono::seconds(600)},
      {{"LAUNCHER_UI_AUTO=1", "LAUNCHER_UI_TIMEOUT=-3"}, true, std::chrono::seconds(600)},
      {{"LAUNCHER_UI_AUTO=1", "LAUNCHER_UI_TIMEOUT=2"}, true, std::chrono::seconds(2)},
      {{"LAUNCHER_UI_TIMEOUT=nan"}, false, std::chrono::seconds(600)},
  };
  for (const Case& c : cases) {
    ui_auto::AutoSettings settings = ui_auto::parseAutoSettings(c.environment);
    EXPECT_EQ(settings.automatic, c.automatic);
    EXPECT_EQ(settings.timeout, c.timeout);
    EXPECT_TRUE(settings.eventFile.empty());
    EXPECT_TRUE(settings.then.empty());
  }
}

TEST(UiAutoSettings, Numbers) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"16384", 16384},
      {"0x4000", 0x4000},
      {"0X10", 16},
      {"-1", -1},
      {" 7 ", 7},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"12a", std::nullopt},
      {"4294967296", std::nullopt},
      {"010", 10},  // decimal, never octal
  };
  for (const Case& c : cases) EXPECT_EQ(ui_auto::parseNumber(c.text), c.value) << c.text;
}

}  // namespace

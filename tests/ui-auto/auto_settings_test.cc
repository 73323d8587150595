/*
 * Checks how environment strings become the settings of the automatic mode, and how a pause plan
 * is then carried out. The parsers get literal NAME=value lists or single values; a malformed one
 * gives a default, no value or no plan, and some are also kept in a list of ignored entries.
 * AutoPause holds the state of one pause and is asked with explicit times, begins first and ends
 * later, so its seconds pass without waiting.
 */
#include "modules/ui-auto/auto_settings.h"

#include <gtest/gtest.h>

namespace {

using ui_auto::AutoAction;

// Mixes good entries with an unrelated variable and two unusable ones, which must not disturb the
// rest. The event file's name keeps its space.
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
  // No answer was given for ask 2, so it reads as 0.
  EXPECT_EQ(settings.askAnswer(2), 0);
  EXPECT_EQ(settings.stopAnswer(1), 3);
  EXPECT_EQ(settings.stopAnswer(0), -2);
  EXPECT_EQ(settings.stopAnswer(7), 0);
  // stopAnswer(7) gives 0 whether "yes" was dropped or stored as 0; the size shows that just
  // reasons 0 and 1 were stored.
  EXPECT_EQ(settings.stopAnswers.size(), 2u);
  // Spaces around a name are trimmed, the empty item between the two commas is skipped, and order
  // and repeats are kept, so check runs twice. The unknown name is set aside in ignoredActions.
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
  // Of these values just "1" turns the automatic mode on, and a bad timeout beside it does not
  // turn it off. A timeout must be a number above zero, or 600 s stands. "nan" needs its own case
  // because every ordered comparison with NaN is false, so a test for "zero or less" would let it
  // through.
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
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits, so it must be refused instead.
  // "0x" has a prefix but no digits.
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

// Gives each text to both parsers, since the two plans share the form "a:b" but differ in range:
// "101:4" is a valid limit but not a valid pause.
TEST(UiAutoSettings, PauseAndLimits) {
  struct Case {
    const char* text;
    std::optional<int> percent;  // pause plan; none when refused
    // Compared only when percent is set, so refused rows just hold 0; up depends on down in the
    // same way.
    int64_t lengthMs;
    std::optional<int64_t> down;  // limits plan read from the same text
    int64_t up;
  };
  const Case cases[] = {
      {"10:4", 10, 4000, 10, 4},
      {" 0 : 0.5 ", 0, 500, std::nullopt, 0},  // limits are whole numbers
      {"100:1", 100, 1000, 100, 1},
      {"512:0", std::nullopt, 0, 512, 0},  // a pause of 0 s is none
      {"101:4", std::nullopt, 0, 101, 4},  // more than 100 percent
      {"-1:4", std::nullopt, 0, std::nullopt, 0},
      {"10", std::nullopt, 0, std::nullopt, 0},
      {"10:4:5", std::nullopt, 0, std::nullopt, 0},
      {":4", std::nullopt, 0, std::nullopt, 0},
      {"10:x", std::nullopt, 0, std::nullopt, 0},
      {"2097152:0", std::nullopt, 0, std::nullopt, 0},  // above the launcher's ceiling
      {"2097151:2097151", std::nullopt, 0, 2097151, 2097151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ui_auto::PausePlan> pause = ui_auto::parsePausePlan(c.text);
    // ASSERT, because the lines below dereference the expected value whenever the parser returned
    // a plan.
    ASSERT_EQ(pause.has_value(), c.percent.has_value());
    if (pause) {
      EXPECT_EQ(pause->percent, *c.percent);
      EXPECT_EQ(pause->length.count(), c.lengthMs);
    }
    std::optional<ui_auto::LimitsPlan> limits = ui_auto::parseLimitsPlan(c.text);
    ASSERT_EQ(limits.has_value(), c.down.has_value());
    if (limits) {
      EXPECT_EQ(limits->downloadKiBs, *c.down);
      EXPECT_EQ(limits->uploadKiBs, c.up);
    }
  }
  ui_auto::AutoSettings settings = ui_auto::parseAutoSettings(
      {"LAUNCHER_UI_PAUSE=10:4", "LAUNCHER_UI_LIMITS=256:64", "LAUNCHER_UI_AUTO=1"});
  ASSERT_TRUE(settings.pause && settings.limits);
  EXPECT_EQ(settings.pause->percent, 10);
  EXPECT_EQ(settings.limits->downloadKiBs, 256);
  EXPECT_EQ(settings.limits->uploadKiBs, 64);
  EXPECT_TRUE(settings.ignoredSettings.empty());
  settings = ui_auto::parseAutoSettings({"LAUNCHER_UI_PAUSE=soon", "LAUNCHER_UI_LIMITS=-5:0"});
  EXPECT_FALSE(settings.pause || settings.limits);
  // Refused entries are kept whole, name and value, in the order given.
  EXPECT_EQ(settings.ignoredSettings,
            (std::vector<std::string>{"LAUNCHER_UI_PAUSE=soon", "LAUNCHER_UI_LIMITS=-5:0"}));
}

// Pauses once at the first percent at or above the plan's, resumes once
// when the length has passed, and never again.
TEST(UiAutoPause, PausesOnceAndResumesOnce) {
  using Clock = ui_auto::AutoPause::Clock;
  // The clock's epoch; only the distance from it matters.
  const Clock::time_point t0{};
  ui_auto::AutoPause pause(ui_auto::PausePlan{10, std::chrono::seconds(4)});
  // Nothing has begun, so there is nothing to end.
  EXPECT_FALSE(pause.ends(t0));
  EXPECT_FALSE(pause.begins(9, t0));
  // Progress can jump past the plan's 10 percent, so 12 must start the pause although 10 itself
  // was never reported.
  EXPECT_TRUE(pause.begins(12, t0));
  EXPECT_TRUE(pause.paused());
  EXPECT_EQ(pause.resumeDue(), t0 + std::chrono::seconds(4));
  EXPECT_FALSE(pause.begins(50, t0));
  // One millisecond short of the 4 s; the next call, at exactly 4 s, ends the pause.
  EXPECT_FALSE(pause.ends(t0 + std::chrono::milliseconds(3999)));
  EXPECT_TRUE(pause.ends(t0 + std::chrono::seconds(4)));
  EXPECT_FALSE(pause.paused());
  EXPECT_FALSE(pause.resumeDue().has_value());
  EXPECT_FALSE(pause.ends(t0 + std::chrono::seconds(5)));
  // The one pause is used up, so even 100 percent does not start another.
  EXPECT_FALSE(pause.begins(100, t0 + std::chrono::seconds(5)));

  // Without a plan both questions are answered with false, whatever the percent or time.
  ui_auto::AutoPause none(std::nullopt);
  EXPECT_FALSE(none.begins(100, t0));
  EXPECT_FALSE(none.ends(t0 + std::chrono::hours(1)));
}

}  // namespace

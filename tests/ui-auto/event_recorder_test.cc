/*
 * Checks the JSON text that UI events are recorded as, and when it reaches the file. JsonArgs
 * joins typed values into a list without brackets, and EventRecorder adds one line per call with
 * its op and args until it is closed. The text tests read the output back with a JSON parser,
 * while the file test compares exact bytes.
 */
#include "modules/ui-auto/event_recorder.h"

#include <gtest/gtest.h>

#include <clocale>

#include "support/json_reader.h"
#include "support/temp_install.h"

namespace {

TEST(UiAutoEvents, StringsAreEscapedAndReadBack) {
  // The NUL case passes its length, less the terminator, because a string built from the bare
  // literal would end after "nul ".
  const std::string cases[] = {
      "plain",
      "quote \" and backslash \\",
      "new\nline\ttab\rreturn\b\f",
      std::string("nul \0 and \x01\x1f", sizeof "nul \0 and \x01\x1f" - 1),
      "\xEC\x9A\x94\xEC\xB2\xAD \xF0\x9F\x98\x80",
      "",
  };
  for (const std::string& text : cases) {
    std::string json = ui_auto::jsonString(text);
    std::optional<JsonValue> value = parseJson(json);
    ASSERT_TRUE(value.has_value()) << json;
    EXPECT_EQ(value->kind, JsonValue::Kind::kString);
    EXPECT_EQ(value->text, text) << json;
  }
}

TEST(UiAutoEvents, ArgumentsKeepTheirTypes) {
  // Korean text must come out as UTF-8 even in the "C" locale, so the conversion cannot lean on
  // the locale.
  std::setlocale(LC_ALL, "C");
  char program[] = "/opt/게임/launcher";
  char word[] = "varno";
  char* argv[] = {program, word, nullptr};
  ui_auto::JsonArgs args;
  args.number(-7).number(INT64_MAX).wide(L"주소 \"x\"").narrowText("\xEC\xA3\xBC").argv(3, argv);
  std::optional<JsonValue> value = parseJson("[" + args.text() + "]");
  ASSERT_TRUE(value.has_value()) << args.text();
  ASSERT_EQ(value->items.size(), 5u);
  EXPECT_EQ(value->items[0].integer(), -7);
  // A detour through double would round this to 2^63.
  EXPECT_EQ(value->items[1].integer(), INT64_MAX);
  EXPECT_EQ(value->items[2].text, "\xEC\xA3\xBC\xEC\x86\x8C \"x\"");
  EXPECT_EQ(value->items[3].text, "\xEC\xA3\xBC");
  ASSERT_EQ(value->items[4].items.size(), 3u);
  EXPECT_EQ(value->items[4].items[0].text, "/opt/\xEA\xB2\x8C\xEC\x9E\x84/launcher");
  // The count of 3 takes in argv's closing null pointer, which is recorded as null.
  EXPECT_EQ(value->items[4].items[2].kind, JsonValue::Kind::kNull);
}

TEST(UiAutoEvents, NothingIsWrittenAfterClose) {
  TempInstall folder;
  std::string path = folder.path("events.jsonl").string();
  // A line from before, to show that the recorder appends instead of truncating.
  folder.write("events.jsonl", "{\"op\":\"earlier\",\"args\":[]}\n");
  {
    ui_auto::EventRecorder recorder(path);
    EXPECT_TRUE(recorder.enabled());
    recorder.record("setGameReady", ui_auto::JsonArgs().number(1));
    recorder.close();
    // Dropped silently: the file below holds the 1 but not this 0.
    recorder.record("setGameReady", ui_auto::JsonArgs().number(0));
    EXPECT_FALSE(recorder.enabled());
  }
  EXPECT_EQ(folder.read("events.jsonl"),
            "{\"op\":\"earlier\",\"args\":[]}\n{\"op\":\"setGameReady\",\"args\":[1]}\n");
}

TEST(UiAutoEvents, UnopenableFileRecordsNothing) {
  ui_auto::EventRecorder recorder("/nonexistent-folder/events.jsonl");
  EXPECT_FALSE(recorder.enabled());
  recorder.record("run");  // must not crash
}

}  // namespace

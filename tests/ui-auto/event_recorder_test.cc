/*
 * Checks the recorder that writes UI calls as JSON lines, and the helpers that build the JSON. The
 * encoding tests are round trips: text goes through jsonString or JsonArgs, parseJson reads it
 * back, and the result is compared with the expected UTF-8. The file tests compare the file's
 * contents once the recorder is gone, or give a path that cannot be opened.
 */
#include "modules/ui-auto/event_recorder.h"

#include <gtest/gtest.h>

#include <clocale>

#include "platform/text_encoding.h"
#include "support/json_reader.h"
#include "support/temp_install.h"

namespace {

TEST(UiAutoEvents, StringsAreEscapedAndReadBack) {
  // The case with a NUL takes its length from sizeof less the terminator, or it would end at "nul
  // ".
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
#if defined(_WIN32)
  // The narrow encoding is the ANSI code page there: the program path and
  // the narrow line are given in code page 1252 (a Wine run's default) and
  // come out as UTF-8.
  if (platform::narrow(L"\u00E9") != "\xE9") GTEST_SKIP() << "the ANSI code page is not 1252";
  char program[] = "C:\\jeu\xE9\\launcher";
  const char* narrowLine = "\xE9t\xE9";
  const std::string narrowLineUtf8 = "\xC3\xA9t\xC3\xA9";
  const std::string programUtf8 = "C:\\jeu\xC3\xA9\\launcher";
#else
  // Even in the C locale the UTF-8 bytes must come out unchanged.
  std::setlocale(LC_ALL, "C");
  char program[] = "/opt/게임/launcher";
  const char* narrowLine = "\xEC\xA3\xBC";
  const std::string narrowLineUtf8 = "\xEC\xA3\xBC";
  const std::string programUtf8 = "/opt/\xEA\xB2\x8C\xEC\x9E\x84/launcher";
#endif
  char word[] = "varno";
  // The count passed to argv below is 3, so the null pointer is an element too and must come back
  // as a JSON null, not be dropped.
  char* argv[] = {program, word, nullptr};
  ui_auto::JsonArgs args;
  args.number(-7).number(INT64_MAX).wide(L"주소 \"x\"").narrowText(narrowLine).argv(3, argv);
  std::optional<JsonValue> value = parseJson("[" + args.text() + "]");
  ASSERT_TRUE(value.has_value()) << args.text();
  ASSERT_EQ(value->items.size(), 5u);
  EXPECT_EQ(value->items[0].integer(), -7);
  // Far above 2^53: a trip through a double would give 9223372036854775808.
  EXPECT_EQ(value->items[1].integer(), INT64_MAX);
  EXPECT_EQ(value->items[2].text, "\xEC\xA3\xBC\xEC\x86\x8C \"x\"");
  EXPECT_EQ(value->items[3].text, narrowLineUtf8);
  ASSERT_EQ(value->items[4].items.size(), 3u);
  EXPECT_EQ(value->items[4].items[0].text, programUtf8);
  EXPECT_EQ(value->items[4].items[2].kind, JsonValue::Kind::kNull);
}

TEST(UiAutoEvents, NothingIsWrittenAfterClose) {
  TempInstall folder;
  std::string path = folder.path("events.jsonl").string();
  folder.write("events.jsonl", "{\"op\":\"earlier\",\"args\":[]}\n");
  {
    // The block destroys the recorder before the file is read, so a line held back until then
    // would show up too.
    ui_auto::EventRecorder recorder(path);
    EXPECT_TRUE(recorder.enabled());
    recorder.record("setGameReady", ui_auto::JsonArgs().number(1));
    recorder.close();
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

// The limits prompt (key l) fed with the bytes a player types, through the
// same key decoder the drawing loop uses.
#include "modules/console-ui/limits_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/console-ui/key_decoder.h"

namespace {

using console_ui::LimitsPrompt;

// What one run of type() leaves behind. The limits are read from the prompt even when it was
// cancelled or is still typing.
struct Typed {
  LimitsPrompt::Outcome outcome = LimitsPrompt::Outcome::kTyping;
  int64_t down = -1, up = -1;
  std::wstring text;  // the prompt's row after the last key
};

// Feeds the bytes until the prompt ends; what it answered, or its row when
// it is still typing.
Typed type(int64_t down, int64_t up, const std::string& bytes) {
  LimitsPrompt prompt(down, up);
  console_ui::KeyDecoder decoder;
  std::vector<console_ui::Key> keys = decoder.feed(bytes);
  // A trailing Escape stays inside the decoder until flush(), so without this the cancel cases
  // would never see their last key.
  std::vector<console_ui::Key> rest = decoder.flush();
  keys.insert(keys.end(), rest.begin(), rest.end());
  Typed typed;
  for (const console_ui::Key& key : keys) {
    typed.outcome = prompt.feed(key);
    // Keys after the one that ends the prompt are dropped, so a finished prompt is not fed again.
    if (typed.outcome != LimitsPrompt::Outcome::kTyping) break;
  }
  typed.down = prompt.download();
  typed.up = prompt.upload();
  typed.text = prompt.text();
  return typed;
}

TEST(ConsoleUiLimitsPrompt, TypedAnswersBecomeTheLimits) {
  using Outcome = LimitsPrompt::Outcome;
  struct Case {
    const char* name;
    int64_t down, up;  // in force when the prompt opens
    std::string bytes;
    Outcome outcome;
    int64_t newDown, newUp;
  };
  // An answer takes effect at its own Enter: "512\r64" has download 512 but upload still 0, and an
  // Escape after "99\r" leaves download at 99, so only the outcome tells that the answers were
  // cancelled. In the backspace case 59 becomes 5, then 512, and 3 is replaced by 4. Its literal
  // is split after \x7f because the digits 12 would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"both typed, raw Enter", 0, 0, "512\r64\r", Outcome::kDone, 512, 64},
      {"both typed, line Enter", 0, 0, "512\n64\n", Outcome::kDone, 512, 64},
      {"empty answers keep both", 300, 20, "\r\r", Outcome::kDone, 300, 20},
      {"0 removes a limit", 300, 20, "0\r\r", Outcome::kDone, 0, 20},
      {"leading zeros", 0, 0, "0007\r00\r", Outcome::kDone, 7, 0},
      {"backspace (DEL) and ^H", 0, 0,
       "59\x7f"
       "12\r3\b4\r",
       Outcome::kDone, 512, 4},
      {"letters and arrows are ignored", 0, 0, "1x2\x1b[A3\r\r", Outcome::kDone, 123, 0},
      {"Escape cancels", 300, 20, "99\r\x1b", Outcome::kCancelled, 99, 20},
      {"Escape at once", 300, 20, "\x1b", Outcome::kCancelled, 300, 20},
      {"the ceiling is taken", 0, 0, "2097151\r\r", Outcome::kDone, 2097151, 0},
      {"above the ceiling is refused", 0, 0, "2097152\r", Outcome::kTyping, 0, 0},
      {"at most seven digits", 0, 0, "123456789\r\r", Outcome::kDone, 1234567, 0},
      {"not yet confirmed", 0, 0, "512\r64", Outcome::kTyping, 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Typed typed = type(c.down, c.up, c.bytes);
    EXPECT_EQ(typed.outcome, c.outcome);
    EXPECT_EQ(typed.down, c.newDown);
    EXPECT_EQ(typed.up, c.newUp);
  }
}

TEST(ConsoleUiLimitsPrompt, RowSaysWhatIsAskedAndWhatIsInForce) {
  // The typed digits follow the colon, with an underscore as the cursor.
  Typed first = type(256, 0, "12");
  EXPECT_NE(first.text.find(L"Download limit"), std::wstring::npos) << first.text;
  EXPECT_NE(first.text.find(L"now 256 KiB/s"), std::wstring::npos) << first.text;
  EXPECT_NE(first.text.find(L": 12_"), std::wstring::npos) << first.text;
  // An empty answer keeps 256 and moves on to the upload question, where a limit of 0 reads as
  // none.
  Typed second = type(256, 0, "\r");
  EXPECT_NE(second.text.find(L"Upload limit"), std::wstring::npos) << second.text;
  EXPECT_NE(second.text.find(L"now none"), std::wstring::npos) << second.text;
  // 9999999 has the seven digits that can be typed but exceeds 2097151, so it is Enter that
  // refuses it and makes the row name the ceiling.
  Typed refused = type(0, 0, "9999999\r");
  EXPECT_NE(refused.text.find(L"at most 2097151"), std::wstring::npos) << refused.text;
  // The first edit after a refusal takes the message away again.
  Typed retyped = type(0, 0, "9999999\r\x7f");
  EXPECT_EQ(retyped.text.find(L"at most"), std::wstring::npos) << retyped.text;
}

}  // namespace

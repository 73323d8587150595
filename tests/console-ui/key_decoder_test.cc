/*
 * Checks how console_ui::KeyDecoder turns raw terminal bytes into keys, also when an escape
 * sequence arrives in pieces. describe() writes a character as itself and other kinds as a tag, so
 * a whole key list compares as one string. feed() returns the keys completed so far and holds back
 * an unfinished sequence; flush() ends the wait, which turns a held lone Escape into a key.
 */
#include "modules/console-ui/key_decoder.h"

#include <gtest/gtest.h>

namespace {

using console_ui::KeyKind;

std::string describe(const std::vector<console_ui::Key>& keys) {
  std::string out;
  for (const console_ui::Key& key : keys) {
    switch (key.kind) {
      case KeyKind::kCharacter:
        out += key.character;
        break;
      case KeyKind::kUp:
        out += "<up>";
        break;
      case KeyKind::kDown:
        out += "<down>";
        break;
      case KeyKind::kPageUp:
        out += "<pgup>";
        break;
      case KeyKind::kPageDown:
        out += "<pgdn>";
        break;
      case KeyKind::kHome:
        out += "<home>";
        break;
      case KeyKind::kEnd:
        out += "<end>";
        break;
      case KeyKind::kEscape:
        out += "<esc>";
        break;
      case KeyKind::kOther:
        out += "<?>";
        break;
    }
  }
  return out;
}

TEST(ConsoleUiKeys, SequencesAreNeverTakenForLetters) {
  struct Case {
    const char* bytes;
    const char* keys;
  };
  // Capitals come out in lower case, and an unknown sequence is swallowed whole: \x1b[1;5C gives
  // one <?>, and the s after it is still a key.
  const Case cases[] = {
      {"csq", "csq"},
      {"CSQ", "csq"},
      {"\x1b[A\x1b[B", "<up><down>"},
      {"\x1b[C\x1b[D", "<?><?>"},  // right and left arrows hold C and D: no check, no key
      {"\x1bOA\x1bOH\x1bOF", "<up><home><end>"},
      {"\x1b[5~\x1b[6~\x1b[1~\x1b[4~", "<pgup><pgdn><home><end>"},
      {"\x1b[1;5C"
       "s",
       "<?>s"},
      {"\x1bq", "<esc>q"},
  };
  for (const Case& c : cases) {
    console_ui::KeyDecoder decoder;
    EXPECT_EQ(describe(decoder.feed(c.bytes)), c.keys) << c.bytes;
    // A complete sequence must leave no pending Escape behind.
    EXPECT_EQ(describe(decoder.flush()), "");
  }
}

TEST(ConsoleUiKeys, SequenceSplitAcrossReads) {
  console_ui::KeyDecoder decoder;
  // The last byte may begin a sequence, so only s comes out; "[" and "5~" then complete it as page
  // up.
  EXPECT_EQ(describe(decoder.feed("s\x1b")), "s");
  EXPECT_EQ(describe(decoder.feed("[")), "");
  EXPECT_EQ(describe(decoder.feed("5~c")), "<pgup>c");
  EXPECT_EQ(describe(decoder.feed("\x1b")), "");
  EXPECT_EQ(describe(decoder.flush()), "<esc>");
}

}  // namespace

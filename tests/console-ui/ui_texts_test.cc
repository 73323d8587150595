/*
 * Checks the text helpers of the console screen one by one, mostly with tables of inputs and exact
 * results. They turn status words, rates, times and percentages into what the player reads, and
 * then measure, cut, pad, wrap and clean text for the terminal. Many rows sit on both sides of a
 * limit where the unit, the rounding or the cut changes. Fitting and wrapping count terminal
 * columns, so those tests set the C locale first.
 */
#include "modules/console-ui/ui_texts.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>

namespace {

using console_ui::Tone;

TEST(ConsoleUiTexts, EveryStatusWordHasASentence) {
  struct Case {
    const wchar_t* status;
    const wchar_t* sentence;
    Tone tone;
  };
  // The code moves from the status into parentheses at the end of the sentence. It has to stay
  // visible because some codes share a reason: 1 and 2, 6 and 7, 20 and 25. Text after another
  // known word is kept the same way, as in "EXTRACTING 3", while an unknown word passes through
  // unchanged.
  const Case cases[] = {
      {L"READY_UPDATE.", L"Looking for updates.", Tone::kNormal},
      {L"DOWNLOADING.", L"Downloading an update.", Tone::kNormal},
      {L"ARRANGEMENT.", L"Verifying the downloaded update.", Tone::kNormal},
      {L"EXTRACTING", L"Installing the update.", Tone::kNormal},
      {L"FILE_CHECK_START.", L"Checking the game files.", Tone::kNormal},
      {L"UPDATE_COMPLETE.", L"Ready to play.", Tone::kGood},
      {L"UPDATE_ERROR.", L"The update failed.", Tone::kBad},
      {L"UPDATE_ERROR.code : 1", L"The update failed: the update's seal could not be opened (code : 1).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 2", L"The update failed: the update's seal could not be opened (code : 2).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 3", L"The update failed: the downloaded update could not be read (code : 3).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 4", L"The update failed: the downloaded update is damaged (code : 4).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 5", L"The update failed: the update servers could not be reached (code : 5).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 6", L"The update failed: the update could not be downloaded (code : 6).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 7", L"The update failed: the update could not be downloaded (code : 7).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 8", L"The update failed: the update could not be saved (code : 8).", Tone::kBad},
      {L"UPDATE_ERROR.code : 9", L"The update failed: there is not enough disk space (code : 9).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 10",
       L"The update failed: the list of game files could not be downloaded (code : 10).", Tone::kBad},
      {L"UPDATE_ERROR.code : 11", L"The update failed: the list of game files is damaged (code : 11).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 12", L"The update failed: some game files could not be repaired (code : 12).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 13", L"The update failed: the game folder cannot be written (code : 13).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 15",
       L"The update failed: the update is not signed by the game's publisher (code : 15).", Tone::kBad},
      {L"UPDATE_ERROR.code : 18", L"The update failed: a downloaded file is not the publisher's (code : 18).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 20", L"The update failed: the update could not be installed (code : 20).",
       Tone::kBad},
      {L"UPDATE_ERROR.code : 25", L"The update failed: the update could not be installed (code : 25).",
       Tone::kBad},
      // A code this UI does not know is shown as it came.
      {L"UPDATE_ERROR.code : 99", L"The update failed (code : 99).", Tone::kBad},
      {L"EXTRACTING 3", L"Installing the update. (3)", Tone::kNormal},
      {L"", L"Starting.", Tone::kNormal},
      {L"SOMETHING_NEW.", L"SOMETHING_NEW.", Tone::kNormal},
      {L"update_complete.", L"update_complete.", Tone::kNormal},  // words are case-sensitive
  };
  for (const Case& c : cases) {
    console_ui::StatusText text = console_ui::describeStatus(c.status);
    EXPECT_EQ(text.sentence, c.sentence) << std::wstring(c.status).size();
    EXPECT_EQ(text.tone, c.tone) << text.sentence.size();
  }
}

// Completion has to match to the last character, so a missing full stop or an extra blank does not
// end the update. An error also ends it when a code follows.
TEST(ConsoleUiTexts, OnlyCompletionAndErrorsEndTheUpdate) {
  EXPECT_TRUE(console_ui::endsUpdate(L"UPDATE_COMPLETE."));
  EXPECT_TRUE(console_ui::endsUpdate(L"UPDATE_ERROR."));
  EXPECT_TRUE(console_ui::endsUpdate(L"UPDATE_ERROR.code : 4"));
  EXPECT_FALSE(console_ui::endsUpdate(L"UPDATE_COMPLETE"));
  EXPECT_FALSE(console_ui::endsUpdate(L"UPDATE_COMPLETE. "));
  EXPECT_FALSE(console_ui::endsUpdate(L"FILE_CHECK_START."));
  EXPECT_FALSE(console_ui::endsUpdate(L""));
}

TEST(ConsoleUiTexts, RatesInHumanUnits) {
  struct Case {
    int64_t rate;
    const wchar_t* text;
  };
  // The unit is chosen after rounding to one decimal. 1048524 is 1023.949 KiB and still rounds
  // down to 1023.9, the last value to do so; 1048575 would round to 1024.0 and moves up to 1.0
  // MiB. Negative rates count as 0.
  const Case cases[] = {
      {-5, L"0 B/s"},
      {0, L"0 B/s"},
      {1023, L"1023 B/s"},
      {1024, L"1.0 KiB/s"},
      {1536, L"1.5 KiB/s"},
      {1048524, L"1023.9 KiB/s"},
      {1048575, L"1.0 MiB/s"},  // would round to 1024.0 KiB/s
      {5 * 1048576 + 524288, L"5.5 MiB/s"},
      {1073741824, L"1.0 GiB/s"},
      {INT32_MAX, L"2.0 GiB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(console_ui::formatRate(c.rate), c.text) << c.rate;
}

// The launcher's time left for the whole update: nothing while it cannot be
// estimated, seconds under a minute, whole minutes (rounded up) under an
// hour, hours and minutes up to 99 hours.
TEST(ConsoleUiTexts, TimeLeft) {
  struct Case {
    int64_t seconds;
    const wchar_t* text;
  };
  // Here too rounding comes before the choice of unit: 3541 seconds are 59.02 minutes, rounded up
  // to 60, and so read 1 h. Zero minutes are left out after the hours, and 0 seconds still show as
  // 1 s. INT64_MAX guards the rounding, since adding to it before dividing would overflow.
  const Case cases[] = {
      {-1, L""},
      {-5, L""},
      {0, L"1 s left"},
      {1, L"1 s left"},
      {45, L"45 s left"},
      {59, L"59 s left"},
      {60, L"1 min left"},
      {61, L"2 min left"},
      {12 * 60, L"12 min left"},
      {3540, L"59 min left"},
      {3541, L"1 h left"},
      {3600, L"1 h left"},
      {3601, L"1 h 1 min left"},
      {2 * 3600 + 5 * 60, L"2 h 5 min left"},
      {99 * 3600, L"99 h left"},
      {99 * 3600 + 1, L"more than 99 h left"},
      {INT64_MAX, L"more than 99 h left"},
  };
  for (const Case& c : cases) EXPECT_EQ(console_ui::formatTimeLeft(c.seconds), c.text) << c.seconds;
}

TEST(ConsoleUiTexts, PercentIsRoundedDownAndClamped) {
  struct Case {
    int64_t done, total;
    int percent;
  };
  // A total of zero or less gives 0 instead of a division by zero, and a done value outside the
  // range is clamped. 100 appears only once done reaches total: 999 of 1000 is 99. Multiplying
  // done by 100 first would overflow in the last three rows.
  const Case cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {5, -1, 0},
      {-1, 10, 0},
      {0, 1, 0},
      {1, 1, 100},
      {20, 10, 100},
      {5, 10, 50},
      {999, 1000, 99},
      {1, 3, 33},
      {50000, 100000, 50},
      {INT64_MAX - 1, INT64_MAX, 99},  // large totals must not overflow
      {INT64_MAX / 2, INT64_MAX, 49},
      {INT64_MAX, INT64_MAX, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(console_ui::percentOf(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(ConsoleUiTexts, ProgressBarFillsItsWidth) {
  // The width includes both brackets, so 6 leaves four cells and 50 percent fills two. Percentages
  // outside 0 to 100 are clamped.
  EXPECT_EQ(console_ui::progressBar(0, 6), L"[----]");
  EXPECT_EQ(console_ui::progressBar(50, 6), L"[##--]");
  EXPECT_EQ(console_ui::progressBar(100, 6), L"[####]");
  EXPECT_EQ(console_ui::progressBar(150, 6), L"[####]");
  EXPECT_EQ(console_ui::progressBar(-3, 6), L"[----]");
  // The brackets stay even when no width is left for them.
  EXPECT_EQ(console_ui::progressBar(40, 0), L"[]");
}

TEST(ConsoleUiTexts, KoreanTakesTwoColumnsWhenFitted) {
  std::setlocale(LC_ALL, "C");  // narrow is UTF-8: the ellipsis is one column
  // Two Korean characters of two columns each, a blank and a letter: 4 + 1 + 1.
  EXPECT_EQ(console_ui::columnsOf(L"요청 a"), 6);
  EXPECT_EQ(console_ui::fitToWidth(L"요청 주소", 9), L"요청 주소");
  // The full text takes 9 columns. Cut to 8, three characters and the blank use 7 and the ellipsis
  // the last one.
  EXPECT_EQ(console_ui::fitToWidth(L"요청 주소", 8), L"요청 주\u2026");
  // Six columns remain beside the ellipsis; the next character would need columns 6 and 7, so the
  // result is only 6 columns wide.
  EXPECT_EQ(console_ui::fitToWidth(L"요청 주소", 7), L"요청 \u2026");  // a wide character never half fits
  EXPECT_EQ(console_ui::fitToWidth(L"abc", 0), L"");
  EXPECT_EQ(console_ui::padToWidth(L"요", 4), L"요  ");
}

TEST(ConsoleUiTexts, WrapsAtBlanks) {
  std::setlocale(LC_ALL, "C");
  using Rows = std::vector<std::wstring>;
  EXPECT_EQ(console_ui::wrapToWidth(L"end it and go on? [y/n]", 30, 3), Rows{L"end it and go on? [y/n]"});
  // The arguments are the width and the most rows allowed. "go on? [y/n]" has 12 columns, so the
  // answer keys move to a third row.
  EXPECT_EQ(console_ui::wrapToWidth(L"end it and go on? [y/n]", 10, 3),
            (Rows{L"end it and", L"go on?", L"[y/n]"}));
  // With two rows allowed, the last one takes all the remaining text and is cut to 10 columns with
  // an ellipsis.
  EXPECT_EQ(console_ui::wrapToWidth(L"end it and go on? [y/n]", 10, 2),
            (Rows{L"end it and", L"go on? [y\u2026"}));
  // A word wider than the row is broken inside, by columns: four letters fit here, but only two
  // Korean characters below.
  EXPECT_EQ(console_ui::wrapToWidth(L"abcdefghij", 4, 3), (Rows{L"abcd", L"efgh", L"ij"}));
  EXPECT_EQ(console_ui::wrapToWidth(L"다른 실행기", 4, 3), (Rows{L"다른", L"실행", L"기"}));
}

TEST(ConsoleUiTexts, ControlCharactersCannotReachTheTerminal) {
  // A tab becomes a blank and the other control characters a question mark each. With its Escape
  // replaced, [2J is plain text and no longer clears the screen; \x9b is the one-character form of
  // Escape and [.
  EXPECT_EQ(console_ui::sanitize(L"a\x1b[2Jb\tc\rd\x7f\x9b"), L"a?[2Jb c?d??");
}

}  // namespace

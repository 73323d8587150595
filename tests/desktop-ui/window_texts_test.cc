/*
 * Tables of inputs and expected results pin down how update state becomes what the player reads:
 * status words become sentences with a tone and a moment, byte rates and seconds become short
 * texts, and amounts done become bar positions. The tests share no state and can run in any order.
 * Wording, rounding and limits are compared exactly, so a changed text or rounding rule has to be
 * changed here as well.
 */
#include "modules/desktop-ui/window_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace desktop_ui {
namespace {

TEST(DesktopWindowTexts, StatusWordsBecomeSentencesWithTheirTone) {
  struct Case {
    const wchar_t* status;
    const wchar_t* sentence;
    Tone tone;
    const char* moment;
  };
  const Case cases[] = {
      {L"", L"Starting.", Tone::kNormal, "status"},
      {L"READY_UPDATE.", L"Looking for updates.", Tone::kNormal, "ready-update"},
      {L"DOWNLOADING.", L"Downloading the update.", Tone::kNormal, "downloading"},
      {L"ARRANGEMENT.", L"Checking the downloaded update.", Tone::kNormal, "arrangement"},
      {L"EXTRACTING", L"Installing the update.", Tone::kNormal, "extracting"},
      {L"FILE_CHECK_START.", L"Checking the game files.", Tone::kNormal, "file-check-start"},
      {L"UPDATE_COMPLETE.", L"Ready to play.", Tone::kGood, "update-complete"},
      {L"UPDATE_ERROR.", L"The update failed.", Tone::kBad, "update-error"},
      // The patch cycle's codes, joined without a blank.
      {L"UPDATE_ERROR.code : 2", L"The update failed. The update's signature could not be verified (code 2).",
       Tone::kBad, "update-error"},
      {L"UPDATE_ERROR.code : 4", L"The update failed. The downloaded update is damaged (code 4).", Tone::kBad,
       "update-error"},
      {L"UPDATE_ERROR.code : 5", L"The update failed. The update servers could not be reached (code 5).",
       Tone::kBad, "update-error"},
      {L"UPDATE_ERROR.code : 7", L"The update failed. The update could not be downloaded (code 7).",
       Tone::kBad, "update-error"},
      {L"UPDATE_ERROR.code : 8", L"The update failed. The update could not be saved (code 8).", Tone::kBad,
       "update-error"},
      {L"UPDATE_ERROR.code : 9", L"The update failed. There is not enough disk space (code 9).", Tone::kBad,
       "update-error"},
      {L"UPDATE_ERROR.code : 11", L"The update failed. The list of game files is damaged (code 11).",
       Tone::kBad, "update-error"},
      {L"UPDATE_ERROR.code : 12", L"The update failed. Some game files could not be repaired (code 12).",
       Tone::kBad, "update-error"},
      {L"UPDATE_ERROR.code : 13", L"The update failed. The game folder cannot be written (code 13).",
       Tone::kBad, "update-error"},
      {L"UPDATE_ERROR.code : 17", L"The update failed. The update servers offer an older release (code 17).",
       Tone::kBad, "update-error"},
      {L"UPDATE_ERROR.code : 23", L"The update failed. The update could not be installed (code 23).",
       Tone::kBad, "update-error"},
      // Unknown details, codes and words are shown as they came.
      {L"UPDATE_ERROR.code : 99", L"The update failed. code : 99", Tone::kBad, "update-error"},
      {L"UPDATE_ERROR. disk full", L"The update failed. disk full", Tone::kBad, "update-error"},
      {L"SOMETHING_NEW.", L"SOMETHING_NEW.", Tone::kNormal, "status"},
  };
  // The expected texts are plain character pointers, so the results have to be string objects for
  // EXPECT_EQ to compare characters and not addresses.
  for (const Case& c : cases) {
    const StatusText text = describeStatus(c.status);
    EXPECT_EQ(text.sentence, c.sentence) << c.moment;
    EXPECT_EQ(text.tone, c.tone) << c.moment;
    EXPECT_EQ(momentOf(c.status), c.moment);
  }
}

// The complete word has to match as a whole, so "UPDATE_COMPLETE.x" does not end an update. The
// error word is matched at the start only, because a code or other detail may follow it.
TEST(DesktopWindowTexts, OnlyCompleteAndErrorEndAnUpdate) {
  EXPECT_TRUE(endsUpdate(L"UPDATE_COMPLETE."));
  EXPECT_TRUE(endsUpdate(L"UPDATE_ERROR."));
  EXPECT_TRUE(endsUpdate(L"UPDATE_ERROR.code : 1"));
  EXPECT_FALSE(endsUpdate(L"UPDATE_COMPLETE.x"));
  EXPECT_FALSE(endsUpdate(L"DOWNLOADING."));
  EXPECT_FALSE(endsUpdate(L"FILE_CHECK_START."));
  EXPECT_FALSE(endsUpdate(L""));
}

// A negative rate reads as zero. Each unit starts at 1024 of the one below: 1023 stays in bytes,
// and 1536 / 1024 gives 1.5 KiB/s. Small scaled values have one decimal and 150 has none. GiB is
// the largest unit, so 2048 GiB/s is not turned into a higher one.
TEST(DesktopWindowTexts, RatesInHumanUnits) {
  const std::pair<int64_t, const wchar_t*> cases[] = {
      {-5, L"0 B/s"},
      {0, L"0 B/s"},
      {1023, L"1023 B/s"},
      {1024, L"1.0 KiB/s"},
      {1536, L"1.5 KiB/s"},
      {150 * 1024, L"150 KiB/s"},
      {5 * 1024 * 1024 + 512 * 1024, L"5.5 MiB/s"},
      {int64_t{3} << 30, L"3.0 GiB/s"},
      {int64_t{2048} << 30, L"2048 GiB/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(formatRate(rate), text) << rate;
}

// There is no answer when nothing is left, when the amount done is negative or when the rate is
// not positive. Otherwise the division rounds up: 1001 bytes at 100 give 11 seconds. The last row
// leaves no headroom, so adding the rate to the amount before subtracting one would overflow.
TEST(DesktopWindowTexts, RemainingTimeOnlyForAPendingAmountAtAPositiveRate) {
  struct Case {
    int64_t done, total, rate;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {0, 1000, 100, 10},
      {0, 1001, 100, 11},  // rounded up: never "0 s left" while bytes remain
      {999, 1000, 100, 1},
      {1000, 1000, 100, std::nullopt},
      {1200, 1000, 100, std::nullopt},
      {0, 1000, 0, std::nullopt},
      {0, 1000, -1, std::nullopt},
      {-1, 1000, 100, std::nullopt},
      {0, 0, 100, std::nullopt},
      {0, std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remainingSeconds(c.done, c.total, c.rate), c.seconds)
        << c.done << "/" << c.total << " at " << c.rate;
  }
  // From one hour on the seconds are dropped: 2 h 5 min 9 s reads "2 h 5 min left". Exactly 99
  // hours is still spelled out, and one second more gives the open-ended text.
  const std::pair<int64_t, const wchar_t*> texts[] = {
      {0, L"0 s left"},
      {59, L"59 s left"},
      {60, L"1 min 0 s left"},
      {200, L"3 min 20 s left"},
      {3600 * 2 + 5 * 60 + 9, L"2 h 5 min left"},
      {99 * 3600, L"99 h 0 min left"},
      {99 * 3600 + 1, L"more than 99 h left"},
  };
  for (const auto& [seconds, text] : texts) EXPECT_EQ(formatRemaining(seconds), text) << seconds;
}

// The value is the share done in thousandths, rounded down, so 1 of 3 gives 333 and an unfinished
// amount never shows a full bar. A total or an amount of zero or less gives 0, and anything past
// the total stays at full scale. The kMax rows fail if the amount is multiplied by the scale in 64
// bits, since that product overflows.
TEST(DesktopWindowTexts, BarValuesAreExactOverTheWholeRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t done, total;
    int value;
  };
  const Case cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {5, -1, 0},
      {-5, 10, 0},
      {0, 1, 0},
      {1, 1, kBarScale},
      {2, 1, kBarScale},
      {1, 2, 500},
      {999, 1000, 999},
      {1, 3, 333},
      {50, 100000, 0},
      {kMax - 1, kMax, 999},
      {kMax / 2, kMax, 499},
      {kMax, kMax, kBarScale},
  };
  for (const Case& c : cases) EXPECT_EQ(barValue(c.done, c.total), c.value) << c.done << "/" << c.total;
}

}  // namespace
// The launcher's time left for the whole update, as the console shows it.
TEST(DesktopWindowTexts, TimeLeftOfTheWholeUpdate) {
  // Unlike formatRemaining, this text rounds up to whole minutes from one minute on: 61 s reads 2
  // min, and 3541 s (59 min 1 s) becomes 60 min, shown as "1 h left" without its zero minutes.
  // Zero still reads as one second, and a negative value gives no text.
  const std::pair<int64_t, const wchar_t*> texts[] = {
      {-1, L""},
      {0, L"1 s left"},
      {45, L"45 s left"},
      {60, L"1 min left"},
      {61, L"2 min left"},
      {12 * 60, L"12 min left"},
      {3541, L"1 h left"},
      {3601, L"1 h 1 min left"},
      {2 * 3600 + 5 * 60, L"2 h 5 min left"},
      {99 * 3600 + 1, L"more than 99 h left"},
  };
  for (const auto& [seconds, text] : texts) EXPECT_EQ(formatTimeLeft(seconds), text) << seconds;
}

}  // namespace desktop_ui

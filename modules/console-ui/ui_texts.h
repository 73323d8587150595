// Player-facing texts of the console UI: the sentence for each status word,
// human download rates, percentages and bars, and fitting text to a terminal
// row (double-width Hangul/CJK counted as two columns, control characters
// replaced so that server-supplied text cannot move the cursor or change the
// terminal's state). Pure functions on values; any thread.
#ifndef LAUNCHER_CONSOLE_UI_UI_TEXTS_H
#define LAUNCHER_CONSOLE_UI_UI_TEXTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/ui-auto/time_left_text.h"

namespace console_ui {

enum class Tone { kNormal, kGood, kBad };

struct StatusText {
  std::wstring sentence;
  Tone tone = Tone::kNormal;
};

// "UPDATE_COMPLETE." -> "Ready to play.", "UPDATE_ERROR.code : 4" -> the
// failure with what code 4 means. Text after a known word is its detail.
// An empty status means nothing has been reported yet; unknown words are
// shown as they came.
StatusText describeStatus(std::wstring_view status);

// True for "UPDATE_COMPLETE." and every status beginning with "UPDATE_ERROR.".
bool endsUpdate(std::wstring_view status);

// 512 -> "512 B/s", 1536 -> "1.5 KiB/s", then MiB/s and GiB/s. Negative
// rates show as 0 B/s.
std::wstring formatRate(int64_t bytesPerSecond);

// The time left for the whole update, shared by both UIs.
using ui_auto::formatTimeLeft;

// Whole percent of done/total, rounded down, clamped to 0..100; 0 when total
// is not positive. Exact for the whole int64_t range.
int percentOf(int64_t done, int64_t total);

// "[####------]" with width characters in total (at least the brackets).
std::wstring progressBar(int percent, int width);

// Columns a character takes on a terminal: 0 for combining marks, 2 for
// wide East Asian characters, 1 otherwise.
int columnsOf(wchar_t c);
int columnsOf(std::wstring_view text);

// Tabs become a blank, other control characters (C0, DEL, C1) become '?'.
std::wstring sanitize(std::wstring_view text);

// Sanitized text cut to at most width columns; a cut line ends in an
// ellipsis mark. Never longer than width columns.
std::wstring fitToWidth(std::wstring_view text, int width);

// Same, padded with blanks to exactly width columns.
std::wstring padToWidth(std::wstring_view text, int width);

// Sanitized text broken at blanks into rows of at most width columns, at
// most maxRows of them (the last one cut with an ellipsis when needed).
std::vector<std::wstring> wrapToWidth(std::wstring_view text, int width, int maxRows);

}  // namespace console_ui

#endif  // LAUNCHER_CONSOLE_UI_UI_TEXTS_H

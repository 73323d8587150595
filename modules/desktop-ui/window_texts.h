// Player-facing texts of the desktop window: the sentence and tone for each
// status word, download rates in human units, the remaining time of a
// download, and the scaling of 64-bit progress pairs to a progress bar.
// Pure functions on values; any thread.
#ifndef LAUNCHER_DESKTOP_UI_WINDOW_TEXTS_H
#define LAUNCHER_DESKTOP_UI_WINDOW_TEXTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modules/ui-auto/time_left_text.h"

namespace desktop_ui {

// How the status is shown: kGood and kBad get the success and failure icons.
enum class Tone { kNormal, kGood, kBad };

struct StatusText {
  std::wstring sentence;
  Tone tone = Tone::kNormal;
};

// "UPDATE_COMPLETE." -> "Ready to play.", "UPDATE_ERROR.code : 4" -> the
// failure with what code 4 means. Text after a known word is its detail. An
// empty status means nothing has been reported yet; an unknown word is shown
// as it came.
StatusText describeStatus(std::wstring_view status);

// True for "UPDATE_COMPLETE." and every status beginning with "UPDATE_ERROR.".
bool endsUpdate(std::wstring_view status);

// The name of the moment a status marks, used for screenshot files:
// "DOWNLOADING." -> "downloading", "UPDATE_ERROR.code : 1" -> "update-error",
// anything unknown -> "status".
std::string momentOf(std::wstring_view status);

// 512 -> "512 B/s", 1536 -> "1.5 KiB/s", then MiB/s and GiB/s. Negative rates
// show as 0 B/s.
std::wstring formatRate(int64_t bytesPerSecond);

// Seconds until done reaches total at the given rate, rounded up; none when
// the rate is not positive or done/total is not a pending amount.
std::optional<int64_t> remainingSeconds(int64_t done, int64_t total, int64_t bytesPerSecond);

// "12 s left", "3 min 20 s left", "2 h 5 min left"; beyond 99 hours
// "more than 99 h left".
std::wstring formatRemaining(int64_t seconds);

// The time left for the whole update, shared by both UIs.
using ui_auto::formatTimeLeft;

// Progress bars run from 0 to kBarScale.
inline constexpr int kBarScale = 1000;

// done/total scaled to 0..kBarScale, rounded down and clamped; 0 when total
// is not positive. Exact for the whole int64_t range.
int barValue(int64_t done, int64_t total);

}  // namespace desktop_ui

#endif  // LAUNCHER_DESKTOP_UI_WINDOW_TEXTS_H

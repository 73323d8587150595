/*
 * Words a number of seconds as a short phrase, coarser as the time grows.
 */
#include "modules/ui-auto/time_left_text.h"

#include <algorithm>

namespace ui_auto {

std::wstring formatTimeLeft(int64_t seconds) {
  if (seconds < 0) return std::wstring();
  if (seconds < 60) return std::to_wstring(std::max<int64_t>(seconds, 1)) + L" s left";
  if (seconds > int64_t{99} * 3600) return L"more than 99 h left";
  // Rounding up can reach the next unit: 3541 s becomes 60 minutes and shows as "1 h left".
  const int64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return std::to_wstring(minutes) + L" min left";
  const int64_t hours = minutes / 60;
  const int64_t rest = minutes % 60;
  return std::to_wstring(hours) + L" h" + (rest > 0 ? L" " + std::to_wstring(rest) + L" min" : L"") +
         L" left";
}

}  // namespace ui_auto

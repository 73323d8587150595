// formatTimeLeft: the time left for the whole update as both shipped UIs
// show it beside the rate. A pure function; any thread.
#ifndef LAUNCHER_UI_AUTO_TIME_LEFT_TEXT_H
#define LAUNCHER_UI_AUTO_TIME_LEFT_TEXT_H

#include <cstdint>
#include <string>

namespace ui_auto {

// The time the whole update still needs, as reported by the launcher:
// "45 s left" under a minute (at least "1 s left"), "12 min left" under an
// hour (minutes rounded up), "2 h 5 min left" up to 99 hours, then "more
// than 99 h left"; empty for a negative value (not estimable: show nothing).
std::wstring formatTimeLeft(int64_t seconds);

}  // namespace ui_auto

#endif  // LAUNCHER_UI_AUTO_TIME_LEFT_TEXT_H

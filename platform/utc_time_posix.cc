/*
 * Wraps gmtime_r, which fills the caller's struct, and timegm, which normalises its argument, here
 * a by-value copy the caller never sees.
 */
#include "platform/utc_time.h"

namespace platform {

bool utcFields(int64_t seconds, std::tm& fields) {
  const auto time = static_cast<std::time_t>(seconds);
  return ::gmtime_r(&time, &fields) != nullptr;
}

std::optional<int64_t> utcSeconds(std::tm fields) {
  std::time_t seconds = ::timegm(&fields);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

}  // namespace platform

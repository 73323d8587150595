#include <time.h>

#include "platform/utc_time.h"

namespace platform {

// The 64-bit forms: a 32-bit build's time_t ends in 2038.
bool utcFields(int64_t seconds, std::tm& fields) {
  const auto time = static_cast<__time64_t>(seconds);
  return ::_gmtime64_s(&fields, &time) == 0;
}

std::optional<int64_t> utcSeconds(std::tm fields) {
  __time64_t seconds = ::_mkgmtime64(&fields);
  if (seconds == -1) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

}  // namespace platform

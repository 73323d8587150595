/*
 * Turns the current time into local calendar fields held in the caller's own copy.
 */
#include "platform/local_time.h"

namespace platform {

std::tm localTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm fields{};
  if (::localtime_r(&now, &fields) == nullptr) return std::tm{};
  return fields;
}

}  // namespace platform

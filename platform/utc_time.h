// Conversions between seconds since 1970 (UTC) and calendar fields in UTC,
// whatever the process's time zone: the release manifest's times.
//
// Stateless; any thread (no shared buffer is used).
#ifndef LAUNCHER_PLATFORM_UTC_TIME_H
#define LAUNCHER_PLATFORM_UTC_TIME_H

#include <cstdint>
#include <ctime>
#include <optional>

namespace platform {

// gmtime_r: the fields of seconds; false when the system cannot represent
// it (fields then unspecified).
bool utcFields(int64_t seconds, std::tm& fields);

// timegm: the seconds of the fields, read as UTC; fields out of their range
// are carried over as mktime does (day 32 of January is February 1).
// nullopt when the result cannot be represented.
std::optional<int64_t> utcSeconds(std::tm fields);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_UTC_TIME_H

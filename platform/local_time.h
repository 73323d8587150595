// The wall clock in local time, as calendar fields.
//
// Stateless; any thread (localtime_r).
#ifndef LAUNCHER_PLATFORM_LOCAL_TIME_H
#define LAUNCHER_PLATFORM_LOCAL_TIME_H

#include <ctime>

namespace platform {

// Now, in the process's time zone. All fields zero when the clock cannot
// be converted.
std::tm localTimeNow();

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_LOCAL_TIME_H

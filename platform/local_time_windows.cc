#include <windows.h>

#include "platform/local_time.h"

namespace platform {

std::tm localTimeNow() {
  // GetLocalTime applies the system's time zone and daylight rules, which
  // is what the player's clock shows; the C run time would follow TZ.
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  if (now.wYear < 1900 || now.wMonth < 1 || now.wMonth > 12) return std::tm{};
  std::tm fields{};
  fields.tm_year = now.wYear - 1900;
  fields.tm_mon = now.wMonth - 1;
  fields.tm_mday = now.wDay;
  fields.tm_hour = now.wHour;
  fields.tm_min = now.wMinute;
  fields.tm_sec = now.wSecond;
  fields.tm_wday = now.wDayOfWeek;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int year = now.wYear;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  fields.tm_yday = kDaysBefore[now.wMonth - 1] + now.wDay - 1 + (leap && now.wMonth > 2 ? 1 : 0);
  TIME_ZONE_INFORMATION zone{};
  DWORD kind = ::GetTimeZoneInformation(&zone);
  fields.tm_isdst = kind == TIME_ZONE_ID_DAYLIGHT ? 1 : kind == TIME_ZONE_ID_INVALID ? -1 : 0;
  return fields;
}

}  // namespace platform

// Where report records go and the nation code they carry. The values come
// from a provider function, by default the installation's settings
// (report.server of launcher/operator.cfg, the nation code of the launcher
// options); tests and tools may give the values directly instead.
//
// Any thread; the provider and the explicit values are guarded by a mutex.
// Not for signal handlers.
#ifndef LAUNCHER_REPORT_REPORT_SETTINGS_H
#define LAUNCHER_REPORT_REPORT_SETTINGS_H

#include <cstdint>
#include <string>

struct ReportSettings {
  std::string server;       // "host" or "host:port"; empty: records are not posted
  std::wstring nationCode;  // the "NationCode" common field
};

struct ReportTarget {
  std::wstring host;
  uint16_t port = 80;
};

// "host" gives port 80; "host:port" that port. False for an empty text, an
// empty host, or a port that is not a number from 1 to 65535.
bool parseReportServer(const std::string& server, ReportTarget& target);

using ReportSettingsProvider = ReportSettings (*)();
// Replaces the provider asked by reportSettings() (null: none, so nothing
// is posted and the nation code is empty).
void setReportSettingsProvider(ReportSettingsProvider provider);
// Fixed values that take precedence over any provider.
void setReportSettings(const ReportSettings& settings);

// The explicit values if given, else the provider's, else empty values.
// The installation's provider loads its files on the first call.
ReportSettings reportSettings();

#endif  // LAUNCHER_REPORT_REPORT_SETTINGS_H

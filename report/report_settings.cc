#include "report/report_settings.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "options/launcher_option.h"
#include "options/operator_settings.h"
#include "platform/text_encoding.h"

namespace {

// The installation's values: report.server of launcher/operator.cfg and the
// nation code of launcher/update.cfg, both under the current directory and
// loaded on first use.
ReportSettings installationSettings() {
  return {OperatorSettings::instance().reportServer, LauncherOption::instance().code()};
}

struct SettingsSource {
  std::mutex mutex;
  // Guarded by mutex:
  ReportSettingsProvider provider = &installationSettings;
  std::optional<ReportSettings> explicitSettings;
};

SettingsSource& source() {
  static SettingsSource instance;
  return instance;
}

}  // namespace

bool parseReportServer(const std::string& server, ReportTarget& target) {
  std::string host = server;
  uint16_t port = 80;
  size_t colon = server.rfind(':');
  // A bracketed IPv6 literal keeps its inner colons.
  if (colon != std::string::npos && server.find(']', colon) == std::string::npos) {
    host = server.substr(0, colon);
    unsigned value = 0;
    const char* first = server.data() + colon + 1;
    const char* last = server.data() + server.size();
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last || value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  target.host = platform::widen(host);
  target.port = port;
  return true;
}

void setReportSettingsProvider(ReportSettingsProvider provider) {
  std::lock_guard<std::mutex> lock(source().mutex);
  source().provider = provider;
}

void setReportSettings(const ReportSettings& settings) {
  std::lock_guard<std::mutex> lock(source().mutex);
  source().explicitSettings = settings;
}

ReportSettings reportSettings() {
  ReportSettingsProvider provider;
  {
    std::lock_guard<std::mutex> lock(source().mutex);
    if (source().explicitSettings) return *source().explicitSettings;
    provider = source().provider;
  }
  // Called outside the lock: a provider may load files on its first call.
  return provider != nullptr ? provider() : ReportSettings{};
}

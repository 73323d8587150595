/*
 * Joins a server base, a URL path and a file name into download addresses, letting settings
 * replace all that precedes the name. The paired builders share serverUrls, while fileCheckUrl
 * assembles its single address itself. Both look up overrides through internalSetting, which keeps
 * a missing key apart from an empty one.
 */
#include "engine/download_paths.h"

#include "options/launcher_option.h"
#include "platform/file_bytes.h"
#include "platform/private_profile.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

// The leading slash yields "<folder>//data/internal.txt", which the file
// system reads as one slash.
std::wstring internalSettingsPath() { return workPath(L"/data/internal.txt"); }

// No value can be this: the reader trims every value of line breaks.
constexpr const wchar_t* kAbsent = L"\n";

}  // namespace

// Reads the content and discards it, so a file that exists but cannot be read counts as absent.
bool internalSettingsPresent() {
  std::string bytes;
  return platform::readFileBytes(platform::narrow(internalSettingsPath()), bytes);
}

std::optional<std::wstring> internalSetting(std::wstring_view section, std::wstring_view key) {
  std::wstring value = platform::privateProfileString(
      section, key, kAbsent, platform::kPrivateProfileCapacity, internalSettingsPath());
  if (value == kAbsent) return std::nullopt;
  return value;
}

namespace {

UrlPair serverUrls(const wchar_t* defaultPath, const wchar_t* overrideKey, const std::wstring& name) {
  const LauncherOption& options = LauncherOption::instance();
  UrlPair urls{options.first() + defaultPath, options.second() + defaultPath};
  // The file's presence decides the extra slash, the key only the prefix. For name "a", override
  // "X" gives "X/a" on both servers; without the key the path ends in "/pds//a".
  if (internalSettingsPresent()) {
    if (std::optional<std::wstring> prefix = internalSetting(L"DOWNLOADPATH", overrideKey)) {
      urls.primary = *prefix;
      urls.secondary = *prefix;
    }
    urls.primary += L"/";
    urls.secondary += L"/";
  }
  urls.primary += name;
  urls.secondary += name;
  return urls;
}

}  // namespace

UrlPair urlInfoUrls(const std::wstring& name) { return serverUrls(L"/Update/Files/pure/", L"URLINFO", name); }

UrlPair launcherUrls(const std::wstring& name) {
  return serverUrls(L"/Update/Files_2/pure/", L"LAUNCHER", name);
}

UrlPair downloadUrls(const std::wstring& name) { return serverUrls(L"/pds/", L"DOWNLOAD", name); }

std::wstring fileCheckUrl(const std::wstring& name) {
  std::wstring url = LauncherOption::instance().second() + L"/pds/Real/";
  // Joined without a separator: override "X/" and name "a" give "X/a", but "X" gives "Xa".
  if (std::optional<std::wstring> prefix = internalSetting(L"DOWNLOADPATH", L"FILECHECK")) url = *prefix;
  return url + name;
}

bool launcherUpdateEnabled() {
  std::wstring value = L"1";
  if (std::optional<std::wstring> configured = internalSetting(L"LAUNCHER_UPDATE", L"USE"))
    value = *configured;
  // An empty value switches updates off, as does "true"; "10" leaves them on.
  return !value.empty() && value[0] == L'1';
}

// Download-path settings: the URLs of the files the update tasks fetch from
// the two update servers. Each is a server base address (LauncherOption)
// plus a fixed URL path, unless data/internal.txt overrides the prefix; the
// same file holds the self-update switch.
//
// data/internal.txt is the one place of these settings and of the web-seed
// override of the patch cycle; it is read with the platform's private-profile
// rules (platform/private_profile.h): section and key names match without
// regard to case, the first matching key wins, lines that are neither a
// section nor a key are skipped, values are trimmed and capped at 254
// characters. It is read anew at every call, so a change takes effect at the
// next call. A file that cannot be read (missing, a folder, no permission)
// counts as absent.
//
// Stateless; any thread (the logic thread and the file-check thread call
// these at the same time). The first call may load LauncherOption.
#ifndef LAUNCHER_ENGINE_DOWNLOAD_PATHS_H
#define LAUNCHER_ENGINE_DOWNLOAD_PATHS_H

#include <optional>
#include <string>
#include <string_view>

// One file on both update servers, fetched primary first. The two may be
// equal (an override names one place for both).
struct UrlPair {
  std::wstring primary;
  std::wstring secondary;
};

// Each answers base + default path + name, or, when data/internal.txt is
// present, (override or base + default path) + "/" + name. The slash is
// added even when the key is missing, so a readable file without the key
// gives two slashes between the default path and the name.
//
// "/Update/Files/pure/", override DOWNLOADPATH.URLINFO: the update index and
// the integrity file list.
UrlPair urlInfoUrls(const std::wstring& name);
// "/Update/Files_2/pure/", override DOWNLOADPATH.LAUNCHER: the launcher's own
// files.
UrlPair launcherUrls(const std::wstring& name);
// "/pds/", override DOWNLOADPATH.DOWNLOAD: torrent files.
UrlPair downloadUrls(const std::wstring& name);
// The secondary server only: second + "/pds/Real/" + name, or
// DOWNLOADPATH.FILECHECK + name (the override carries its own trailing
// separator; nothing is added).
std::wstring fileCheckUrl(const std::wstring& name);
// The self-update switch LAUNCHER_UPDATE.USE: on when its first character is
// "1"; on when the key or a readable file is missing.
bool launcherUpdateEnabled();

// True when data/internal.txt is a file that can be read.
bool internalSettingsPresent();
// The value of key in section of data/internal.txt; nullopt when the file
// counts as absent or holds no such key (an empty value is a value).
std::optional<std::wstring> internalSetting(std::wstring_view section, std::wstring_view key);

#endif  // LAUNCHER_ENGINE_DOWNLOAD_PATHS_H

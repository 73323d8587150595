// Fuzz target: "data/internal.txt" through the private-profile reader, for
// every section and key the launcher asks it, and through the download-path
// settings built on it (engine/download_paths.h). The scratch folder is the
// installation; it has no launcher/update.cfg, so the server addresses are
// the built defaults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/download_paths.h"
#include "fuzz/fuzz_support.h"
#include "platform/private_profile.h"
#include "platform/work_paths.h"

namespace {

struct Setting {
  const wchar_t* section;
  const wchar_t* key;
};
constexpr Setting kSettings[] = {
    {L"DOWNLOADPATH", L"URLINFO"},   {L"DOWNLOADPATH", L"LAUNCHER"}, {L"DOWNLOADPATH", L"DOWNLOAD"},
    {L"DOWNLOADPATH", L"FILECHECK"}, {L"LAUNCHER_UPDATE", L"USE"},
};

bool isBlank(wchar_t c) { return std::wstring_view(L" \t\r\n\v\f").find(c) != std::wstring_view::npos; }

bool endsWith(const std::wstring& text, std::wstring_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchFolder();
  fuzz::writeFile("data/internal.txt", data, size);
  const std::wstring path = workPath(L"data/internal.txt");

  for (const Setting& setting : kSettings) {
    std::wstring value = platform::privateProfileString(setting.section, setting.key, L"\n",
                                                        platform::kPrivateProfileCapacity, path);
    FUZZ_CHECK(value.size() < platform::kPrivateProfileCapacity);
    if (value == L"\n") continue;
    // Values are trimmed before they are capped, so only a value cut at the
    // cap may end in a blank.
    FUZZ_CHECK(value.empty() || !isBlank(value.front()));
    if (value.size() + 1 < platform::kPrivateProfileCapacity)
      FUZZ_CHECK(value.empty() || !isBlank(value.back()));
  }

  // A readable file: every server address ends in "/" and the file's name,
  // whatever the override holds.
  FUZZ_CHECK(internalSettingsPresent());
  for (const UrlPair& urls : {urlInfoUrls(L"urlinfo_new.ini"), launcherUrls(L"urlinfo_new.ini"),
                              downloadUrls(L"urlinfo_new.ini")}) {
    FUZZ_CHECK(endsWith(urls.primary, L"/urlinfo_new.ini"));
    FUZZ_CHECK(endsWith(urls.secondary, L"/urlinfo_new.ini"));
  }
  FUZZ_CHECK(endsWith(fileCheckUrl(L"a.pak"), L"a.pak"));
  (void)launcherUpdateEnabled();
  return 0;
}

/*
 * Turns facts from the platform layer into the texts that reports carry. A version pair maps to a
 * code and the code indexes a name table; the system text joins that name to the platform's
 * description. Memory figures are reduced to whole MiB and appended to the caller's string.
 */
#include "report/system_info.h"

#include <array>

#include "platform/text_encoding.h"

namespace {

struct VersionEntry {
  uint32_t major;
  uint32_t minor;
  int32_t code;
};

// Code 5 has no pair: version 4.0 always gives code 1.
constexpr VersionEntry kVersions[] = {
    {4, 0, 1}, {4, 10, 2}, {4, 90, 3}, {3, 51, 4}, {5, 0, 6},  {5, 1, 7},
    {5, 2, 8}, {6, 0, 9},  {6, 1, 10}, {6, 2, 11}, {6, 3, 12}, {10, 0, 13},
};

constexpr std::array<const wchar_t*, 14> kOsNames = {
    L"OS_UNKNOWN", L"OS_95",   L"OS_98",    L"OS_ME",   L"OS_NT351", L"OS_NT40", L"OS_2000",
    L"OS_XP",      L"OS_2003", L"OS_VISTA", L"OS_WIN7", L"OS_WIN8",  L"",        L"",
};

constexpr size_t kServicePackChars = 127;  // the slot's buffer holds 128 with its NUL
constexpr size_t kOsInfoChars = 255;
// Signed, so that dividing a negative page-file difference stays signed arithmetic.
constexpr int64_t kMiB = int64_t{1} << 20;

}  // namespace

int32_t osVersionCodeFor(uint32_t major, uint32_t minor) {
  // Both numbers must match exactly: 6.1 gives code 10, which names OS_WIN7, while 6.4 matches no
  // entry and gives 0.
  for (const VersionEntry& entry : kVersions) {
    if (entry.major == major && entry.minor == minor) return entry.code;
  }
  return 0;
}

std::wstring osName(int32_t code) {
  if (code < 0 || static_cast<size_t>(code) >= kOsNames.size()) return L"";
  return kOsNames[static_cast<size_t>(code)];
}

int32_t osVersionCode() { return 0; }

std::wstring osInfoText() {
  std::wstring servicePack = platform::widen(platform::systemDescription());
  if (servicePack.size() > kServicePackChars) servicePack.resize(kServicePackChars);
  std::wstring text = osName(osVersionCode()) + L" ServicePack : " + servicePack;
  // With the name OS_UNKNOWN the text reaches at most 10 + 15 + 127 = 152 characters, so this
  // limit leaves it whole.
  if (text.size() > kOsInfoChars) text.resize(kOsInfoChars);
  return text;
}

std::wstring localAddressText() {
  std::string address = platform::firstHostAddress();
  return address.empty() ? L"(null)" : platform::widen(address);
}

void appendMemoryText(std::wstring& text, const platform::MemoryFigures& figures, bool processForm) {
  const auto mib = [](uint64_t bytes) { return std::to_wstring(static_cast<int64_t>(bytes) / kMiB); };
  text += L"\nTotal Mem : " + mib(figures.totalPhysical) + L" MByte\n";
  if (processForm) {
    text += L"Used Mem : " + mib(figures.workingSet) + L" MByte\nUsed VM : " + mib(figures.privateCommitted) +
            L" MByte";
  } else {
    text += L"Used Mem : " + std::to_wstring(figures.memoryLoad) + L" %";
  }
  text += L"\n";
  // Each signed difference is divided on its own, truncating, before the
  // subtraction.
  const auto physical = static_cast<int64_t>(figures.totalPhysical);
  // In MiB, with 8 physical, 10.5 total and 8.75 available, this gives 2 - 0 = 2, where dividing
  // the plain difference of 1.75 would give 1.
  int64_t pageFile = (static_cast<int64_t>(figures.totalPageFile) - physical) / kMiB -
                     (static_cast<int64_t>(figures.availablePageFile) - physical) / kMiB;
  text += L"PF : " + std::to_wstring(pageFile) + L" MB\n\n";
}

void memoryText(std::wstring& text, int processId) {
  appendMemoryText(text, platform::memoryFigures(processId), true);
}

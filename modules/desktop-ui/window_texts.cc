/*
 * Turns the launcher's raw status words and numbers into what the window shows. A status is
 * matched by prefix against one table, which supplies its sentence, its tone and its moment name;
 * the rest of the status becomes a detail, translated first if it is a known failure code. The
 * remaining functions are pure arithmetic and formatting for the rate, the remaining time and the
 * bars, and they accept zero, negative and very large input.
 */
#include "modules/desktop-ui/window_texts.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "launcher/status.h"

namespace status = launcher::status;

namespace desktop_ui {
namespace {

// The word is compared as a prefix of the status. The sentence ends with its own full stop, so a
// detail can follow after a space.
struct KnownStatus {
  const wchar_t* word;
  const wchar_t* sentence;
  Tone tone;
  const char* moment;
};

constexpr std::array<KnownStatus, 7> kKnown{{
    {status::kReadyUpdate, L"Looking for updates.", Tone::kNormal, "ready-update"},
    {status::kDownloading, L"Downloading the update.", Tone::kNormal, "downloading"},
    {status::kArrangement, L"Checking the downloaded update.", Tone::kNormal, "arrangement"},
    {status::kExtracting, L"Installing the update.", Tone::kNormal, "extracting"},
    {status::kFileCheckStart, L"Checking the game files.", Tone::kNormal, "file-check-start"},
    {status::kUpdateComplete, L"Ready to play.", Tone::kGood, "update-complete"},
    {status::kUpdateError, L"The update failed.", Tone::kBad, "update-error"},
}};

// What the failure codes mean to a player; empty for a code this window
// does not know.
std::wstring failureMeaning(int code) {
  namespace failure = launcher::failure;
  // Installing failures occupy a whole range of codes, which a switch over single values cannot
  // express, so the range is tested first. The meanings here carry no full stop, because
  // errorDetail() appends the code and the stop.
  if (code >= failure::kExtractionFailed && code <= failure::kExtractionFailedLast)
    return L"The update could not be installed";
  switch (code) {
    case failure::kSealNotBase64:
      return L"The update's signature is damaged";
    case failure::kSealNotOpened:
      return L"The update's signature could not be verified";
    case failure::kArchiveUnreadable:
      return L"The downloaded update could not be read";
    case failure::kDigestMismatch:
      return L"The downloaded update is damaged";
    case failure::kIndexUnavailable:
      return L"The update servers could not be reached";
    case failure::kTorrentFileUnavailable:
    case failure::kArchiveUnavailable:
      return L"The update could not be downloaded";
    case failure::kRecordNotWritten:
      return L"The update could not be saved";
    case failure::kNotEnoughSpace:
      return L"There is not enough disk space";
    case failure::kFileListUnavailable:
      return L"The list of game files could not be downloaded";
    case failure::kFileListUnusable:
      return L"The list of game files is damaged";
    case failure::kRepairFailed:
      return L"Some game files could not be repaired";
    case failure::kInstallationNotWritable:
      return L"The game folder cannot be written";
    case failure::kManifestUnavailable:
      return L"The update servers could not be reached";
    case failure::kManifestNotTrusted:
      return L"The update is not signed by the game's publisher";
    case failure::kManifestExpired:
      return L"The update servers are out of date";
    case failure::kManifestRolledBack:
      return L"The update servers offer an older release";
    case failure::kFileNotAsSigned:
      return L"A downloaded file is not the publisher's";
    default:
      return {};
  }
}

// A known code in plain words with its number; a code this window does not
// know, or another detail, is shown as it came.
std::wstring errorDetail(std::wstring_view statusText, std::wstring_view detail) {
  // The code is read from the whole status, not from the detail, which is kept for the case that
  // no meaning is found.
  int code = launcher::failureCode(statusText);
  std::wstring meaning = failureMeaning(code);
  if (meaning.empty()) return std::wstring(detail);
  return meaning + L" (code " + std::to_wstring(code) + L").";
}

// The first entry whose word begins the status wins, so if one word were the beginning of another,
// the longer would have to come first in kKnown. The result points into that constant table and
// stays valid.
const KnownStatus* findKnown(std::wstring_view status) {
  for (const KnownStatus& known : kKnown) {
    if (status.starts_with(known.word)) return &known;
  }
  return nullptr;
}

std::wstring printed(double value, const char* unit) {
  char buffer[48];
  // One decimal below 100 keeps the text short and still moving.
  if (value < 100.0) {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", value, unit);
  }
  return std::wstring(buffer, buffer + std::char_traits<char>::length(buffer));
}

}  // namespace

// An unknown status is shown as it came, in the normal tone. For a known one, the text after the
// word is the detail: "FILE_CHECK_START. abc" becomes "Checking the game files. abc". Only a bad
// tone sends the detail through errorDetail().
StatusText describeStatus(std::wstring_view statusText) {
  if (statusText.empty()) return {L"Starting.", Tone::kNormal};
  const KnownStatus* known = findKnown(statusText);
  if (known == nullptr) return {std::wstring(statusText), Tone::kNormal};
  StatusText result{known->sentence, known->tone};
  std::wstring_view detail = statusText.substr(std::wstring_view(known->word).size());
  while (!detail.empty() && detail.front() == L' ') detail.remove_prefix(1);
  if (!detail.empty()) {
    result.sentence += L' ';
    result.sentence += known->tone == Tone::kBad ? errorDetail(statusText, detail) : std::wstring(detail);
  }
  return result;
}

// The launcher:: qualifier is needed: the bare name would find this function and call itself
// without end.
bool endsUpdate(std::wstring_view statusText) { return launcher::endsUpdate(statusText); }

// Statuses outside the table share the moment name "status".
std::string momentOf(std::wstring_view statusText) {
  const KnownStatus* known = findKnown(statusText);
  return known == nullptr ? "status" : known->moment;
}

std::wstring formatRate(int64_t bytesPerSecond) {
  if (bytesPerSecond < 1024) {
    return std::to_wstring(bytesPerSecond < 0 ? 0 : bytesPerSecond) + L" B/s";
  }
  static constexpr std::array<const char*, 3> kUnits{"KiB/s", "MiB/s", "GiB/s"};
  double value = static_cast<double>(bytesPerSecond) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return printed(value, kUnits[unit]);
}

// Gives nothing when there is no rate, no valid progress or nothing left.
std::optional<int64_t> remainingSeconds(int64_t done, int64_t total, int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0 || done < 0 || total <= done) return std::nullopt;
  const int64_t left = total - done;  // no overflow: 0 <= done < total
  // Rounds up, so unfinished work never reads as 0 seconds: 4000 bytes at 1500 per second is 2
  // with a remainder, hence 3.
  return left / bytesPerSecond + (left % bytesPerSecond != 0 ? 1 : 0);
}

// Shows the two largest useful units and drops the rest: 3725 gives "1 h 2 min left" and 125 gives
// "2 min 5 s left". Exactly 99 hours is still written out; one second more is not.
std::wstring formatRemaining(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > 99 * 3600) return L"more than 99 h left";
  const int64_t hours = seconds / 3600;
  const int64_t minutes = seconds % 3600 / 60;
  const int64_t secs = seconds % 60;
  if (hours > 0) return std::to_wstring(hours) + L" h " + std::to_wstring(minutes) + L" min left";
  if (minutes > 0) return std::to_wstring(minutes) + L" min " + std::to_wstring(secs) + L" s left";
  return std::to_wstring(secs) + L" s left";
}

// An unknown or zero total leaves the bar empty, and done beyond total fills it. These checks also
// keep the division away from zero and its result within 0..kBarScale.
int barValue(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return kBarScale;
  // done * kBarScale can overflow 64 bits; the 128-bit product cannot.
  __extension__ using Wide = __int128;
  // The division rounds down, so the bar is full only when done has reached total.
  return static_cast<int>(static_cast<Wide>(done) * kBarScale / total);
}

}  // namespace desktop_ui

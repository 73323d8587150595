/*
 * Turns status strings and transfer figures into text for a terminal and fits text to a number of
 * columns. describeStatus takes the longest known word that begins a status, keeps the rest as
 * detail, and gets the meaning of an error's code from explainFailure. The fitting functions build
 * on each other: sanitize replaces control characters first, columnsOf then measures, fitToWidth
 * cuts, and padToWidth and wrapToWidth both call it.
 */
#include "modules/console-ui/ui_texts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "launcher/status.h"
#include "platform/text_encoding.h"

namespace status = launcher::status;

namespace console_ui {
namespace {

struct WordSentence {
  const wchar_t* word;
  const wchar_t* sentence;
  Tone tone;
};

// The order does not matter, since describeStatus takes the longest match. The error sentence has
// no full stop because describeStatus closes it after adding the meaning or detail.
const std::array<WordSentence, 7> kSentences = {{
    {status::kReadyUpdate, L"Looking for updates.", Tone::kNormal},
    {status::kDownloading, L"Downloading an update.", Tone::kNormal},
    {status::kArrangement, L"Verifying the downloaded update.", Tone::kNormal},
    {status::kExtracting, L"Installing the update.", Tone::kNormal},
    {status::kFileCheckStart, L"Checking the game files.", Tone::kNormal},
    {status::kUpdateComplete, L"Ready to play.", Tone::kGood},
    {status::kUpdateError, L"The update failed", Tone::kBad},
}};

// What the failure codes mean to a player; empty for a code this UI does
// not know, which is then shown as it came.
std::wstring explainFailure(int code) {
  namespace failure = launcher::failure;
  if (code >= failure::kExtractionFailed && code <= failure::kExtractionFailedLast)
    return L"the update could not be installed";
  switch (code) {
    case failure::kSealNotBase64:
    case failure::kSealNotOpened:
      return L"the update's seal could not be opened";
    case failure::kArchiveUnreadable:
      return L"the downloaded update could not be read";
    case failure::kDigestMismatch:
      return L"the downloaded update is damaged";
    case failure::kIndexUnavailable:
      return L"the update servers could not be reached";
    case failure::kTorrentFileUnavailable:
    case failure::kArchiveUnavailable:
      return L"the update could not be downloaded";
    case failure::kRecordNotWritten:
      return L"the update could not be saved";
    case failure::kNotEnoughSpace:
      return L"there is not enough disk space";
    case failure::kFileListUnavailable:
      return L"the list of game files could not be downloaded";
    case failure::kFileListUnusable:
      return L"the list of game files is damaged";
    case failure::kRepairFailed:
      return L"some game files could not be repaired";
    case failure::kInstallationNotWritable:
      return L"the game folder cannot be written";
    case failure::kManifestUnavailable:
      return L"the update servers could not be reached";
    case failure::kManifestNotTrusted:
      return L"the update is not signed by the game's publisher";
    case failure::kManifestExpired:
      return L"the update servers are out of date";
    case failure::kManifestRolledBack:
      return L"the update servers offer an older release";
    case failure::kFileNotAsSigned:
      return L"a downloaded file is not the publisher's";
    default:
      return {};
  }
}

bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Hangul vowels and final consonants (0x1160 to 0x11FF) count as nothing because they are drawn
// into the two columns of the leading consonant: U+1112 U+1161 U+11AB measures 2 + 0 + 0.
bool isCombining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1160 && c <= 0x11FF) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// The ellipsis only where the terminal's encoding can show it.
std::wstring_view ellipsis() { return platform::narrowIsUtf8() ? L"\u2026" : L"~"; }

}  // namespace

StatusText describeStatus(std::wstring_view status) {
  if (status.empty()) return {L"Starting.", Tone::kNormal};
  const WordSentence* best = nullptr;
  for (const WordSentence& entry : kSentences) {
    std::wstring_view word(entry.word);
    // substr stops at the end of a shorter status, so no length check is needed. Preferring the
    // longer word keeps a word that begins another one from hiding it.
    if (status.substr(0, word.size()) == word && (best == nullptr || word.size() > std::wcslen(best->word))) {
      best = &entry;
    }
  }
  if (best == nullptr) return {std::wstring(status), Tone::kNormal};
  std::wstring_view detail = status.substr(std::wcslen(best->word));
  while (!detail.empty() && detail.front() == L' ') detail.remove_prefix(1);
  while (!detail.empty() && detail.back() == L' ') detail.remove_suffix(1);
  std::wstring sentence(best->sentence);
  // This compares pointers, not characters; it works because the table entry holds the same
  // constant.
  if (best->word == status::kUpdateError) {
    std::wstring meaning = explainFailure(launcher::failureCode(status));
    if (!meaning.empty()) {
      sentence += L": " + meaning + L" (" + std::wstring(detail) + L").";
    } else if (!detail.empty()) {
      sentence += L" (" + std::wstring(detail) + L").";
    } else {
      sentence += L".";
    }
  } else if (!detail.empty()) {
    sentence += L" (" + std::wstring(detail) + L")";
  }
  return {sentence, best->tone};
}

bool endsUpdate(std::wstring_view status) { return launcher::endsUpdate(status); }

std::wstring formatRate(int64_t bytesPerSecond) {
  if (bytesPerSecond < 1024) return std::to_wstring(bytesPerSecond < 0 ? 0 : bytesPerSecond) + L" B/s";
  static constexpr std::array<const wchar_t*, 3> kUnits = {L"KiB/s", L"MiB/s", L"GiB/s"};
  double value = static_cast<double>(bytesPerSecond) / 1024.0;
  size_t unit = 0;
  // Switch units at 1023.95 so that rounding never shows "1024.0 KiB/s".
  while (value >= 1023.95 && unit + 1 < kUnits.size()) {
    // 1048525 B/s is about 1023.9502 KiB/s, so it is divided again and shown as 1.0 MiB/s, while
    // 1048524 B/s stays 1023.9 KiB/s. GiB/s is the last unit, however large the number gets.
    value /= 1024.0;
    ++unit;
  }
  wchar_t text[32];
  std::swprintf(text, sizeof text / sizeof text[0], L"%.1f %ls", value, kUnits[unit]);
  return text;
}

int percentOf(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 100;
  // Here 0 < done < total, so testing total also bounds done * 100. Integer division rounds down:
  // 2 of 3 gives 200 / 3 = 66.
  if (total <= INT64_MAX / 100) return static_cast<int>(done * 100 / total);
  // Totals this large would overflow done * 100; long double holds every
  // int64_t exactly, and the result is capped because done < total.
  long double exact = static_cast<long double>(done) * 100.0L / static_cast<long double>(total);
  int percent = static_cast<int>(exact);
  return percent > 99 ? 99 : percent;
}

std::wstring progressBar(int percent, int width) {
  if (width < 2) width = 2;
  int inside = width - 2;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // At width 12 and 45 percent, 10 * 45 / 100 gives 4 marks and leaves 6 dashes. The clamps above
  // keep both counts from going negative.
  int filled = inside * percent / 100;
  return L"[" + std::wstring(static_cast<size_t>(filled), L'#') +
         std::wstring(static_cast<size_t>(inside - filled), L'-') + L"]";
}

int columnsOf(wchar_t c) {
  auto code = static_cast<char32_t>(c);
  if (isCombining(code)) return 0;
  return isWide(code) ? 2 : 1;
}

int columnsOf(std::wstring_view text) {
  int columns = 0;
  for (wchar_t c : text) columns += columnsOf(c);
  return columns;
}

std::wstring sanitize(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // The tab must be tested first, since isControl matches it too. Each character is replaced by
    // exactly one, so the length stays the same.
    if (c == L'\t') {
      out += L' ';
    } else if (isControl(static_cast<char32_t>(c))) {
      out += L'?';
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring fitToWidth(std::wstring_view text, int width) {
  if (width <= 0) return {};
  std::wstring clean = sanitize(text);
  if (columnsOf(clean) <= width) return clean;
  std::wstring_view mark = ellipsis();
  int room = width - columnsOf(mark);
  std::wstring out;
  int used = 0;
  for (wchar_t c : clean) {
    int columns = columnsOf(c);
    // A two-column character is not split when one column is left, so the result may be a column
    // short. Combining marks cost nothing and stay with the character before them.
    if (used + columns > room) break;
    out += c;
    used += columns;
  }
  out += mark;
  return out;
}

std::wstring padToWidth(std::wstring_view text, int width) {
  std::wstring out = fitToWidth(text, width);
  int used = columnsOf(out);
  if (used < width) out.append(static_cast<size_t>(width - used), L' ');
  return out;
}

std::vector<std::wstring> wrapToWidth(std::wstring_view text, int width, int maxRows) {
  std::vector<std::wstring> rows;
  std::wstring rest = sanitize(text);
  // One row is held back for the fitToWidth call after the loop, so the result has at least one
  // row, even for empty text or a maxRows of 0.
  while (static_cast<int>(rows.size()) + 1 < maxRows && columnsOf(rest) > width && width > 0) {
    // The longest prefix that fits, ended at its last blank if it has one.
    size_t fits = 0;
    int used = 0;
    while (fits < rest.size() && used + columnsOf(rest[fits]) <= width) used += columnsOf(rest[fits++]);
    // The search includes position fits, so a word ending exactly at the edge stays whole: "abc
    // def ghi" at width 7 has fits = 7, finds the blank there, and gives "abc def" and "ghi".
    size_t blank = rest.rfind(L' ', fits);
    // A blank at 0 would give an empty row, so it does not count; a word longer than the row is
    // cut at the edge.
    size_t cut = (blank != std::wstring::npos && blank > 0 && blank <= fits) ? blank : fits;
    // Happens when the first character alone is too wide, such as a Hangul syllable at width 1;
    // without the break the loop would never end.
    if (cut == 0) break;
    rows.push_back(rest.substr(0, cut));
    rest.erase(0, cut);
    while (!rest.empty() && rest.front() == L' ') rest.erase(0, 1);
  }
  rows.push_back(fitToWidth(rest, width));
  return rows;
}

}  // namespace console_ui

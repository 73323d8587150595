/*
 * Splits entry paths and link targets at slashes and judges them component by component, and masks
 * mode bits for disk. One walker, forEachComponent, serves normalising, the portable-name check
 * and the link-target check, so all three skip empty and "." components alike and stop at the
 * first refusal. normalizeEntryPath must run before isPortablePath, which does not refuse ".." by
 * a rule of its own. Nothing is kept between calls.
 */
#include "entry_rules.h"

#include <archive_entry.h>

#include "platform/folder_entries.h"

namespace archive_module {
namespace {

constexpr unsigned kSetUserId = 04000;
constexpr unsigned kSetGroupId = 02000;
constexpr unsigned kOwnerAll = 0700;
constexpr unsigned kOwnerReadWrite = 0600;

// Calls visit(component) for each non-empty component other than ".";
// stops early when visit returns false.
template <typename Visit>
bool forEachComponent(std::string_view path, Visit visit) {
  size_t start = 0;
  // The bound includes size() so that a trailing slash yields one last empty component, which is
  // skipped. For "a/b", start goes 0, 2, 4 and the loop ends before substr could throw.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != "." && !visit(component)) return false;
    start = end + 1;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The device names Windows finds in every folder: the part before the
// first dot, blanks after it ignored, is one of them.
bool isDeviceName(std::string_view name) {
  // Cutting at the first dot makes "nul.tar.gz" count as "nul"; without a dot, npos keeps the
  // whole name.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (equalsIgnoringCase(base, device)) return true;
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!equalsIgnoringCase(stem, "com") && !equalsIgnoringCase(stem, "lpt")) return false;
  // Compared as a string because a superscript digit takes two bytes; "com10" leaves "10", matches
  // nothing and is allowed.
  const std::string_view digit = base.substr(3);
  // 1-9, or ¹ ² ³ (U+00B9, U+00B2, U+00B3 in UTF-8), which Windows counts too.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool isPortableName(std::string_view name) {
  // back() needs a non-empty name, which forEachComponent guarantees.
  if (name.size() > kMaxNameBytes || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the
    // control-character test below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' ||
        c == '?' || c == '*')
      return false;
  }
  return !isDeviceName(name);
}

}  // namespace

bool normalizeEntryPath(std::string_view path, std::string& normalized) {
  // On a refusal the output may hold a partial path: "a/../b" returns false with "a" in it.
  normalized.clear();
  if (path.empty() || path.front() == '/') return false;
  return forEachComponent(path, [&normalized](std::string_view component) {
    if (component == "..") return false;
    if (!normalized.empty()) normalized += '/';
    normalized += component;
    return true;
  });
}

bool isPortablePath(std::string_view normalized) {
  if (normalized.size() >= kMaxEntryPathBytes) return false;
  return forEachComponent(normalized, isPortableName);
}

bool symlinkStaysInItsFolder(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  return forEachComponent(target, [](std::string_view component) { return component != ".."; });
}

bool isAcceptedFileType(unsigned fileType) {
  switch (fileType & AE_IFMT) {
    case 0:
    case AE_IFREG:
    case AE_IFDIR:
      return true;
    case AE_IFLNK:
      return platform::kSymbolicLinksSupported;
    default:
      return false;
  }
}

bool hasSetIdBits(unsigned mode) { return (mode & (kSetUserId | kSetGroupId)) != 0; }

unsigned folderModeOnDisk(unsigned entryMode) { return (entryMode & 0777) | kOwnerAll; }

// For example, 0444 becomes 0644 and 01755 becomes 0755.
unsigned fileModeOnDisk(unsigned entryMode) { return (entryMode & 0777) | kOwnerReadWrite; }

}  // namespace archive_module

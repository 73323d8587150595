#include "entry_rules.h"

#include <sys/stat.h>

namespace archive_module {
namespace {

// Calls visit(component) for each non-empty component other than ".";
// stops early when visit returns false.
template <typename Visit>
bool forEachComponent(std::string_view path, Visit visit) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != "." && !visit(component)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool normalizeEntryPath(std::string_view path, std::string& normalized) {
  normalized.clear();
  if (path.empty() || path.front() == '/') return false;
  return forEachComponent(path, [&normalized](std::string_view component) {
    if (component == "..") return false;
    if (!normalized.empty()) normalized += '/';
    normalized += component;
    return true;
  });
}

bool symlinkStaysInItsFolder(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  return forEachComponent(target, [](std::string_view component) { return component != ".."; });
}

bool isAcceptedFileType(mode_t fileType) {
  switch (fileType & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFDIR:
    case S_IFLNK:
      return true;
    default:
      return false;
  }
}

bool hasSetIdBits(mode_t mode) { return (mode & (S_ISUID | S_ISGID)) != 0; }

mode_t folderModeOnDisk(mode_t entryMode) { return (entryMode & 0777) | S_IRWXU; }

mode_t fileModeOnDisk(mode_t entryMode) { return (entryMode & 0777) | S_IRUSR | S_IWUSR; }

}  // namespace archive_module

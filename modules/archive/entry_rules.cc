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

bool isContainedPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool named = false;
  bool contained = forEachComponent(path, [&named](std::string_view component) {
    named = true;
    return component != "..";
  });
  return contained && named;
}

bool symlinkStaysInside(std::string_view linkPath, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth of the link's folder below the destination.
  long depth = 0;
  std::string_view folder = linkPath;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  size_t slash = folder.rfind('/');
  folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
  forEachComponent(folder, [&depth](std::string_view) {
    ++depth;
    return true;
  });
  return forEachComponent(target, [&depth](std::string_view component) {
    depth += component == ".." ? -1 : 1;
    return depth >= 0;
  });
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

}  // namespace archive_module

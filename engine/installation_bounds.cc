#include "engine/installation_bounds.h"

#include <cerrno>
#include <optional>

#include "platform/path_status.h"
#include "platform/text_encoding.h"

namespace {

// The path with every link resolved, or nullopt with errno set.
std::optional<std::string> resolve(const std::string& path) { return platform::resolvedPath(path); }

bool isLink(const std::string& path) { return platform::linkStatus(path).kind == platform::PathKind::kLink; }

}  // namespace

bool nameStaysInside(const std::wstring& name) {
  if (!name.empty() && name.front() == L'/') return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find(L'/', start);
    if (name.compare(start, end == std::wstring::npos ? std::wstring::npos : end - start, L"..") == 0) {
      return false;
    }
    if (end == std::wstring::npos) return true;
    start = end + 1;
  }
}

InstallationBounds::InstallationBounds(const std::wstring& root) : root_(platform::narrow(root)) {
  realRoot_ = resolve(root_).value_or(root_);
}

bool InstallationBounds::resolvedInside(const std::string& resolved) const {
  if (realRoot_ == "/") return true;
  return resolved.compare(0, realRoot_.size(), realRoot_) == 0 &&
         (resolved.size() == realRoot_.size() || resolved[realRoot_.size()] == '/');
}

bool InstallationBounds::folderInside(const std::string& relativeFolder) {
  if (relativeFolder.empty()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = folders_.find(relativeFolder);
    if (known != folders_.end()) return known->second;
  }
  std::string path = root_ + "/" + relativeFolder;
  bool inside = true;
  if (std::optional<std::string> resolved = resolve(path)) {
    inside = resolvedInside(*resolved);
  } else if (errno == ENOENT) {
    // Missing: a dangling link stands there (it would lead wherever it
    // points once that appears), or the folder is to be created below a
    // parent that decides.
    size_t slash = relativeFolder.find_last_of('/');
    inside = !isLink(path) && folderInside(slash == std::string::npos ? "" : relativeFolder.substr(0, slash));
  }
  // Any other failure (a file on the way, no search permission, a loop of
  // links) makes the path unusable for opening and creating alike.
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.emplace(relativeFolder, inside);
  return inside;
}

bool InstallationBounds::contains(const std::wstring& name) {
  if (!nameStaysInside(name)) return false;
  std::string relative = platform::narrow(name);
  size_t slash = relative.find_last_of('/');
  if (slash != std::string::npos && !folderInside(relative.substr(0, slash))) return false;
  std::string path = root_ + "/" + relative;
  if (!isLink(path)) return true;
  // A dangling link cannot be opened, and the repair replaces the link
  // itself rather than writing through it.
  std::optional<std::string> resolved = resolve(path);
  return !resolved || resolvedInside(*resolved);
}

#include "engine/download_paths.h"

// GCC's flow analysis sees "potential null" dereferences inside the
// container that backs the property tree once the reader is inlined here;
// the pointers are never null, and the warning is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include <exception>
#include <optional>
#include <sstream>

#include "options/launcher_option.h"
#include "platform/file_bytes.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

using boost::property_tree::wptree;

// The settings as a tree of wide strings, each byte of the file one
// character; nullopt when the file cannot be read or is rejected.
std::optional<wptree> readInternalSettings() {
  // The leading slash yields "<folder>//data/internal.txt", which the file
  // system reads as one slash.
  std::string bytes;
  if (!platform::readFileBytes(platform::narrow(workPath(L"/data/internal.txt")), bytes)) return std::nullopt;
  wptree tree;
  try {
    std::wistringstream stream(platform::bytesToWide(bytes));
    boost::property_tree::ini_parser::read_ini(stream, tree);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return tree;
}

std::optional<std::wstring> setting(const wptree& tree, const wchar_t* key) {
  if (auto found = tree.get_optional<std::wstring>(wptree::path_type(key, L'.'))) return *found;
  return std::nullopt;
}

UrlPair serverUrls(const wchar_t* defaultPath, const wchar_t* overrideKey, const std::wstring& name) {
  const LauncherOption& options = LauncherOption::instance();
  UrlPair urls{options.first() + defaultPath, options.second() + defaultPath};
  if (std::optional<wptree> tree = readInternalSettings()) {
    if (std::optional<std::wstring> prefix = setting(*tree, overrideKey)) {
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

UrlPair urlInfoUrls(const std::wstring& name) {
  return serverUrls(L"/Update/Files/pure/", L"DOWNLOADPATH.URLINFO", name);
}

UrlPair launcherUrls(const std::wstring& name) {
  return serverUrls(L"/Update/Files_2/pure/", L"DOWNLOADPATH.LAUNCHER", name);
}

UrlPair downloadUrls(const std::wstring& name) {
  return serverUrls(L"/pds/", L"DOWNLOADPATH.DOWNLOAD", name);
}

std::wstring fileCheckUrl(const std::wstring& name) {
  std::wstring url = LauncherOption::instance().second() + L"/pds/Real/";
  if (std::optional<wptree> tree = readInternalSettings()) {
    if (std::optional<std::wstring> prefix = setting(*tree, L"DOWNLOADPATH.FILECHECK")) url = *prefix;
  }
  return url + name;
}

bool launcherUpdateEnabled() {
  std::wstring value = L"1";
  if (std::optional<wptree> tree = readInternalSettings()) {
    if (std::optional<std::wstring> configured = setting(*tree, L"LAUNCHER_UPDATE.USE")) value = *configured;
  }
  return !value.empty() && value[0] == L'1';
}

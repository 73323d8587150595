#include "options/launcher_option.h"

// GCC's flow analysis sees "potential null" dereferences inside the
// container that backs the property tree once its lookups are inlined here;
// the pointers are never null, and the warning is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include <cwctype>

#include "options/bounded_xml.h"
#include "options/operator_settings.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

using boost::property_tree::wptree;

// Installations of these regions switch to test servers when data/test.enc
// is present, and never get a built default address.
bool isTestRegion(const std::wstring& code) { return code == L"UTS" || code == L"KR"; }

// Shorter primary addresses are placeholders ("none", "-") rather than URLs.
constexpr size_t kShortestAddress = 5;

std::wstring attribute(const wptree& tree, const wchar_t* path, const std::wstring& fallback) {
  return tree.get<std::wstring>(wptree::path_type(path, L'.'), fallback);
}

void dropOneTrailingSlash(std::wstring& address) {
  if (!address.empty() && address.back() == L'/') address.pop_back();
}

std::wstring lowerCase(const std::wstring& text) {
  std::wstring lower;
  lower.reserve(text.size());
  for (wchar_t c : text) lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return lower;
}

}  // namespace

LauncherOption LauncherOption::load() {
  LauncherOption options;
  wptree tree;
  // Not a regular file, too large, nested too deep or not well-formed: the
  // options stay empty, as for a missing file.
  if (readBoundedXml(platform::narrow(workPath(L"launcher/update.cfg")), tree) != XmlRead::kRead)
    return options;

  options.code_ = attribute(tree, L"info.<xmlattr>.code", L"");
  if (isTestRegion(options.code_) && fileExists(workPath(L"data/test.enc"))) {
    options.first_ = attribute(tree, L"info.test1.<xmlattr>.value", L"");
    options.second_ = attribute(tree, L"info.test2.<xmlattr>.value", options.first_);
  }
  if (options.first_.empty()) {
    // A test installation without test1 loses its test2 here as well: both
    // servers come from the normal entries.
    options.first_ = attribute(tree, L"info.first.<xmlattr>.value", L"");
    options.second_ = attribute(tree, L"info.second.<xmlattr>.value", options.first_);
  }
  if (!isTestRegion(options.code_) && options.first_.size() < kShortestAddress) {
    options.first_ = L"http://" + lowerCase(options.code_) + OperatorSettings::instance().defaultHostSuffix;
  }
  dropOneTrailingSlash(options.first_);
  dropOneTrailingSlash(options.second_);
  return options;
}

const LauncherOption& LauncherOption::instance() {
  // Function-local static: exactly one load, and concurrent first callers
  // block until it has finished.
  static const LauncherOption options = load();
  return options;
}

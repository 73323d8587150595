#include "engine/update_index.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "engine/disk_space.h"
#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "engine/http_fetch.h"
#include "engine/release_trust.h"
#include "engine/signed_download.h"
#include "launcher/status.h"
#include "platform/file_bytes.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace status = launcher::status;

namespace pt = boost::property_tree;

namespace {

const std::string kSeparator(53, '-');

// Each byte of the file becomes one wide character: the index is ASCII, and
// a stray high byte must not make the whole file unreadable. A FIFO or
// device in its place, or a file longer than any index is fetched, is not
// read.
bool readWideIni(const std::string& narrowPath, pt::wptree& tree) {
  std::string bytes;
  if (!platform::readFileBytes(narrowPath, bytes, static_cast<size_t>(kMaxIndexBytes))) return false;
  std::wistringstream stream(platform::bytesToWide(bytes));
  try {
    pt::ini_parser::read_ini(stream, tree);
  } catch (const pt::ptree_error&) {
    return false;
  }
  return true;
}

// The numbers n <= claimed of the sections "n" the file holds, ascending.
// Only these are walked: a count, or a section number, of two billion must
// cost no more than the sections that are there.
std::vector<int32_t> presentSections(const pt::wptree& tree, int32_t claimed) {
  std::vector<int32_t> numbers;
  for (const auto& [name, section] : tree) {
    (void)section;
    if (name.empty() || name.size() > 10 || name[0] == L'0') continue;
    if (!std::all_of(name.begin(), name.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) continue;
    long long n = std::stoll(name);
    if (n <= claimed) numbers.push_back(static_cast<int32_t>(n));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Neither server delivered an index (signed mode: no copy at all).
bool indexUnavailable(const FetchContext& fetch, EngineSink& handler) {
  // At shutdown the fetch was cut short; nothing failed and nothing is shown.
  if (fetch.running != nullptr && fetch.running->load() == 0) return false;
  // The fetch has logged each server's cause; this line says what it meant.
  handler.appendLogA("urlinfo download fail : neither update server delivered urlinfo_new.ini");
  // A fetch that could not be written for want of space is the disk's
  // failure, not the servers'.
  handler.setStatus(launcher::failureStatus(
      codeUnlessDiskFull(handler, launcher::failure::kIndexUnavailable, kNearlyFullBytes)));
  return false;
}

}  // namespace

bool readUpdateIndexFile(const std::string& narrowPath, EngineSink* handler,
                         std::vector<UpdateIndexEntry>& entries, int32_t& latestVersion) {
  pt::wptree tree;
  if (!readWideIni(narrowPath, tree)) return false;

  int32_t count = tree.get<int32_t>(pt::wptree::path_type(L"updateinfo.updateindex", L'.'), 0);
  if (handler != nullptr) handler->appendLogA(kSeparator);
  auto add = [&](UpdateIndexEntry entry) {
    if (handler != nullptr) handler->appendLog(L"Urlinfo torrent url : " + entry.torrentUrl);
    if (latestVersion < entry.version) latestVersion = entry.version;
    entries.push_back(std::move(entry));
  };
  int32_t previous = 0;
  for (int32_t number : presentSections(tree, count)) {
    // Missing numbers before a section read as one empty entry (version 0),
    // however many they are: every patch cycle passes over it, and it still
    // counts as the lowest version on offer.
    if (number > previous + 1) add(UpdateIndexEntry{});
    previous = number;
    std::wstring prefix = std::to_wstring(number) + L".";
    auto key = [&](const wchar_t* name) { return pt::wptree::path_type(prefix + name, L'.'); };
    UpdateIndexEntry entry;
    entry.version = tree.get<int32_t>(key(L"version"), 0);
    entry.torrentUrl = tree.get<std::wstring>(key(L"torrenturl"), L"");
    entry.fileUrl = tree.get<std::wstring>(key(L"fileurl"), L"");
    entry.subFileUrl = tree.get<std::wstring>(key(L"subfileurl"), L"");
    entry.validation = tree.get<std::wstring>(key(L"validation"), L"");
    add(std::move(entry));
  }
  if (handler != nullptr) handler->appendLogA(kSeparator);
  std::stable_sort(entries.begin(), entries.end(), [](const UpdateIndexEntry& a, const UpdateIndexEntry& b) {
    return a.version < b.version;
  });
  return true;
}

bool readUpdateIndex(const FetchContext& fetch, EngineSink& handler, std::vector<UpdateIndexEntry>& entries,
                     int32_t& latestVersion) {
  handler.setGameReady(0);
  std::wstring local = workPath(L"launcher/update/urlinfo_new.ini");
  UrlPair urls = urlInfoUrls(L"urlinfo_new.ini");
  handler.appendLog(L"urlinfo url1 " + urls.primary);
  handler.appendLog(L"urlinfo url2 " + urls.secondary);
  createDirectories(workPath(L"launcher/update"));
  handler.setStatus(status::kReadyUpdate);
  std::string narrowLocal = platform::narrow(local);
  if (fetch.manifest != nullptr) {
    // Signed mode: only a copy that matches the manifest is read, from
    // whichever server has one; nothing longer than it (nor than any index,
    // whatever is listed) is taken.
    switch (downloadSignedFile(fetch, urls, indexServerPath(), local, kMaxIndexBytes)) {
      case SignedFetch::kMatches:
        break;
      case SignedFetch::kStopped:
        return false;
      case SignedFetch::kNotAsSigned:
        handler.setStatus(launcher::failureStatus(launcher::failure::kFileNotAsSigned));
        return false;
      case SignedFetch::kNotDelivered:
        return indexUnavailable(fetch, handler);
    }
  } else {
    FetchContext limited = fetch;
    limited.maxBytes = kMaxIndexBytes;
    bool cutOff = false;
    if (!downloadFromMirrors(limited, urls, local, &cutOff)) {
      // What was cut off is no index, and may be megabytes of filler.
      if (cutOff) std::remove(narrowLocal.c_str());
      return indexUnavailable(fetch, handler);
    }
  }
  bool read = readUpdateIndexFile(narrowLocal, &handler, entries, latestVersion);
  std::remove(narrowLocal.c_str());
  if (!read) {
    // A server answered with something else (an error page, a portal): with
    // no list of versions the installation cannot be called current.
    handler.appendLogA("urlinfo unusable : the downloaded urlinfo_new.ini is not an update index");
    handler.setStatus(launcher::failureStatus(launcher::failure::kIndexUnavailable));
    return false;
  }
  return true;
}

#include "engine/delta_fallback.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "engine/crc32.h"
#include "engine/disk_space.h"
#include "engine/engine_sink.h"
#include "engine/file_digests.h"
#include "engine/file_repair.h"
#include "engine/installation_bounds.h"
#include "engine/release_trust.h"
#include "launcher/status.h"
#include "platform/file_bytes.h"
#include "platform/file_removal.h"
#include "platform/path_status.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace failure = launcher::failure;

namespace {

// A component "." says nothing a name needs and hides what it names; the
// archive module never writes one.
bool hasDotComponent(const std::wstring& name) {
  size_t start = 0;
  for (;;) {
    size_t slash = name.find(L'/', start);
    std::wstring part = name.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
    if (part.empty() || part == L".") return true;
    if (slash == std::wstring::npos) return false;
    start = slash + 1;
  }
}

FallbackOutcome failed(int code) { return {FallbackEnd::kFailed, code}; }

// True when the installed target already is the full installation's file:
// a target patched or fetched by a run that stopped before the record no
// longer holds its base, and the module lists it again. Signed, the
// SHA-256 of release.files decides (a CRC-32 is no proof), else the file
// list's CRC and size.
bool alreadyAsListed(const std::wstring& name, const FileInfoValue& expected,
                     const SignedFiles* installation) {
  const std::string path = platform::narrow(workPath(name));
  if (installation != nullptr) {
    auto entry = installation->find(installedFileServerPath(name));
    if (entry == installation->end()) return false;
    FileDigests digests;
    return digestFile(path, kDigestSha256, digests, std::max<uint64_t>(entry->second.size, 1)) &&
           digests.size == entry->second.size && digests.sha256 == entry->second.sha256;
  }
  uint32_t size = 0;
  uint32_t crc = 0;
  return fileCrc(platform::widen(path), size, crc) == kFileCrcDone && crc == expected.crc &&
         (expected.repeated || size == expected.size);
}

}  // namespace

std::optional<std::vector<std::wstring>> parseUnpatchedList(const std::string& text, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  if (!text.empty() && text.back() != '\n') return refuse("its last line has no end (a list cut short)");
  if (!platform::isValidUtf8(text)) return refuse("it is not UTF-8");
  if (text.find_first_of(std::string("\0\r\\", 3)) != std::string::npos)
    return refuse("it holds a NUL, a carriage return or a backslash");
  std::vector<std::wstring> names;
  std::set<std::string> seen;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.empty()) return refuse("it holds an empty line");
    if (seen.insert(line).second) names.push_back(platform::fromUtf8(line));
    start = end + 1;
  }
  return names;
}

FallbackOutcome fetchUnpatchedTargets(const FetchContext& fetch, const std::string& sideFile,
                                      EngineSink& ui) {
  const platform::PathStatus side = platform::linkStatus(sideFile);
  if (side.kind == platform::PathKind::kNone) {
    if (side.error == ENOENT) return {};
    ui.appendLogA("delta fallback fail : " + sideFile + " cannot be read (" + std::strerror(side.error) +
                  ")");
    return failed(failure::kRepairFailed);
  }
  std::string text;
  std::string why = "it is no regular file of at most " + std::to_string(kMaxUnpatchedListBytes) + " bytes";
  std::optional<std::vector<std::wstring>> names;
  // A link is refused as the module never writes one: what it points at
  // is no list of this archive.
  if (side.kind == platform::PathKind::kRegular &&
      platform::readFileBytes(sideFile, text, static_cast<size_t>(kMaxUnpatchedListBytes)))
    names = parseUnpatchedList(text, &why);
  if (!names) {
    ui.appendLogA("delta fallback fail : " + sideFile + " is unusable : " + why);
    return failed(failure::kRepairFailed);
  }
  if (names->empty()) {
    platform::deleteFile(sideFile);
    return {FallbackEnd::kFetched, 0};
  }
  ui.appendLogA("delta fallback : " + std::to_string(names->size()) +
                " files did not match the base of their patch and are fetched whole");

  FileInfoMap map;
  FileListReading reading;
  if (int code = fetchFileList(fetch, ui, FileListLimits(), map, reading); code != 0) {
    if (fetch.running != nullptr && fetch.running->load() == 0) return {FallbackEnd::kShutdown, 0};
    return failed(code);
  }
  if (reading.end == FileListEnd::kStopped) return {FallbackEnd::kShutdown, 0};
  std::optional<SignedFiles> installation;
  if (fetch.manifest != nullptr) {
    int code = 0;
    installation = fetchInstallationList(fetch, ui, code);
    if (!installation) {
      if (fetch.running != nullptr && fetch.running->load() == 0) return {FallbackEnd::kShutdown, 0};
      return failed(code);
    }
  }

  InstallationBounds bounds(currentDirectory());
  size_t fetched = 0;
  size_t intact = 0;
  size_t failedCount = 0;
  size_t notAsSigned = 0;
  for (const std::wstring& name : *names) {
    if (fetch.running != nullptr && fetch.running->load() == 0) return {FallbackEnd::kShutdown, 0};
    std::wstring reason;
    Repair outcome = Repair::kFailed;
    auto listed = map.find(name);
    if (hasDotComponent(name) || !bounds.contains(name)) {
      reason = L"outside the installation";
    } else if (listed == map.end()) {
      reason = L"not in the file list";
    } else if (alreadyAsListed(name, listed->second, installation ? &*installation : nullptr)) {
      ++intact;
      ui.appendLog(L"delta fallback : " + name + L" already as listed");
      continue;
    } else {
      outcome =
          repairFile(fetch, BadFile{name, listed->second, true}, installation ? &*installation : nullptr, ui);
      if (outcome == Repair::kNotAsSigned) reason = L"not as signed";
      if (outcome == Repair::kFailed) reason = L"its download failed or does not match the file list";
    }
    ui.setCurrentProgress(static_cast<int64_t>(fetched + intact + failedCount + 1),
                          static_cast<int64_t>(names->size()));
    if (outcome == Repair::kDone) {
      ++fetched;
      ui.appendLog(L"delta fallback : " + name + L" fetched whole (" + std::to_wstring(listed->second.size) +
                   L" bytes)");
      continue;
    }
    ++failedCount;
    if (outcome == Repair::kNotAsSigned) ++notAsSigned;
    // A download the engine cut short at shutdown is no failure of the file.
    if (fetch.running != nullptr && fetch.running->load() == 0) return {FallbackEnd::kShutdown, 0};
    ui.appendLog(L"delta fallback fail : " + name + L" (" + reason + L")");
  }
  ui.appendLogA("delta fallback : " + std::to_string(fetched) + " fetched, " + std::to_string(intact) +
                " already as listed, " + std::to_string(failedCount) + " failed");
  if (failedCount > 0) {
    // The side file stays: the version is not recorded, and the next start
    // unpacks it again, which lists the same targets.
    if (notAsSigned > 0) return failed(failure::kFileNotAsSigned);
    return failed(codeUnlessDiskFull(ui, failure::kRepairFailed, kNearlyFullBytes));
  }
  if (!platform::deleteFile(sideFile) && errno != ENOENT) {
    // Every target is in place; a side file left behind only makes a later
    // attempt at this version fetch them again.
    ui.appendLogA("delta fallback : " + sideFile + " not removed (" + std::strerror(errno) + ")");
  }
  return {FallbackEnd::kFetched, 0};
}

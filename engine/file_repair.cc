#include "engine/file_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "engine/crc32.h"
#include "engine/disk_space.h"
#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "engine/installation_writes.h"
#include "engine/release_trust.h"
#include "engine/signed_download.h"
#include "launcher/status.h"
#include "platform/file_bytes.h"
#include "platform/path_status.h"
#include "platform/process_id.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

// A new, empty file beside target that no other file of the installation
// uses; the repair downloads into it. Empty string when none can be made.
std::string createRepairFile(const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate =
        target + ".repair-" + std::to_string(platform::currentProcessId()) + "-" + std::to_string(attempt);
    // Never through a symbolic link: a planted one could lead the repair
    // outside the installation.
    platform::RegularFile file =
        openInstallationFile(candidate, {.access = platform::FileOpenMode::Access::kWrite,
                                         .existing = platform::FileOpenMode::Existing::kCreateNew,
                                         .permissions = 0666});
    if (file) return candidate;
    if (file.systemError() != EEXIST) break;
  }
  return {};
}

std::wstring folderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The reason of a "file list unusable : " line when inflateFile failed; cap
// and sourceBytes say which cap a list that unpacks too far passed.
std::wstring whyNotUnpacked(InflateError error, uint64_t cap, uint64_t sourceBytes) {
  switch (error) {
    case InflateError::kTooLarge:
      return L"FileInfo.dat unpacks to more than " + std::to_wstring(cap) + L" bytes, the most a list of " +
             std::to_wstring(sourceBytes) + L" bytes may unpack to";
    case InflateError::kCorrupt:
      return L"FileInfo.dat is not valid DEFLATE data (a wrong filelist.mask or a damaged file)";
    case InflateError::kTruncated:
      return L"FileInfo.dat is cut short (its DEFLATE stream ends before its last block)";
    case InflateError::kNotWritten:
      return L"the unpacked list could not be written to launcher/FileInfo.dat.varno";
    case InflateError::kSourceUnreadable:
    case InflateError::kNone:
      break;
  }
  return L"the downloaded FileInfo.dat could not be read";
}

// The reason of a "file list unusable : " line for text that is no list.
std::wstring whyNotAList(const FileListReading& reading) {
  switch (reading.end) {
    case FileListEnd::kNameTooLong:
      return L"FileInfo.dat unpacks to no file list (its first name length, " +
             std::to_wstring(reading.tooLongName) + L", is above " + std::to_wstring(kMaxFileListName) + L")";
    case FileListEnd::kCutShort:
      return L"FileInfo.dat unpacks to no file list (its first record is cut short)";
    case FileListEnd::kEndOfFile:
    case FileListEnd::kZeroLength:
    case FileListEnd::kStopped:
    case FileListEnd::kTooManyRecords:
      break;
  }
  return L"FileInfo.dat unpacks to nothing, not even the end mark of an empty list";
}

}  // namespace

Repair repairFile(const FetchContext& context, const BadFile& bad, const SignedFiles* installation,
                  EngineSink& handler) {
  const SignedFile* listed = nullptr;
  const std::string serverPath = installedFileServerPath(bad.name);
  if (installation != nullptr) {
    auto entry = installation->find(serverPath);
    if (entry == installation->end()) {
      checkListedFile(nullptr, serverPath, "", handler);
      return Repair::kNotAsSigned;
    }
    listed = &entry->second;
  }
  std::wstring target = workPath(bad.name);
  if (!makeInstallationFolders(platform::narrow(folderOf(target)))) return Repair::kFailed;
  std::string narrowTarget = platform::narrow(target);
  std::string temp = createRepairFile(narrowTarget);
  if (temp.empty()) return Repair::kFailed;
  auto refuse = [&](Repair outcome) {
    std::remove(temp.c_str());
    return outcome;
  };

  // The file list gives the size, signed or not: a server that sends more
  // is cut off there instead of filling the disk. Signed, the installation
  // list gives it too, and the smaller holds.
  FetchContext limited = context;
  const uint64_t fileListBound = listedBound(bad.expected.largestSize);
  limited.maxBytes = fileListBound;
  if (listed != nullptr) limited.maxBytes = std::min(fileListBound, listedBound(listed->size));
  bool cutOff = false;
  if (!downloadFile(limited, fileCheckUrl(bad.name), platform::widen(temp), &cutOff)) {
    if (cutOff && listed != nullptr && limited.maxBytes == listedBound(listed->size)) {
      refuseCutOff(serverPath, listed->size, handler);
      return refuse(Repair::kNotAsSigned);
    }
    // The fetch has logged "longer than the N bytes expected" for a cut-off:
    // no file of the listed size is that long.
    return refuse(Repair::kFailed);
  }
  if (listed != nullptr && checkListedFile(listed, serverPath, temp, handler) != 0) {
    return refuse(Repair::kNotAsSigned);
  }
  uint32_t size = 0;
  uint32_t crc = 0;
  bool verified = fileCrc(platform::widen(temp), size, crc) == kFileCrcDone && crc == bad.expected.crc &&
                  (bad.expected.repeated || size == bad.expected.size);
  if (verified && replaceInstallationFile(temp, narrowTarget)) return Repair::kDone;
  return refuse(Repair::kFailed);
}

std::optional<SignedFiles> fetchInstallationList(const FetchContext& context, EngineSink& handler,
                                                 int& code) {
  code = launcher::failure::kFileNotAsSigned;
  const std::wstring local = workPath(L"launcher/update/release.files");
  createDirectories(workPath(L"launcher/update"));
  const std::string narrowLocal = platform::narrow(local);
  SignedFile listed;
  std::optional<SignedFiles> files;
  // Cut off at the listed size, never above any installation list: it is
  // read whole into memory.
  switch (downloadSignedFile(context, urlInfoUrls(L"release.files"), kInstallationListPath, local,
                             kMaxInstallationListBytes, kDigestSha256, nullptr, &listed)) {
    case SignedFetch::kMatches: {
      std::string text;
      std::string why = "it cannot be read back";
      // Its size is the listed one, just checked.
      if (platform::readFileBytes(narrowLocal, text, static_cast<size_t>(listed.size)))
        files = parseInstallationList(text, &why);
      // Signed but unreadable: the operator's tool wrote something else.
      if (!files)
        handler.appendLogA("release check fail : " + std::string(kInstallationListPath) + " : " + why);
      break;
    }
    case SignedFetch::kNotAsSigned:
      break;
    case SignedFetch::kStopped:
    case SignedFetch::kNotDelivered:
      code = launcher::failure::kRepairFailed;
      handler.appendLogA(
          "repair refused : release.files (the signed installation list) could not be downloaded");
      break;
  }
  std::remove(narrowLocal.c_str());
  if (files) code = 0;
  return files;
}

int fetchFileList(const FetchContext& context, EngineSink& handler, const FileListLimits& limits,
                  FileInfoMap& map, FileListReading& reading) {
  FetchContext limited = context;
  // Nothing says how long an unsigned list is: a server that keeps sending
  // is cut off at the cap instead of filling the disk.
  limited.maxBytes = limits.maxDownloadBytes;

  const std::wstring listPath = workPath(L"launcher/FileInfo.dat");
  const std::wstring inflatedPath = workPath(L"launcher/FileInfo.dat.varno");
  bool cutOff = false;
  bool fetched = false;
  if (context.manifest != nullptr) {
    // Signed: only a copy that matches the manifest, from whichever server
    // has one; the listed size, but never more than any list.
    switch (downloadSignedFile(context, urlInfoUrls(L"FileInfo.dat"), fileListServerPath(), listPath,
                               limits.maxDownloadBytes)) {
      case SignedFetch::kMatches:
        fetched = true;
        break;
      case SignedFetch::kNotAsSigned:
        return launcher::failure::kFileNotAsSigned;
      case SignedFetch::kStopped:
      case SignedFetch::kNotDelivered:
        break;
    }
  } else {
    fetched = downloadFromMirrors(limited, urlInfoUrls(L"FileInfo.dat"), listPath, &cutOff);
  }
  if (!fetched && cutOff) {
    // Unsigned (a signed list that was cut off has ended above): a list
    // longer than any real one is refused as unusable, not as missing.
    std::remove(platform::narrow(listPath).c_str());
    handler.appendLog(L"file list unusable : FileInfo.dat is longer than the " +
                      std::to_wstring(limits.maxDownloadBytes) +
                      L" bytes a file list may have (its download was cut off there)");
    return launcher::failure::kFileListUnusable;
  }
  if (!fetched) {
    // Whatever a server sent instead of the list is of no use.
    std::remove(platform::narrow(listPath).c_str());
    handler.appendLog(L"file list unavailable : FileInfo.dat could not be downloaded from either server");
    return codeUnlessDiskFull(handler, launcher::failure::kFileListUnavailable, kNearlyFullBytes);
  }

  // Without a usable list nothing can be said about the installation, so
  // every way the list can fail is a failure, never an empty list that
  // would call the game good.
  std::wstring unusable;
  InflateError inflateError = InflateError::kNone;
  if (inflateFile(context, listPath, inflatedPath, &inflateError, limits.unpacked)) {
    if (!readFileList(platform::narrow(inflatedPath), context.running, map, &reading, limits.maxRecords)) {
      unusable = L"the unpacked list could not be read";
    } else if (reading.end == FileListEnd::kTooManyRecords) {
      // The map holds only the first records: checking them alone would
      // call an installation good that the rest of the list may not.
      map.clear();
      unusable = L"FileInfo.dat lists more than " + std::to_wstring(limits.maxRecords) +
                 L" records, the most a file list may hold";
    } else if (!isFileList(reading)) {
      unusable = whyNotAList(reading);
    }
  } else {
    uint64_t listBytes = platform::pathStatus(platform::narrow(listPath)).size;
    unusable = whyNotUnpacked(inflateError, limits.unpacked.capFor(listBytes), listBytes);
  }
  std::remove(platform::narrow(listPath).c_str());
  std::remove(platform::narrow(inflatedPath).c_str());
  if (unusable.empty()) return 0;
  handler.appendLog(L"file list unusable : " + unusable);
  // The unpacked list that could not be written on a full disk is the
  // disk's failure, not the list's.
  int code = launcher::failure::kFileListUnusable;
  if (inflateError == InflateError::kNotWritten) code = codeUnlessDiskFull(handler, code, kNearlyFullBytes);
  return code;
}

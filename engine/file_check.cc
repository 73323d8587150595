#include "engine/file_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/crc32.h"
#include "engine/disk_space.h"
#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "engine/inflate_file.h"
#include "engine/installation_bounds.h"
#include "engine/installation_writes.h"
#include "engine/release_trust.h"
#include "launcher/status.h"
#include "platform/durable_move.h"
#include "platform/file_bytes.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace status = launcher::status;

namespace {

enum class Outcome { kGood, kNotFound, kOtherError, kInvalidSize, kCrcError };

const wchar_t* messageOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNotFound:
      return L"File not found : ";
    case Outcome::kOtherError:
      return L"File other error : ";
    case Outcome::kInvalidSize:
      return L"File invalid size : ";
    case Outcome::kCrcError:
      return L"File crc error : ";
    case Outcome::kGood:
      break;
  }
  return L"";
}

bool isRunning(const std::atomic<int>* running) { return running == nullptr || running->load() != 0; }

struct Entry {
  const std::wstring* name;
  const FileInfoValue* value;
};

struct Finding {
  size_t entry;
  Outcome outcome;
  bool inside;
};

Outcome examine(const std::wstring& path, const FileInfoValue& expected) {
  uint32_t size = 0;
  uint32_t crc = 0;
  switch (fileCrc(path, size, crc)) {
    case kFileCrcDone:
      break;
    case kFileCrcNotFound:
      return Outcome::kNotFound;
    default:
      return Outcome::kOtherError;
  }
  if (size != expected.size) return Outcome::kInvalidSize;
  if (crc != expected.crc) return Outcome::kCrcError;
  return Outcome::kGood;
}

// The workers take entries one at a time from a shared cursor (so a few
// large files do not leave the other workers idle) and hand each result to
// the reporting thread, which alone calls the UI: the UI sees one call
// sequence with growing counts, and a slow UI never holds up the reading.
class CheckPass {
 public:
  CheckPass(const FileInfoMap& map, const std::atomic<int>* running)
      : running_(running), root_(currentDirectory()), bounds_(root_) {
    entries_.reserve(map.size());
    for (const auto& [name, value] : map) entries_.push_back({&name, &value});
  }

  size_t run(EngineSink& handler, std::vector<BadFile>& repairList, unsigned workerCount) {
    std::vector<std::thread> workers;
    workerCount = std::max(1u, std::min<unsigned>(workerCount, static_cast<unsigned>(entries_.size())));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = workerCount;
    }
    for (unsigned i = 0; i < workerCount; ++i) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to spare: the ones already running (or, with none, this
        // thread below) share the entries.
        std::lock_guard<std::mutex> lock(mutex_);
        active_ -= workerCount - i;
        break;
      }
    }
    if (workers.empty()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ = 1;
      }
      work();
    }
    size_t examined = report(handler, repairList);
    for (std::thread& worker : workers) worker.join();
    return examined;
  }

 private:
  void work() {
    for (;;) {
      if (!isRunning(running_)) break;
      size_t index = next_.fetch_add(1);
      if (index >= entries_.size()) break;
      const Entry& entry = entries_[index];
      Finding finding{index, Outcome::kOtherError, bounds_.contains(*entry.name)};
      // A name leading outside is never opened.
      if (finding.inside) finding.outcome = examine(root_ + L"/" + *entry.name, *entry.value);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        found_.push_back(finding);
      }
      ready_.notify_one();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
    }
    ready_.notify_one();
  }

  size_t report(EngineSink& handler, std::vector<BadFile>& repairList) {
    const size_t total = entries_.size();
    size_t examined = 0;
    std::vector<Finding> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !found_.empty() || active_ == 0; });
        if (found_.empty()) break;
        batch.swap(found_);
      }
      for (const Finding& finding : batch) {
        const Entry& entry = entries_[finding.entry];
        if (finding.outcome != Outcome::kGood) {
          handler.appendLog(messageOf(finding.outcome) + *entry.name);
          repairList.push_back({*entry.name, *entry.value, finding.inside});
        }
        ++examined;
        handler.setStepText(std::to_wstring(examined) + L" / " + std::to_wstring(total));
        handler.setCurrentProgress(static_cast<int64_t>(examined), static_cast<int64_t>(total));
        handler.setTotalProgress(static_cast<int64_t>(examined),
                                 static_cast<int64_t>(total + repairList.size()));
      }
      batch.clear();
    }
    return examined;
  }

  const std::atomic<int>* running_;
  const std::wstring root_;
  std::vector<Entry> entries_;  // read-only while the workers run
  InstallationBounds bounds_;   // shared by the workers; guards itself
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Finding> found_;  // guarded by mutex_: results not yet reported
  unsigned active_ = 0;         // guarded by mutex_: workers still taking entries
};

// A new, empty file beside target that no other file of the installation
// uses; the repair downloads into it. Empty string when none can be made.
std::string createRepairFile(const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = target + ".repair-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // Never through a symbolic link: a planted one could lead the repair
    // outside the installation.
    int fd = openInstallationFile(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

std::wstring folderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

enum class Repair { kDone, kFailed, kNotAsSigned };

// Downloads the file again and replaces the installed one only with content
// that matches the list (and, signed, the installation list's entry), so a
// failed or wrong download leaves it untouched.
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

  FetchContext limited = context;
  if (listed != nullptr) limited.maxBytes = std::max<uint64_t>(listed->size, 1);
  bool cutOff = false;
  if (!downloadFile(limited, fileCheckUrl(bad.name), platform::widen(temp), &cutOff)) {
    if (cutOff) {
      refuseCutOff(serverPath, listed->size, handler);
      return refuse(Repair::kNotAsSigned);
    }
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

// "UPDATE_ERROR.code : N".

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

// Signed mode: the list of every file of the full installation, fetched
// from the urlinfo servers (cut off at its listed size), checked against the
// manifest and read. Nullopt, with code set (kFileNotAsSigned for a list
// that is not as signed, else kRepairFailed) and the cause logged, when it
// cannot be used: then no file is repaired.
std::optional<SignedFiles> fetchInstallationList(const FetchContext& context, EngineSink& handler,
                                                 int& code) {
  code = launcher::failure::kFileNotAsSigned;
  const SignedFile* listed = signedEntry(*context.manifest, kInstallationListPath, handler);
  if (listed == nullptr) return std::nullopt;
  const std::wstring local = workPath(L"launcher/update/release.files");
  createDirectories(workPath(L"launcher/update"));
  const std::string narrowLocal = platform::narrow(local);
  FetchContext limited = context;
  limited.maxBytes = std::max<uint64_t>(listed->size, 1);
  bool cutOff = false;
  bool fetched = downloadFromMirrors(limited, urlInfoUrls(L"release.files"), local, &cutOff);
  std::optional<SignedFiles> files;
  if (!fetched && cutOff) {
    refuseCutOff(kInstallationListPath, listed->size, handler);
  } else if (!fetched) {
    code = launcher::failure::kRepairFailed;
    handler.appendLogA(
        "repair refused : release.files (the signed installation list) could not be downloaded");
  } else if (checkListedFile(listed, kInstallationListPath, narrowLocal, handler) == 0) {
    std::string text;
    std::string why = "it cannot be read back";
    // Its size is the listed one, just checked.
    if (platform::readFileBytes(narrowLocal, text, static_cast<size_t>(listed->size)))
      files = parseInstallationList(text, &why);
    // Signed but unreadable: the operator's tool wrote something else.
    if (!files)
      handler.appendLogA("release check fail : " + std::string(kInstallationListPath) + " : " + why);
  }
  std::remove(narrowLocal.c_str());
  if (files) code = 0;
  return files;
}

void finish(EngineSink& handler, const std::wstring& status) {
  handler.setStatus(status);
  handler.setCurrentProgress(1, 1);
  handler.setTotalProgress(1, 1);
  handler.setGameReady(1);
}

}  // namespace

unsigned fileCheckWorkers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

size_t checkInstalledFiles(const FileInfoMap& map, const std::atomic<int>* running, EngineSink& handler,
                           std::vector<BadFile>& repairList, unsigned workers) {
  if (map.empty()) return 0;
  CheckPass pass(map, running);
  return pass.run(handler, repairList, workers);
}

void runFileCheck(const FetchContext& context, EngineSink& handler, const TrustSettings& trust,
                  const FileListLimits& limits) {
  handler.setCurrentProgress(0, 1);
  handler.setTotalProgress(0, 1);
  handler.setGameReady(0);
  handler.setStatus(status::kFileCheckStart);
  if (std::optional<std::string> refused = installationNotWritable()) {
    handler.appendLogA(*refused);
    finish(handler, notWritableStatus());
    return;
  }

  // Signed mode: this check's own manifest, fetched and judged as the
  // update's is; every file below is checked against it.
  ReleaseManifest manifest;
  FetchContext signedContext = context;
  if (trust.signedReleases) {
    if (int code = fetchTrustedManifest(context, trust, handler, manifest, currentUtcSeconds()); code != 0) {
      finish(handler, launcher::failureStatus(code));
      return;
    }
    signedContext.manifest = &manifest;
  }
  const SignedFile* signedList = nullptr;
  if (signedContext.manifest != nullptr) {
    signedList = signedEntry(manifest, fileListServerPath(), handler);
    if (signedList == nullptr) {
      finish(handler, launcher::failureStatus(launcher::failure::kFileNotAsSigned));
      return;
    }
    signedContext.maxBytes = std::max<uint64_t>(signedList->size, 1);
  } else {
    // Nothing says how long the list is: a server that keeps sending is
    // cut off at the cap instead of filling the disk.
    signedContext.maxBytes = limits.maxDownloadBytes;
  }

  const std::wstring listPath = workPath(L"launcher/FileInfo.dat");
  const std::wstring inflatedPath = workPath(L"launcher/FileInfo.dat.varno");
  bool cutOff = false;
  bool fetched = downloadFromMirrors(signedContext, urlInfoUrls(L"FileInfo.dat"), listPath, &cutOff);
  signedContext.maxBytes = 0;
  if (signedList != nullptr && (fetched || cutOff)) {
    int code = fetched
                   ? checkListedFile(signedList, fileListServerPath(), platform::narrow(listPath), handler)
                   : refuseCutOff(fileListServerPath(), signedList->size, handler);
    if (code != 0) {
      std::remove(platform::narrow(listPath).c_str());
      finish(handler, launcher::failureStatus(code));
      return;
    }
  }
  if (!fetched && cutOff) {
    // Unsigned (a signed list that was cut off has ended above): a list
    // longer than any real one is refused as unusable, not as missing.
    std::remove(platform::narrow(listPath).c_str());
    handler.appendLog(L"file list unusable : FileInfo.dat is longer than the " +
                      std::to_wstring(limits.maxDownloadBytes) +
                      L" bytes a file list may have (its download was cut off there)");
    finish(handler, launcher::failureStatus(launcher::failure::kFileListUnusable));
    return;
  }
  if (!fetched) {
    // Whatever a server sent instead of the list is of no use.
    std::remove(platform::narrow(listPath).c_str());
    handler.appendLog(L"file list unavailable : FileInfo.dat could not be downloaded from either server");
    finish(handler, launcher::failureStatus(codeUnlessDiskFull(
                        handler, launcher::failure::kFileListUnavailable, kNearlyFullBytes)));
    return;
  }

  // Without a usable list nothing can be said about the installation, so
  // every way the list can fail ends the check as a failure, never as an
  // empty list whose "total count : 0" would call the game good.
  FileInfoMap map;
  FileListReading reading;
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
    struct stat info {};
    uint64_t listBytes =
        ::stat(platform::narrow(listPath).c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    unusable = whyNotUnpacked(inflateError, limits.unpacked.capFor(listBytes), listBytes);
  }
  std::remove(platform::narrow(listPath).c_str());
  std::remove(platform::narrow(inflatedPath).c_str());
  if (!unusable.empty()) {
    handler.appendLog(L"file list unusable : " + unusable);
    // The unpacked list that could not be written on a full disk is the
    // disk's failure, not the list's.
    int code = launcher::failure::kFileListUnusable;
    if (inflateError == InflateError::kNotWritten) code = codeUnlessDiskFull(handler, code, kNearlyFullBytes);
    finish(handler, launcher::failureStatus(code));
    return;
  }

  std::vector<BadFile> repairList;
  size_t examined = checkInstalledFiles(map, context.running, handler, repairList);
  const size_t total = map.size();
  // A check the engine stopped (it is shutting down) has not seen every
  // listed file, so it cannot call the installation good.
  bool stopped = true;
  if (reading.end == FileListEnd::kStopped) {
    handler.appendLog(L"file check stopped : the list was not read to its end");
  } else if (examined < total) {
    handler.appendLog(L"file check stopped : " + std::to_wstring(examined) + L" of " +
                      std::to_wstring(total) + L" files examined");
  } else {
    stopped = false;
  }

  // Bad files already found are repaired even when the engine is stopping;
  // the downloads themselves end at once then, and are logged as failed.
  // A name leading outside the installation is never repaired: it stays
  // bad, so it counts as failed.
  size_t repaired = 0;
  size_t failed = 0;
  size_t notAsSigned = 0;
  // Signed mode: the repairs are checked against the installation list,
  // fetched only when there is something to repair.
  std::optional<SignedFiles> installation;
  bool installationRefused = false;
  if (signedContext.manifest != nullptr && !repairList.empty()) {
    int code = 0;
    installation = fetchInstallationList(signedContext, handler, code);
    installationRefused = code == launcher::failure::kFileNotAsSigned;
  }
  for (const BadFile& bad : repairList) {
    if (!bad.insideInstallation) {
      ++failed;
      handler.appendLog(L"updafe fail : " + bad.name + L" (outside the installation)");
      continue;
    }
    Repair outcome = Repair::kFailed;
    if (signedContext.manifest == nullptr) {
      outcome = repairFile(signedContext, bad, nullptr, handler);
    } else if (installation) {
      outcome = repairFile(signedContext, bad, &*installation, handler);
    } else if (installationRefused) {
      outcome = Repair::kNotAsSigned;
    }
    bool done = outcome == Repair::kDone;
    if (outcome == Repair::kNotAsSigned) ++notAsSigned;
    ++(done ? repaired : failed);
    handler.appendLog((done ? L"file update : " : L"updafe fail : ") + bad.name);
    handler.setCurrentProgress(0, static_cast<int64_t>(repairList.size()));
    handler.setTotalProgress(static_cast<int64_t>(examined), static_cast<int64_t>(total + repairList.size()));
  }

  handler.appendLog(L"total count : " + std::to_wstring(repairList.size()));
  if (failed > 0) {
    handler.appendLog(L"repair result : " + std::to_wstring(repaired) + L" repaired, " +
                      std::to_wstring(failed) + L" failed");
    // A file that is not the publisher's says the most; then a full disk
    // is the cause the player can act on. The damaged files stay as they
    // were (a repair only replaces a verified download).
    finish(handler, launcher::failureStatus(
                        notAsSigned > 0 ? launcher::failure::kFileNotAsSigned
                                        : codeUnlessDiskFull(handler, launcher::failure::kRepairFailed,
                                                             kNearlyFullBytes)));
  } else if (stopped) {
    // The log's "file check stopped" line says why.
    finish(handler, status::kUpdateError);
  } else {
    finish(handler, status::kUpdateComplete);
  }
}

#include "engine/file_check.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/crc32.h"
#include "engine/disk_space.h"
#include "engine/engine_sink.h"
#include "engine/installation_bounds.h"
#include "engine/release_trust.h"
#include "engine/signed_download.h"
#include "launcher/status.h"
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
    int server = 0;
    if (int code = fetchTrustedManifest(context, trust, handler, manifest, currentUtcSeconds(), &server);
        code != 0) {
      finish(handler, launcher::failureStatus(code));
      return;
    }
    signedContext.manifest = &manifest;
    signedContext.manifestServer = server;
    // A release published since the manifest was read may have replaced
    // the file list: once, the newer manifest is taken in its place.
    signedContext.refreshManifest = [&context, &trust, &handler, &manifest,
                                     refreshed = false](int& from) mutable {
      if (refreshed) return false;
      refreshed = true;
      return refreshTrustedManifest(context, trust, handler, manifest, from);
    };
  }
  // Without a usable list nothing can be said about the installation, so
  // every way the list can fail ends the check as a failure, never as an
  // empty list whose "total count : 0" would call the game good.
  FileInfoMap map;
  FileListReading reading;
  if (int code = fetchFileList(signedContext, handler, limits, map, reading); code != 0) {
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
  // The repairs are checked against the installation list as fetched:
  // the manifest must not change under it.
  signedContext.refreshManifest = nullptr;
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

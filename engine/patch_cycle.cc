#include "engine/patch_cycle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/archive_library.h"
#include "engine/delta_fallback.h"
#include "engine/disk_space.h"
#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "engine/file_digests.h"
#include "engine/release_trust.h"
#include "engine/sealed_digest.h"
#include "engine/signed_download.h"
#include "engine/time_left.h"
#include "engine/torrent_progress.h"
#include "engine/transfer_budget.h"
#include "engine/unpacked_size.h"
#include "engine/version_record.h"
#include "launcher/delta_archive.h"
#include "launcher/status.h"
#include "options/operator_settings.h"
#include "platform/file_bytes.h"
#include "platform/file_io.h"
#include "platform/file_removal.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "torrent/torrent_thread.h"

namespace status = launcher::status;
namespace failure = launcher::failure;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kSettleTime = std::chrono::milliseconds(1000);
const std::string kSeparator(53, '-');

size_t lastSeparator(const std::wstring& text) { return text.find_last_of(L"/\\"); }

void removeFile(const std::wstring& path) { platform::deleteFile(platform::narrow(path)); }

bool isComplete(const lt::torrent_status& status) { return status.is_seeding && status.is_finished; }

// Time spent reading what is already on disk is no sign of a stalled swarm.
bool isChecking(const lt::torrent_status& status) {
  return status.state == lt::torrent_status::checking_files ||
         status.state == lt::torrent_status::checking_resume_data;
}

// The web seed that replaces the torrent's own when the internal settings
// name a download prefix; empty otherwise.
std::wstring webSeedOverride() { return internalSetting(L"DOWNLOADPATH", L"DOWNLOAD").value_or(L""); }

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

void setFailure(EngineSink& ui, int code) { ui.setStatus(launcher::failureStatus(code)); }

std::string installationFolder() { return platform::narrow(currentDirectory()); }

// A download, an extraction or a record that failed on a disk without room
// failed for that reason: the player is told so, with the numbers, rather
// than that a server or the archive failed.
void setWriteFailure(EngineSink& ui, int code, uint64_t needed) {
  setFailure(ui, codeUnlessDiskFull(ui, code, needed));
}

uint64_t fileSize(const std::wstring& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(platform::narrow(path), error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// What a version needs before it is fetched: the part of the archive still
// to come, and as much again for what it unpacks to (no listing exists
// before the archive does). Nullopt, with the line logged, when the disk has
// less than that free.
std::optional<std::string> shortBeforeDownload(const lt::torrent_handle& handle,
                                               const std::wstring& archivePath) {
  // The session parsed the torrent file when it added it.
  std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
  if (!info) return std::nullopt;
  auto total = static_cast<uint64_t>(info->total_size());
  uint64_t present = std::min(fileSize(archivePath), total);
  return spaceShortage(installationFolder(), total - present + total);
}

// The player's controls as the cycle sees them while a torrent downloads
// and a version unpacks: the session's share of the download limit, the
// torrent's bytes charged to the budget, the pause, and the time the whole
// update still needs. Logic thread; the extraction's progress may come from
// the archive module's thread too, hence the lock.
class UpdatePace {
 public:
  using Clock = std::chrono::steady_clock;

  UpdatePace(const PatchCycleContext& context, int32_t pendingCount)
      : context_(context), sizes_(static_cast<size_t>(std::max(pendingCount, 0)), -1) {}
  // A cycle that returned early (a failure, the shutdown) leaves no figure
  // standing.
  ~UpdatePace() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastValue_ && *lastValue_ != 0) reportValue(Clock::now(), -1);
  }
  UpdatePace(const UpdatePace&) = delete;
  UpdatePace& operator=(const UpdatePace&) = delete;

  // The archive size of pending version `index` (1-based), once known.
  void setSize(int32_t index, int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 1 && static_cast<size_t>(index) <= sizes_.size())
      sizes_[static_cast<size_t>(index - 1)] = bytes;
  }

  // One poll of a downloading torrent of version index.
  void downloading(int32_t index, const lt::torrent_status& status) {
    Clock::time_point now = Clock::now();
    TransferBudget* budget = context_.fetch.budget;
    if (budget != nullptr) {
      if (status.total_download > charged_) budget->charge(status.total_download - charged_);
      charged_ = status.total_download;
      share_ = budget->torrentDownloadShare();
      applyShare(*budget);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    estimator_.setPaused(now, isPaused());
    estimator_.observeDownload(now, receivedBefore_ + status.total_payload_download);
    received_ = status.total_payload_download;
    int64_t left = std::max<int64_t>(0, status.total_wanted - status.total_done);
    reportLocked(now, left + later(index), sizeAt(index) + later(index));
  }

  // The torrent of the current version is done with: its bytes count as
  // received before the next one's.
  void downloadEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    receivedBefore_ += received_;
    received_ = 0;
    charged_ = 0;
  }

  // Not estimable now (a plain HTTP download the cycle cannot watch).
  void unknown() {
    std::lock_guard<std::mutex> lock(mutex_);
    reportValue(Clock::now(), -1);
  }

  // Extraction progress of version index, in parts of 100000.
  void unpacking(int32_t index, int64_t done, int64_t total) {
    if (total <= 0) return;
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    estimator_.setPaused(now, isPaused());
    int64_t size = sizeAt(index);
    if (size < 0) return;
    int64_t unpackedNow = static_cast<int64_t>(static_cast<double>(size) * static_cast<double>(done) /
                                               static_cast<double>(total));
    estimator_.observeUnpack(now, unpackedBefore_ + unpackedNow);
    unpackedNow_ = unpackedNow;
    reportLocked(now, later(index), size - unpackedNow + later(index));
  }

  void unpackEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    unpackedBefore_ += unpackedNow_;
    unpackedNow_ = 0;
  }

  // The cycle ended: nothing left after a complete update, nothing
  // estimable after any other end.
  void ended(bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    reportValue(Clock::now(), complete ? 0 : -1);
  }

 private:
  bool isPaused() const { return context_.fetch.budget != nullptr && context_.fetch.budget->paused(); }

  // The session's limit: the share itself, constant while the share is.
  // The session's limiter holds a constant limit second by second once its
  // queues are small (torrentThread::setRateLimits); a correction that
  // moved the limit at every poll to make up for the session's bursts only
  // fed them (bench/limits: windows up to 18 % off).
  void applyShare(TransferBudget& budget) {
    const std::pair<int, int> limits(static_cast<int>(share_), static_cast<int>(budget.uploadLimit()));
    // Each change is a settings change in the session: only real ones go.
    if (applied_ == limits) return;
    applied_ = limits;
    const auto [download, upload] = limits;
    context_.torrent->setRateLimits(download, upload);
  }

  // mutex_ held for the three below.
  int64_t sizeAt(int32_t index) const {
    if (index < 1 || static_cast<size_t>(index) > sizes_.size()) return -1;
    return sizes_[static_cast<size_t>(index - 1)];
  }
  // The archives of the versions after index; a huge value when one is not
  // known yet, which the report turns into -1.
  int64_t later(int32_t index) const {
    int64_t sum = 0;
    for (size_t i = static_cast<size_t>(std::max(index, 0)); i < sizes_.size(); ++i) {
      if (sizes_[i] < 0) return kUnknown;
      sum += sizes_[i];
    }
    return sum;
  }
  void reportLocked(Clock::time_point now, int64_t downloadLeft, int64_t unpackLeft) {
    if (downloadLeft >= kUnknown || unpackLeft >= kUnknown || unpackLeft < 0) {
      reportValue(now, -1);
      return;
    }
    if (std::optional<int64_t> value = estimator_.report(now, downloadLeft, unpackLeft))
      context_.handler->setTimeLeft(*value);
  }
  void reportValue(Clock::time_point now, int64_t value) {
    (void)now;
    if (lastValue_ && *lastValue_ == value) return;
    lastValue_ = value;
    context_.handler->setTimeLeft(value);
  }

  static constexpr int64_t kUnknown = int64_t{1} << 60;

  const PatchCycleContext& context_;
  std::mutex mutex_;
  std::vector<int64_t> sizes_;        // guarded by mutex_; -1 unknown
  TimeLeftEstimator estimator_;       // guarded by mutex_
  int64_t receivedBefore_ = 0;        // guarded by mutex_
  int64_t received_ = 0;              // guarded by mutex_
  int64_t unpackedBefore_ = 0;        // guarded by mutex_
  int64_t unpackedNow_ = 0;           // guarded by mutex_
  std::optional<int64_t> lastValue_;  // guarded by mutex_
  // Logic thread only.
  int64_t charged_ = 0;
  int64_t share_ = 0;  // the budget's share, as last asked
  std::optional<std::pair<int, int>> applied_;
};

// Forwards to the cycle's sink, feeding the extraction's progress to the
// pace on its way.
class UnpackWatchingSink final : public EngineSink {
 public:
  UnpackWatchingSink(EngineSink& inner, UpdatePace& pace, int32_t index)
      : inner_(inner), pace_(pace), index_(index) {}
  void setCurrentProgress(int64_t done, int64_t total) override {
    pace_.unpacking(index_, done, total);
    inner_.setCurrentProgress(done, total);
  }
  void appendLogA(const std::string& line) override { inner_.appendLogA(line); }
  void setDownloadRate(int bytesPerSecond) override { inner_.setDownloadRate(bytesPerSecond); }
  void appendLog(const std::wstring& line) override { inner_.appendLog(line); }
  void setStatus(const std::wstring& status) override { inner_.setStatus(status); }
  void setTotalProgress(int64_t done, int64_t total) override { inner_.setTotalProgress(done, total); }
  void setStepText(const std::wstring& text) override { inner_.setStepText(text); }
  void setGameReady(int ready) override { inner_.setGameReady(ready); }
  bool isReady() override { return inner_.isReady(); }
  int shouldStop(int reason) override { return inner_.shouldStop(reason); }
  int askUser(int question) override { return inner_.askUser(question); }
  void setTimeLeft(int64_t seconds) override { inner_.setTimeLeft(seconds); }
  void setPaused(bool paused) override { inner_.setPaused(paused); }

 private:
  EngineSink& inner_;
  UpdatePace& pace_;
  const int32_t index_;
};

enum class Wait { kComplete, kStopped, kStalled, kShutdown };

// Polls until the torrent is complete, has stopped with an error (the
// re-check then fails), has made no progress (torrent_progress.h) for the
// stall limit, or the engine shuts down; moves the overall bar over the
// first half of this version's share meanwhile.
Wait waitForDownload(const PatchCycleContext& context, const lt::torrent_handle& handle, int32_t index,
                     int32_t pendingCount, UpdatePace& pace) {
  auto lastProgress = std::chrono::steady_clock::now();
  TorrentProgress progress;
  for (;;) {
    // The default flags include the accurate counters: total_done counts
    // the finished blocks of unfinished pieces.
    lt::torrent_status status = handle.status();
    if (isComplete(status)) return Wait::kComplete;
    if (status.errc) return Wait::kStopped;
    auto now = std::chrono::steady_clock::now();
    pace.downloading(index, status);
    const bool advanced =
        progress.advanced({status.num_pieces, status.total_done, status.total_failed_bytes});
    // A pause is the player's, not the swarm's: the stall limit counts from
    // the resume.
    bool paused = context.fetch.budget != nullptr && context.fetch.budget->paused();
    if (paused || isChecking(status) || advanced) {
      lastProgress = now;
    } else if (now - lastProgress >= context.torrentStall) {
      return Wait::kStalled;
    }
    std::this_thread::sleep_for(kPollInterval);
    status = handle.status();
    int64_t share = status.total_wanted == 0 ? 0 : status.total_done * 50 / status.total_wanted;
    context.handler->setTotalProgress(share + int64_t{index - 1} * 100, int64_t{pendingCount} * 100);
    if (context.running->load() == 0) return Wait::kShutdown;
  }
}

// Why the torrent is being given up, for the log: the last error the
// torrent side saw for it, or else what it is connected to.
std::string givingUpLine(const PatchCycleContext& context, const lt::torrent_handle& handle, Wait waited) {
  lt::torrent_status status = handle.status();
  std::string name = platform::narrow(platform::fromUtf8(status.name));
  if (waited == Wait::kStopped) {
    // The status names the file itself: the torrent side's line about it
    // may not have been read yet.
    std::string line = "torrent stopped : " + name + " : ";
    std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
    if (info != nullptr && status.error_file >= lt::file_index_t(0) &&
        status.error_file < lt::file_index_t(info->num_files())) {
      line +=
          "file " + platform::narrow(platform::fromUtf8(info->files().file_path(status.error_file))) + " : ";
    }
    return line + status.errc.message();
  }
  size_t webSeeds = handle.url_seeds().size();
  std::string reason = context.torrent->lastError(handle);
  if (reason.empty()) {
    if (status.num_peers == 0 && webSeeds == 0) {
      reason = "no peer and no web seed";
    } else if (status.num_peers == 0) {
      reason = "no peer, and the web seeds sent nothing";
    } else {
      reason = "the connected peers sent nothing";
    }
  }
  // Bytes came, but what they made of the archive failed its hash check.
  const char* nothing =
      status.total_failed_bytes > 0 ? " received no verified data for " : " received no data for ";
  return "torrent stall : " + name + nothing + durationText(context.torrentStall) + " (" +
         std::to_string(status.num_peers) + " peers, " + std::to_string(webSeeds) + " web seeds) : " + reason;
}

// The run of verified pieces from the start of the archive, in bytes: what
// the HTTP download may keep of the file the torrent wrote (the library may
// have sized the file in full, with holes where no piece arrived).
int64_t verifiedPrefix(const lt::torrent_handle& handle) {
  lt::torrent_status status = handle.status(lt::torrent_handle::query_pieces);
  std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
  if (info == nullptr) return 0;
  int pieces = 0;
  while (pieces < status.pieces.size() && status.pieces.get_bit(lt::piece_index_t(pieces))) ++pieces;
  return std::min(int64_t{pieces} * info->piece_length(), info->total_size());
}

// The fallback of a torrent that made no progress: out of the session first
// (the two must never write the same file), the archive cut back to what is
// known good, then resumed over plain HTTP from the download path. The
// archive's size is known, signed or not (archiveBytes: the torrent file's
// figure; signed, no more than the manifest's either): a server that sends
// more is cut off there (cutOff set) instead of filling the disk.
bool fetchOverHttp(const PatchCycleContext& context, const UpdateIndexEntry& entry,
                   const lt::torrent_handle& handle, const std::wstring& archivePath, uint64_t archiveBytes,
                   bool* cutOff) {
  EngineSink& ui = *context.handler;
  int64_t keep = verifiedPrefix(handle);
  if (!context.torrent->removeTorrent(handle)) return false;
  std::string narrowPath = platform::narrow(archivePath);
  if (!platform::resizeFile(narrowPath, static_cast<uint64_t>(keep)) && errno != ENOENT) {
    // A file that cannot be cut back cannot be resumed either.
    ui.appendLogA("archive not resumable : " + narrowPath + " (" + std::strerror(errno) + ")");
    removeFile(archivePath);
  }
  ui.appendLog(L"archive over HTTP : " + entry.fileUrl);
  FetchContext limited = context.fetch;
  limited.maxBytes = listedBound(archiveBytes);
  return downloadFromMirrorsResuming(limited, downloadUrls(entry.fileUrl), archivePath, cutOff);
}

// The archive and torrent file of a version already recorded are no use to
// the update: what is left of them was seeding when a launcher was killed
// (or could not be deleted). Files this process still seeds stay.
void deleteLeftovers(const PatchCycleContext& context, const UpdateIndexEntry& entry) {
  for (const std::wstring& path :
       {workPath(archiveRelativePath(entry.fileUrl)), workPath(torrentFileRelativePath(entry.torrentUrl))}) {
    std::string narrowPath = platform::narrow(path);
    if (context.torrent != nullptr && context.torrent->isSeedingFile(narrowPath)) continue;
    if (platform::deleteFile(narrowPath)) {
      context.handler->appendLogA("leftover of version " + std::to_string(entry.version) +
                                  " deleted : " + narrowPath);
    }
  }
}

// 0 when the archive matches its sealed digest (and, signed, its entry in
// the manifest), else the failure code of the step that failed
// (launcher/status.h). Signed, both digests come from one read and the
// manifest is asked first: a forged archive can carry a forged seal.
int checkArchive(const UpdateIndexEntry& entry, const std::wstring& archivePath,
                 const ReleaseManifest* manifest, EngineSink& sink) {
  std::string validation = platform::narrow(entry.validation);
  std::string digest;
  int code = 0;
  if (manifest == nullptr) {
    code = checkSealedFile(validation, platform::narrow(archivePath), digest);
  } else {
    FileDigests digests;
    if (!digestFile(platform::narrow(archivePath), kDigestBoth, digests)) return failure::kArchiveUnreadable;
    code = checkSignedDigests(*manifest, downloadServerPath(entry.fileUrl), digests, sink);
    if (code == 0) code = checkSealAgainstDigest(validation, digests.sha1Hex);
    digest = digests.sha1Hex;
  }
  // Both digests are equal here: the line shows what was checked.
  if (code == 0) sink.appendLogA("file hash : " + digest + "," + digest);
  return code;
}

// What a failed sealed-digest check means, for the log.
std::wstring sealFailureMeaning(int code) {
  switch (code) {
    case failure::kSealNotBase64:
      return L"its seal in the update index is not Base64";
    case failure::kSealNotOpened:
      return L"its seal does not open with this installation's key";
    case failure::kArchiveUnreadable:
      return L"the archive cannot be read";
    case failure::kDigestMismatch:
      return L"its digest does not match the sealed digest";
    default:
      return L"code " + std::to_wstring(code);
  }
}

// The failure code of an extraction that did not succeed, and its log line.
int extractionFailure(const ExtractOutcome& outcome, EngineSink& ui) {
  constexpr int kHighestModuleCode = failure::kExtractionFailedLast - failure::kExtractionFailed;
  bool known = outcome.code >= 1 && outcome.code <= kHighestModuleCode;
  int code = known ? failure::kExtractionFailed + outcome.code : failure::kExtractionFailed;
  std::string meaning = archiveCodeMeaning(outcome.code);
  if (outcome.code != ExtractOutcome::kNoModule) {
    meaning = "module code " + std::to_string(outcome.code) + ": " + meaning;
  }
  ui.appendLogA("extract fail : " + std::to_string(code) + " (" + meaning + ")");
  return code;
}

// One pending version's torrent file, fetched before the first download
// (or at the version's turn when an earlier one failed first).
struct TorrentFetch {
  bool attempted = false;
  int code = 0;                               // nonzero: the version ends the update with this failure code
  bool writeFailure = false;                  // a failure a full disk may explain
  std::wstring failLine;                      // logged at the version's turn
  const SignedFile* signedArchive = nullptr;  // signed mode: the archive's entry
  std::optional<uint64_t> archiveBytes;       // the archive's size, when known
};

// The sum of the archives of the pending versions; complete is false when
// a torrent file before the last failed, so that only a part is known.
struct UpdateSize {
  uint64_t bytes = 0;
  bool complete = true;
};

// The payload of a torrent file, read under the torrent side's limits;
// nullopt for a file the session would refuse too.
std::optional<uint64_t> torrentPayloadBytes(const std::wstring& torrentFile) {
  try {
    lt::load_torrent_limits limits;
    limits.max_buffer_size = static_cast<int>(kMaxTorrentFileBytes);
    // Read here rather than by the library: a FIFO in the file's place is
    // refused without a wait.
    std::string bytes;
    if (!platform::readFileBytes(platform::narrow(torrentFile), bytes,
                                 static_cast<size_t>(kMaxTorrentFileBytes)))
      return std::nullopt;
    lt::torrent_info info(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                          limits, lt::from_span);
    if (!info.is_valid() || info.num_files() == 0) return std::nullopt;
    return static_cast<uint64_t>(info.total_size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

enum class Fetched { kOk, kFailed, kShutdown };

// Fetches entry's torrent file into torrentFile; signed, both it and the
// archive must be listed first, and the file must match its entry before
// the session sees it (the torrent names the pieces). out receives what a
// failure means for the version, and the archive's size.
Fetched fetchTorrentFile(const PatchCycleContext& context, const UpdateIndexEntry& entry,
                         const std::wstring& torrentFile, TorrentFetch& out) {
  EngineSink& ui = *context.handler;
  out.attempted = true;
  const ReleaseManifest* manifest = context.fetch.manifest;
  const SignedFile* signedTorrent = nullptr;
  if (manifest != nullptr) {
    signedTorrent = signedEntry(*manifest, downloadServerPath(entry.torrentUrl), ui);
    out.signedArchive =
        signedTorrent == nullptr ? nullptr : signedEntry(*manifest, downloadServerPath(entry.fileUrl), ui);
    if (out.signedArchive == nullptr) {
      out.code = failure::kFileNotAsSigned;
      return Fetched::kFailed;
    }
  }
  auto unavailable = [&] {
    out.failLine = entry.torrentUrl + L" torrent file download fail";
    out.code = failure::kTorrentFileUnavailable;
    out.writeFailure = true;
    return Fetched::kFailed;
  };
  if (manifest != nullptr) {
    // Signed: a copy that matches the manifest, from whichever server has
    // one; the listed size, but never more than any torrent file.
    switch (downloadSignedFile(context.fetch, downloadUrls(entry.torrentUrl),
                               downloadServerPath(entry.torrentUrl), torrentFile, kMaxTorrentFileBytes)) {
      case SignedFetch::kMatches:
        break;
      case SignedFetch::kStopped:
        return Fetched::kShutdown;
      case SignedFetch::kNotAsSigned:
        out.code = failure::kFileNotAsSigned;
        return Fetched::kFailed;
      case SignedFetch::kNotDelivered:
        if (context.running->load() == 0) return Fetched::kShutdown;
        return unavailable();
    }
  } else {
    FetchContext torrentFetch = context.fetch;
    torrentFetch.maxBytes = kMaxTorrentFileBytes;
    bool cutOff = false;
    if (!downloadFromMirrors(torrentFetch, downloadUrls(entry.torrentUrl), torrentFile, &cutOff)) {
      // At shutdown the fetch was cut short; nothing failed.
      if (context.running->load() == 0) return Fetched::kShutdown;
      // What was cut off is no torrent file, and may be megabytes of filler.
      if (cutOff) removeFile(torrentFile);
      return unavailable();
    }
  }
  ui.appendLog(entry.torrentUrl + L" torrent file download");
  // Signed, the manifest's figure is the one the download is held to.
  out.archiveBytes = out.signedArchive != nullptr ? std::optional<uint64_t>(out.signedArchive->size)
                                                  : torrentPayloadBytes(torrentFile);
  return Fetched::kOk;
}

}  // namespace

std::wstring downloadSizeText(uint64_t bytes) {
  if (bytes < 1024) return std::to_wstring(bytes) + L" B";
  static constexpr const wchar_t* kUnits[] = {L"KiB", L"MiB", L"GiB", L"TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  wchar_t text[32];
  std::swprintf(text, std::size(text), L"%.1f %ls", value, kUnits[unit]);
  return text;
}

namespace {

std::wstring stepText(int32_t index, int32_t pendingCount, uint64_t archiveBytes, const UpdateSize& update) {
  std::wstring text = std::to_wstring(index) + L" / " + std::to_wstring(pendingCount) + L" : " +
                      downloadSizeText(archiveBytes);
  if (pendingCount > 1 || !update.complete) {
    text += L" (update " + std::wstring(update.complete ? L"" : L"at least ") +
            downloadSizeText(update.bytes) + L")";
  }
  return text;
}

}  // namespace

std::chrono::milliseconds torrentStallFromSettings() {
  return std::chrono::seconds(std::max(1, OperatorSettings::instance().torrentStallSeconds));
}

bool seedWhileOpenFromSettings() { return OperatorSettings::instance().seedWhileOpen; }

std::wstring torrentFileRelativePath(const std::wstring& torrentUrl) {
  size_t separator = lastSeparator(torrentUrl);
  return L"launcher/update" +
         (separator == std::wstring::npos ? L"/" + torrentUrl : torrentUrl.substr(separator));
}

std::wstring archiveRelativePath(const std::wstring& fileUrl) {
  size_t separator = lastSeparator(fileUrl);
  return L"launcher/update/" + (separator == std::wstring::npos ? fileUrl : fileUrl.substr(separator + 1));
}

bool runPatchCycle(const PatchCycleContext& context) {
  EngineSink& ui = *context.handler;
  const std::vector<UpdateIndexEntry>& entries = *context.entries;

  int32_t installed = readVersionRecord();
  if (installed != 0 && !entries.empty() && installed < entries.front().version) {
    if (ui.shouldStop(kReasonTooOld) != 0) {
      ui.askUser(kQuestionTooOld);
      return false;
    }
  }
  if (installed == 0) installed = readLegacyVersion();

  // The versions to install, each above the one before it.
  int32_t pendingCount = 0;
  for (int32_t level = installed; const UpdateIndexEntry& entry : entries) {
    if (level >= entry.version) continue;
    ++pendingCount;
    level = entry.version;
  }

  // Every torrent file first: together they give the size of the whole
  // download, which the player sees before it begins. The first that fails
  // ends this (the update stops at that version anyway); its failure is
  // reported at its turn, after the versions before it are installed.
  // The pace of the whole update (the time left) knows each archive's size
  // from these as well.
  std::vector<TorrentFetch> torrentFetches(entries.size());
  UpdateSize updateSize;
  UpdatePace pace(context, pendingCount);
  for (int32_t level = installed, pending = 0, position = 0; position < static_cast<int32_t>(entries.size());
       ++position) {
    const UpdateIndexEntry& entry = entries[static_cast<size_t>(position)];
    if (level >= entry.version) continue;
    level = entry.version;
    ++pending;
    TorrentFetch& fetched = torrentFetches[static_cast<size_t>(position)];
    Fetched result =
        fetchTorrentFile(context, entry, workPath(torrentFileRelativePath(entry.torrentUrl)), fetched);
    if (result == Fetched::kShutdown) return false;
    if (result != Fetched::kOk || !fetched.archiveBytes) {
      updateSize.complete = false;
      break;
    }
    updateSize.bytes += *fetched.archiveBytes;
    pace.setSize(pending, static_cast<int64_t>(*fetched.archiveBytes));
  }
  if (pendingCount != 0) {
    ui.appendLogA("update download : " + std::string(updateSize.complete ? "" : "at least ") +
                  std::to_string(updateSize.bytes) + " bytes in " + std::to_string(pendingCount) +
                  " versions");
  }

  int32_t index = 0;
  // A version that did not arrive or was not recorded ends the cycle:
  // installing the later versions on top of it would record a patch level
  // whose files were never unpacked.
  int stopCode = 0;
  bool writeFailure = false;  // a failure a full disk may explain
  for (size_t position = 0; position < entries.size(); ++position) {
    const UpdateIndexEntry& entry = entries[position];
    if (installed >= entry.version) {
      deleteLeftovers(context, entry);
      continue;
    }
    ++index;
    std::wstring torrentFile = workPath(torrentFileRelativePath(entry.torrentUrl));
    ui.appendLogA(kSeparator);
    ui.appendLog(entry.torrentUrl);
    const ReleaseManifest* manifest = context.fetch.manifest;
    TorrentFetch& torrent = torrentFetches[position];
    if (!torrent.attempted && fetchTorrentFile(context, entry, torrentFile, torrent) == Fetched::kShutdown)
      return false;
    if (torrent.code != 0) {
      if (!torrent.failLine.empty()) ui.appendLog(torrent.failLine);
      stopCode = torrent.code;
      writeFailure = torrent.writeFailure;
      break;
    }
    const SignedFile* signedArchive = torrent.signedArchive;
    if (torrent.archiveBytes) {
      ui.appendLogA("version download : " + std::to_string(*torrent.archiveBytes) + " bytes");
      ui.setStepText(stepText(index, pendingCount, *torrent.archiveBytes, updateSize));
    }
    // The session opens the archive's path itself, and would block on a
    // FIFO there or fail on it at a time of its own choosing: a FIFO, device
    // or socket in its place ends the version here, as an unreadable
    // archive, and is removed so the next start fetches the archive anew.
    // A folder holds no open; the session's writes fail on it at once.
    const std::wstring archivePath = workPath(archiveRelativePath(entry.fileUrl));
    if (platform::RegularFile present = platform::openRegularFile(platform::narrow(archivePath));
        present.notRegular() && present.found() != platform::FoundKind::kFolder) {
      ui.appendLog(L"archive check fail : " + entry.fileUrl + L" : " +
                   sealFailureMeaning(failure::kArchiveUnreadable) + L" (" +
                   platform::widen(present.cause()) + L")");
      removeFile(archivePath);
      setFailure(ui, failure::kArchiveUnreadable);
      return false;
    }
    ui.appendLogA("torrent start");
    ui.setStatus(status::kDownloading);

    std::wstring seed = webSeedOverride();
    lt::torrent_handle handle = context.torrent->addTorrent(
        platform::narrow(torrentFile), platform::narrow(workPath(L"launcher/update")),
        seed.empty() ? std::string() : platform::narrow(seed + L"/" + entry.fileUrl));
    // addTorrent has logged why: what was fetched is no usable torrent file.
    if (!handle.is_valid()) {
      ui.appendLog(entry.torrentUrl + L" torrent file unusable");
      stopCode = failure::kTorrentFileUnavailable;
      break;
    }

    if (std::optional<std::string> full = shortBeforeDownload(handle, archivePath)) {
      ui.appendLogA(*full);
      context.torrent->removeTorrent(handle);
      stopCode = failure::kNotEnoughSpace;
      break;
    }

    if (std::shared_ptr<const lt::torrent_info> info = handle.torrent_file())
      pace.setSize(index, info->total_size());
    Wait waited = waitForDownload(context, handle, index, pendingCount, pace);
    pace.downloadEnded();
    if (waited == Wait::kShutdown) return false;
    if (waited == Wait::kComplete) {
      std::this_thread::sleep_for(kSettleTime);
    } else {
      ui.appendLogA(givingUpLine(context, handle, waited));
      pace.unknown();
      // The torrent file gives the archive's size (signed, the manifest
      // does too, in archiveBytes, and the smaller holds: a listed size is
      // no licence); the session's own copy of the torrent answers for a
      // torrent file this side could not read.
      std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
      uint64_t archiveBytes = info != nullptr ? static_cast<uint64_t>(info->total_size()) : 0;
      if (torrent.archiveBytes)
        archiveBytes =
            info != nullptr ? std::min(archiveBytes, *torrent.archiveBytes) : *torrent.archiveBytes;
      bool archiveCutOff = false;
      bool fetched = fetchOverHttp(context, entry, handle, archivePath, archiveBytes, &archiveCutOff);
      // At shutdown what arrived stays, and the next start resumes it.
      if (context.running->load() == 0) return false;
      if (!fetched && archiveCutOff) {
        // Nothing of an archive longer than its size is kept: the next
        // start fetches the version afresh.
        removeFile(archivePath);
        if (!handle.is_valid()) removeFile(torrentFile);
        if (signedArchive != nullptr) {
          setFailure(ui, refuseCutOff(downloadServerPath(entry.fileUrl), signedArchive->size,
                                      listedBound(archiveBytes), ui));
          return false;
        }
        // The fetch has logged "longer than the N bytes expected".
        ui.appendLog(entry.fileUrl + L" archive download fail");
        stopCode = failure::kArchiveUnavailable;
        break;
      }
      if (!fetched) {
        ui.appendLog(entry.fileUrl + L" archive download fail");
        // Only a torrent the session has let go of loses its files.
        if (!handle.is_valid()) removeFile(torrentFile);
        stopCode = failure::kArchiveUnavailable;
        writeFailure = true;
        break;
      }
      ui.appendLog(entry.fileUrl + L" archive download");
    }

    ui.setStatus(status::kArrangement);
    if (int code = checkArchive(entry, archivePath, manifest, ui); code != 0) {
      if (code != failure::kFileNotAsSigned) {
        ui.appendLog(L"archive check fail : " + entry.fileUrl + L" : " + sealFailureMeaning(code));
      }
      setFailure(ui, code);
      // Nothing is kept of a refused archive; signed, nor of the torrent
      // that brought it (the next start fetches both again).
      if (context.torrent->removeTorrent(handle)) {
        removeFile(archivePath);
        if (manifest != nullptr) removeFile(torrentFile);
      }
      return false;
    }

    // A zip says what it unpacks to; anything else is taken to unpack to
    // its own size again.
    const uint64_t unpacked = zipUnpackedSize(platform::narrow(archivePath)).value_or(fileSize(archivePath));
    if (std::optional<std::string> full = spaceShortage(installationFolder(), unpacked)) {
      ui.appendLogA(*full);
      setFailure(ui, failure::kNotEnoughSpace);
      return false;
    }

    ui.appendLogA("extract start");
    ui.setStatus(status::kExtracting);
    ExtractOutcome extracted;
    if (context.archive != nullptr) {
      UnpackWatchingSink unpackSink(*context.handler, pace, index);
      extracted =
          context.archive->extract(platform::narrow(archivePath), platform::narrow(currentDirectory()),
                                   &unpackSink, index, pendingCount);
    }
    pace.unpackEnded();
    // At shutdown the extraction was cancelled: archive and torrent file stay
    // for the next start, which unpacks the version again.
    if (context.running->load() == 0) return false;
    // A version whose files were not unpacked is never recorded; the
    // downloaded files stay so the next attempt need not fetch them again.
    if (!extracted) {
      // The module removes what it could not finish, so the disk may have
      // room again: what the archive unpacks to is the measure.
      uint64_t needed = unpacked;
      if (extracted.code == ARCHIVE_ERROR_WRITE) {
        // The module removes the entry it could not finish, so the disk
        // may have room again by now; only the archive's real size tells
        // whether it fills the disk (a compressed tar stands in for it with
        // its own size, far too small).
        uint64_t free = freeBytes(installationFolder()).value_or(0);
        needed = std::max(needed, listedUnpackedSize(platform::narrow(archivePath), free).value_or(0));
      }
      setWriteFailure(ui, extractionFailure(extracted, ui), needed);
      return false;
    }
    ui.appendLogA("extract complete");
    // A delta archive leaves the targets whose base did not match as they
    // were, and names them; they are fetched whole before the version is
    // recorded. A side file left by a run that was killed is read as well
    // (the extraction above wrote it again or left it): fetching a target
    // whole is never wrong, only more to download.
    FallbackOutcome fallback =
        fetchUnpatchedTargets(context.fetch, platform::narrow(archivePath) + kUnpatchedSuffix, ui);
    if (fallback.end == FallbackEnd::kShutdown || context.running->load() == 0) return false;
    if (fallback.end == FallbackEnd::kFailed) {
      // The archive and its torrent stay: the next start unpacks the
      // version again and lists the same targets.
      setFailure(ui, fallback.code);
      return false;
    }
    // A torrent that came through the session seeds on to other players
    // once the version is recorded. Otherwise the session lets go of the
    // archive before the archive goes; one it does not let go of keeps its
    // files (they are left over, and deleted at a later start once the
    // version is recorded).
    const bool seeding = context.seedWhileOpen && handle.is_valid() && handle.status({}).is_seeding;
    bool released = false;
    if (!seeding) {
      released = context.torrent->removeTorrent(handle);
      if (released) removeFile(archivePath);
    }
    std::string recordError;
    if (!writeVersionRecord(entry.version, &recordError)) {
      // The files are unpacked, but only the record says so: without it the
      // next start applies this version again, from a fresh download.
      ui.appendLogA("version record write fail : " + std::to_string(entry.version) + " : " + recordError);
      if (seeding && context.torrent->removeTorrent(handle)) removeFile(archivePath);
      stopCode = failure::kRecordNotWritten;
      writeFailure = true;
      break;
    }
    installed = entry.version;
    if (seeding) {
      context.torrent->seedUntilShutdown(handle,
                                         {platform::narrow(archivePath), platform::narrow(torrentFile)});
    } else if (released) {
      removeFile(torrentFile);
    }
  }

  if (pendingCount != 0) ui.setStepText(std::to_wstring(index) + L" / " + std::to_wstring(pendingCount));
  pace.ended(stopCode == 0 && installed != 0 && context.latestVersion <= installed);
  if (stopCode != 0) {
    if (writeFailure) {
      setWriteFailure(ui, stopCode, kNearlyFullBytes);
    } else {
      setFailure(ui, stopCode);
    }
    return false;
  }
  if (installed != 0 && context.latestVersion <= installed) {
    ui.setCurrentProgress(1, 1);
    ui.setTotalProgress(1, 1);
    ui.setGameReady(1);
    ui.setStatus(status::kUpdateComplete);
    return true;
  }
  ui.setStatus(status::kUpdateError);
  return false;
}

#include "engine/patch_cycle.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <libtorrent/torrent_status.hpp>

#include "engine/archive_library.h"
#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "engine/sealed_digest.h"
#include "engine/version_record.h"
#include "launcher/status.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "torrent/torrent_thread.h"

namespace status = launcher::status;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kSettleTime = std::chrono::milliseconds(1000);
const std::string kSeparator(53, '-');

size_t lastSeparator(const std::wstring& text) { return text.find_last_of(L"/\\"); }

void removeFile(const std::wstring& path) { ::unlink(platform::narrow(path).c_str()); }

bool isComplete(const lt::torrent_status& status) { return status.is_seeding && status.is_finished; }

// The web seed that replaces the torrent's own when the internal settings
// name a download prefix; empty otherwise.
std::wstring webSeedOverride() { return internalSetting(L"DOWNLOADPATH", L"DOWNLOAD").value_or(L""); }

enum class Wait { kComplete, kStopped, kShutdown };

// Polls until the torrent is complete, has stopped with an error (the
// re-check then fails), or the engine shuts down; moves the overall bar
// over the first half of this version's share meanwhile.
Wait waitForDownload(const PatchCycleContext& context, const lt::torrent_handle& handle, int32_t index,
                     int32_t pendingCount) {
  for (;;) {
    lt::torrent_status status = handle.status();
    if (isComplete(status)) return Wait::kComplete;
    if (status.errc) return Wait::kStopped;
    std::this_thread::sleep_for(kPollInterval);
    status = handle.status();
    int64_t share = status.total_wanted == 0 ? 0 : status.total_done * 50 / status.total_wanted;
    context.handler->setTotalProgress(share + int64_t{index - 1} * 100, int64_t{pendingCount} * 100);
    if (context.running->load() == 0) return Wait::kShutdown;
  }
}

// 0 when the archive matches its sealed digest, else the failure code of
// the step that failed (launcher/status.h).
int checkArchive(const std::wstring& validation, const std::wstring& archivePath, EngineSink& sink) {
  std::string digest;
  int code = checkSealedFile(platform::narrow(validation), platform::narrow(archivePath), digest);
  // Both digests are equal here: the line shows what was checked.
  if (code == 0) sink.appendLogA("file hash : " + digest + "," + digest);
  return code;
}

}  // namespace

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

  auto pendingCount = static_cast<int32_t>(entries.size());
  int32_t index = 0;
  for (const UpdateIndexEntry& entry : entries) {
    if (installed >= entry.version) {
      --pendingCount;
      continue;
    }
    ++index;
    std::wstring torrentFile = workPath(torrentFileRelativePath(entry.torrentUrl));
    ui.appendLogA(kSeparator);
    ui.appendLog(entry.torrentUrl);
    if (!downloadFromMirrors(context.fetch, downloadUrls(entry.torrentUrl), torrentFile)) {
      ui.appendLog(entry.torrentUrl + L" torrent file download fail");
      break;
    }
    ui.appendLog(entry.torrentUrl + L" torrent file download");
    ui.appendLogA("torrent start");
    ui.setStatus(status::kDownloading);

    lt::torrent_handle handle = context.torrent->addTorrent(platform::narrow(torrentFile),
                                                            platform::narrow(workPath(L"launcher/update")));
    // addTorrent has logged why; the version cannot be fetched.
    if (!handle.is_valid()) break;

    std::wstring seed = webSeedOverride();
    if (!seed.empty()) {
      for (const std::string& url : handle.url_seeds()) handle.remove_url_seed(url);
      handle.add_url_seed(platform::narrow(seed + L"/" + entry.fileUrl));
    }

    Wait waited = waitForDownload(context, handle, index, pendingCount);
    if (waited == Wait::kShutdown) return false;
    // A version that did not arrive ends the cycle: installing the later
    // versions on top of a missing one would record a patch level whose
    // files were never unpacked.
    if (!isComplete(handle.status())) {
      removeFile(torrentFile);
      break;
    }
    std::this_thread::sleep_for(kSettleTime);

    std::wstring archivePath = workPath(archiveRelativePath(entry.fileUrl));
    ui.setStatus(status::kArrangement);
    if (int code = checkArchive(entry.validation, archivePath, ui); code != 0) {
      ui.setStatus(std::wstring(status::kUpdateError) + status::kFailureCodePrefix + std::to_wstring(code));
      removeFile(archivePath);
      return false;
    }

    ui.appendLogA("extract start");
    ui.setStatus(status::kExtracting);
    bool extracted =
        context.archive != nullptr &&
        context.archive->extract(platform::narrow(archivePath), platform::narrow(currentDirectory()),
                                 context.handler, index, pendingCount);
    // At shutdown the extraction was cancelled: archive and torrent file stay
    // for the next start, which unpacks the version again.
    if (context.running->load() == 0) return false;
    // A version whose files were not unpacked is never recorded; the
    // downloaded files stay so the next attempt need not fetch them again.
    if (!extracted) {
      ui.setStatus(status::kUpdateError);
      return false;
    }
    ui.appendLogA("extract complete");
    removeFile(archivePath);
    installed = entry.version;
    writeVersionRecord(installed);
    removeFile(torrentFile);
  }

  if (pendingCount != 0) ui.setStepText(std::to_wstring(index) + L" / " + std::to_wstring(pendingCount));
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

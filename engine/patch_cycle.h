// The patch cycle: brings the installation from its installed version to
// the newest one the update index offers, one version at a time: torrent
// file, BitTorrent download (web seeds included; a plain HTTP download of
// the archive when the torrent makes no progress), sealed-digest check,
// extraction, the whole files a delta archive could not patch, version
// record. The engine's third queued task; runs on the
// logic thread. The torrent thread reports the current-item progress of the
// same torrent meanwhile; the cycle polls its status, and takes it out of
// the session (torrentThread::removeTorrent) before it touches its files,
// or, once the version is recorded, leaves it seeding until shutdown. The
// archives and torrent files of versions already recorded (left by a
// launcher that was killed while seeding) are deleted when the cycle runs.
#ifndef LAUNCHER_ENGINE_PATCH_CYCLE_H
#define LAUNCHER_ENGINE_PATCH_CYCLE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/http_fetch.h"
#include "engine/update_index_entry.h"

class EngineSink;
class torrentThread;
class ArchiveLibrary;

// torrent.stall_seconds of OperatorSettings::instance(), at least 1 s.
std::chrono::milliseconds torrentStallFromSettings();
// torrent.seed_while_open of OperatorSettings::instance().
bool seedWhileOpenFromSettings();

// What the cycle works with; owned by the engine, which outlives the call.
struct PatchCycleContext {
  EngineSink* handler = nullptr;
  torrentThread* torrent = nullptr;
  ArchiveLibrary* archive = nullptr;
  const std::atomic<int>* running = nullptr;               // cleared at shutdown
  const std::vector<UpdateIndexEntry>* entries = nullptr;  // sorted by version
  int32_t latestVersion = 0;
  FetchContext fetch;
  // A torrent that makes no progress this long (torrent_progress.h; time
  // spent checking files on disk not counted) is given up for a plain HTTP
  // download of its archive. Taken from the settings when the context is
  // made, so the engine need not set it; tests make it short.
  std::chrono::milliseconds torrentStall = torrentStallFromSettings();
  // A recorded version's torrent goes on seeding until the launcher closes
  // (torrentThread::seedUntilShutdown deletes its archive and torrent file
  // then); false takes it out of the session and deletes them at once.
  bool seedWhileOpen = seedWhileOpenFromSettings();
};

// True when the installation is up to date at the end. False after a
// failure (reported to the UI with "UPDATE_ERROR." and a failure code of
// launcher/status.h, with log lines saying why), after the player chose to
// stop an installation older than every patch, and at shutdown (no status
// word then).
//
// Failure codes: 6 when a torrent file cannot be fetched (or is not a
// torrent), 7 when the archive arrives neither through the torrent nor over
// HTTP, 1 to 4 from the sealed-digest check, 20 + the archive module's code
// (20 alone without a module) when unpacking fails, 12 (18 signed, or the
// file list's 10 or 11) when a target a delta archive could not patch
// cannot be fetched whole (engine/delta_fallback.h), 8 when the version
// cannot be recorded. A run that had nothing to install and no installed
// version ends with "UPDATE_ERROR." alone.
//
// Before the first download the torrent files of every pending version are
// fetched: "update download : N bytes in K versions" is logged, and each
// version's step text names its archive's size and the update's
// (docs/status-words.md); after the last step the step text is the bare
// counter "<index> / <count>".
bool runPatchCycle(const PatchCycleContext& context);

// A download's size as the step text shows it: "812 B", "1.5 KiB", then
// MiB, GiB and TiB with one decimal.
std::wstring downloadSizeText(uint64_t bytes);

// Local file names: "launcher/update" followed by the torrent URL's part
// from its last "/" or "\" on (the whole value behind a "/" when it has
// neither), and "launcher/update/" followed by the archive URL's last part.
std::wstring torrentFileRelativePath(const std::wstring& torrentUrl);
std::wstring archiveRelativePath(const std::wstring& fileUrl);

#endif  // LAUNCHER_ENGINE_PATCH_CYCLE_H

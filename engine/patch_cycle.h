// The patch cycle: brings the installation from its installed version to
// the newest one the update index offers, one version at a time: torrent
// file, BitTorrent download (web seeds included), sealed-digest check,
// extraction, version record. The engine's third queued task; runs on the
// logic thread. The torrent thread reports the current-item progress of the
// same torrent meanwhile; the cycle only polls its status.
#ifndef LAUNCHER_ENGINE_PATCH_CYCLE_H
#define LAUNCHER_ENGINE_PATCH_CYCLE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/http_fetch.h"
#include "engine/update_index_entry.h"

class EngineSink;
class torrentThread;
class ArchiveLibrary;

// What the cycle works with; owned by the engine, which outlives the call.
struct PatchCycleContext {
  EngineSink* handler = nullptr;
  torrentThread* torrent = nullptr;
  ArchiveLibrary* archive = nullptr;
  const std::atomic<int>* running = nullptr;               // cleared at shutdown
  const std::vector<UpdateIndexEntry>* entries = nullptr;  // sorted by version
  int32_t latestVersion = 0;
  FetchContext fetch;
};

// True when the installation is up to date at the end. False after a
// failure (reported to the UI with "UPDATE_ERROR." and a log line where one
// applies), after the player chose to stop an installation older than every
// patch, and at shutdown (no status word then).
bool runPatchCycle(const PatchCycleContext& context);

// Local file names: "launcher/update" followed by the torrent URL's part
// from its last "/" or "\" on (the whole value behind a "/" when it has
// neither), and "launcher/update/" followed by the archive URL's last part.
std::wstring torrentFileRelativePath(const std::wstring& torrentUrl);
std::wstring archiveRelativePath(const std::wstring& fileUrl);

#endif  // LAUNCHER_ENGINE_PATCH_CYCLE_H

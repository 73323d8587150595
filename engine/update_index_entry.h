// UpdateIndexEntry: one version offered by the update index, as the update
// index task fills the engine's updateEntries (oldest first) and the patch
// cycle reads them. A plain value; the engine's logic thread owns the list.
#ifndef LAUNCHER_ENGINE_UPDATE_INDEX_ENTRY_H
#define LAUNCHER_ENGINE_UPDATE_INDEX_ENTRY_H

#include <cstdint>
#include <string>

struct UpdateIndexEntry {
  int32_t version = 0;
  // Path of the torrent file below the download path; its last component
  // is the local file name.
  std::wstring torrentUrl;
  // Path of the patch archive as served (appended to the web-seed prefix);
  // its last component is the local archive name.
  std::wstring fileUrl;
  std::wstring subFileUrl;  // kept as read; nothing uses it
  // Sealed digest of the patch archive (Base64 of the encrypted SHA-1).
  std::wstring validation;
};

#endif  // LAUNCHER_ENGINE_UPDATE_INDEX_ENTRY_H

// One patch version offered by the update servers, as read from the update
// index. Plain value; owned by the engine's list of update entries.
#ifndef LAUNCHER_ENGINE_UPDATE_INDEX_ENTRY_H
#define LAUNCHER_ENGINE_UPDATE_INDEX_ENTRY_H

#include <cstdint>
#include <string>

struct UpdateIndexEntry {
  int32_t version = 0;      // the installation's version after this patch
  std::wstring torrentUrl;  // torrent file, relative to the download path
  std::wstring fileUrl;     // patch archive as served; last component = local name
  std::wstring subFileUrl;  // kept, unused
  std::wstring validation;  // sealed digest of the archive (Base64)
};

#endif  // LAUNCHER_ENGINE_UPDATE_INDEX_ENTRY_H

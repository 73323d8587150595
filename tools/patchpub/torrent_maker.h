// Single-file torrents for patch archives, made with libtorrent's torrent
// creation (v1 metadata, so every client of the launcher's library reads
// them), with the web seeds from which the launcher may fetch the archive
// over HTTP.
#ifndef LAUNCHER_TOOLS_PATCHPUB_TORRENT_MAKER_H
#define LAUNCHER_TOOLS_PATCHPUB_TORRENT_MAKER_H

#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace publish {

// Writes the .torrent of file (its name is the file's name) through a
// temporary name. Each web seed is the URL of the file itself.
bool writeTorrent(const std::filesystem::path& file, const std::vector<std::string>& webSeeds,
                  const std::filesystem::path& output, std::string* error, const ProgressFn& progress = {});

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_TORRENT_MAKER_H

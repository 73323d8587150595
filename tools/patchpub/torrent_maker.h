// Single-file torrents for patch archives, made with libtorrent's torrent
// creation (v1 metadata, so every client of the launcher's library reads
// them), with the web seeds from which the launcher may fetch the archive
// over HTTP, and the trackers through which launchers find each other.
#ifndef LAUNCHER_TOOLS_PATCHPUB_TORRENT_MAKER_H
#define LAUNCHER_TOOLS_PATCHPUB_TORRENT_MAKER_H

#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace publish {

// Why url cannot be a tracker's announce URL (only http:// and udp://
// with a host, no blanks or control characters), or empty when it can.
std::string trackerUrlProblem(const std::string& url);

// Writes the .torrent of file (its name is the file's name) through a
// temporary name. Each web seed is the URL of the file itself. Each tracker
// is its own tier, in the order given: a client asks the next only when the
// ones before it fail. No tracker: a torrent without announce URLs, as
// before. An invalid tracker URL writes nothing.
bool writeTorrent(const std::filesystem::path& file, const std::vector<std::string>& webSeeds,
                  const std::filesystem::path& output, std::string* error, const ProgressFn& progress = {},
                  const std::vector<std::string>& trackers = {});

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_TORRENT_MAKER_H

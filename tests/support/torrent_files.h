// Torrent files for tests and benchmarks: a single-file torrent of a file
// on disk, written the way the operator's tools write patch torrents
// (BitTorrent v1), optionally with web seeds. Header-only so that only
// its users link libtorrent.
#ifndef LAUNCHER_TESTS_SUPPORT_TORRENT_FILES_H
#define LAUNCHER_TESTS_SUPPORT_TORRENT_FILES_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

// Writes the torrent of dataFile to torrentFile; false when either fails.
// pieceSize 0 lets the library choose.
inline bool writeTorrentFile(const std::filesystem::path& dataFile, const std::filesystem::path& torrentFile,
                             const std::vector<std::string>& webSeeds = {}, int pieceSize = 0) {
  try {
    lt::file_storage files;
    lt::add_files(files, dataFile.string());
    lt::create_torrent torrent(files, pieceSize, lt::create_torrent::v1_only);
    for (const std::string& url : webSeeds) torrent.add_url_seed(url);
    lt::set_piece_hashes(torrent, dataFile.parent_path().string());
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), torrent.generate());
    std::ofstream out(torrentFile, std::ios::binary | std::ios::trunc);
    out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    return static_cast<bool>(out);
  } catch (const std::exception&) {
    return false;
  }
}

#endif  // LAUNCHER_TESTS_SUPPORT_TORRENT_FILES_H

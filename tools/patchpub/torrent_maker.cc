/*
 * Checks tracker URLs, hashes one archive and writes its metadata as a bencoded torrent.
 * writeTorrent passes each tracker through trackerUrlProblem and checks the file before it hashes
 * anything, so bad input is refused early. The output is written as the last step, after the
 * pieces are hashed, and exceptions thrown while the torrent is made are turned into the same
 * false-and-message result as other failures.
 */
#include "torrent_maker.h"

#include <iterator>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include "atomic_file.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

// Far above any real announce URL; keeps a pasted blob out of the file.
constexpr size_t kMaxTrackerUrlLength = 2048;

}  // namespace

std::string trackerUrlProblem(const std::string& url) {
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("udp://", 0) == 0) {
    rest = url.substr(6);
  } else {
    return "a tracker URL must begin with http:// or udp://: " + url;
  }
  if (url.size() > kMaxTrackerUrlLength) return "a tracker URL is too long: " + url.substr(0, 64) + "...";
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) return "a tracker URL has a blank or a character outside ASCII: " + url;
  }
  if (rest.empty() || rest[0] == '/' || rest[0] == ':' || rest[0] == '?')
    return "a tracker URL needs a host: " + url;
  return {};
}

bool writeTorrent(const fs::path& file, const std::vector<std::string>& webSeeds, const fs::path& output,
                  std::string* error, const ProgressFn& progress, const std::vector<std::string>& trackers) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  for (const std::string& tracker : trackers) {
    std::string problem = trackerUrlProblem(tracker);
    if (!problem.empty()) return fail(problem);
  }
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail("not a file: " + file.string());
  if (fs::file_size(file, ec) == 0) return fail("cannot make a torrent of an empty file: " + file.string());
  try {
    // Gives even a bare file name a parent folder, which set_piece_hashes needs below to find the
    // file again.
    fs::path absolute = fs::absolute(file);
    lt::file_storage files;
    lt::add_files(files, absolute.string());
    // Piece size 0 lets libtorrent choose one to suit the file's size.
    lt::create_torrent torrent(files, 0, lt::create_torrent::v1_only);
    for (const std::string& seed : webSeeds) torrent.add_url_seed(seed);
    for (size_t tier = 0; tier < trackers.size(); ++tier)
      torrent.add_tracker(trackers[tier], static_cast<int>(tier));
    torrent.set_creator("patchpub");
    lt::error_code hashError;
    int pieces = torrent.num_pieces();
    lt::set_piece_hashes(
        torrent, absolute.parent_path().string(),
        [&](lt::piece_index_t piece) {
          // Pieces count from 0, so the last of 8 pieces, index 7, is reported as 8 of 8.
          if (progress)
            progress(static_cast<uint64_t>(static_cast<int>(piece)) + 1, static_cast<uint64_t>(pieces));
        },
        hashError);
    if (hashError) return fail("cannot hash " + file.string() + ": " + hashError.message());
    std::string encoded;
    lt::bencode(std::back_inserter(encoded), torrent.generate());
    return writeFileAtomically(output, encoded, error);
  } catch (const std::exception& e) {
    return fail("cannot make a torrent of " + file.string() + ": " + e.what());
  }
}

}  // namespace publish

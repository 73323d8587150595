#include "torrent_maker.h"

#include <iterator>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include "atomic_file.h"

namespace publish {

namespace fs = std::filesystem;

bool writeTorrent(const fs::path& file, const std::vector<std::string>& webSeeds, const fs::path& output,
                  std::string* error, const ProgressFn& progress) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail("not a file: " + file.string());
  if (fs::file_size(file, ec) == 0) return fail("cannot make a torrent of an empty file: " + file.string());
  try {
    fs::path absolute = fs::absolute(file);
    lt::file_storage files;
    lt::add_files(files, absolute.string());
    lt::create_torrent torrent(files, 0, lt::create_torrent::v1_only);
    for (const std::string& seed : webSeeds) torrent.add_url_seed(seed);
    torrent.set_creator("patchpub");
    lt::error_code hashError;
    int pieces = torrent.num_pieces();
    lt::set_piece_hashes(
        torrent, absolute.parent_path().string(),
        [&](lt::piece_index_t piece) {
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

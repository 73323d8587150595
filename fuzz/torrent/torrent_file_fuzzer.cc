// fuzz_torrent_file: a downloaded torrent file as the launcher reads it,
// without a session. Each input is written as launcher/update/<name>.torrent
// in a per-process folder and loaded the way torrentThread::addTorrent
// does (torrent/torrent_thread.cc): lt::torrent_info built from the file's
// UTF-8 path with the launcher's load_torrent_limits (kMaxTorrentFileBytes),
// exceptions caught as there, a torrent without files refused as there. A
// torrent that loads goes through what the launcher then reads of it:
//   - shortBeforeDownload (engine/patch_cycle.cc): total_size() as an
//     unsigned count, the rest to come plus as much again, judged with
//     spaceShortage on the installation's file system;
//   - verifiedPrefix: pieces times piece_length(), at most total_size();
//   - torrentName and givingUpLine: the name and every file path from
//     UTF-8 to wide text to the narrow encoding.
// Aborts when a loaded torrent breaks what that code takes for granted:
// a negative total or file size, a piece length below 1, a pieces times
// piece length product beyond int64_t, pieces that do not cover the total or
// file sizes that do not add up to it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/disk_space.h"
#include "platform/text_encoding.h"
#include "torrent/torrent_thread.h"

namespace {

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_torrent_file: FINDING: %s\n", what.c_str());
  std::abort();
}

// The per-process installation: <root>/launcher/update/ holds the torrent
// file, as in the launcher.
struct Installation {
  std::filesystem::path root;
  std::filesystem::path torrentFile;
  std::filesystem::path archive;

  Installation() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_torrent_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "fuzz_torrent_file: mkdtemp %s failed\n", pattern.c_str());
      std::abort();
    }
    root = pattern;
    std::filesystem::create_directories(root / "launcher" / "update");
    torrentFile = root / "launcher" / "update" / "patch_1.0.1.zip.torrent";
    archive = root / "launcher" / "update" / "patch_1.0.1.zip";
  }
  ~Installation() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
};

Installation* gInstallation = nullptr;

// libraryPath and narrowText of torrent/torrent_thread.cc.
std::string libraryPath(const std::string& narrowPath) {
  return platform::toUtf8(platform::widen(narrowPath));
}
std::string narrowText(const std::string& utf8) { return platform::narrow(platform::fromUtf8(utf8)); }

uint64_t fileSize(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

void readAsTheLauncherDoes(const lt::torrent_info& info, const Installation& installation) {
  // Loaded without error yet without files (a file list the library
  // skipped): the session takes it as a torrent still waiting for its
  // metadata, whose torrent_file() is null, so the launcher reads nothing
  // of it.
  if (!info.is_valid()) return;

  // shortBeforeDownload.
  const int64_t totalSize = info.total_size();
  if (totalSize < 0) finding("total_size() is negative: " + std::to_string(totalSize));
  const auto total = static_cast<uint64_t>(totalSize);
  const uint64_t present = std::min(fileSize(installation.archive), total);
  const uint64_t needed = total - present + total;
  std::optional<std::string> shortage = spaceShortage(installation.root.string(), needed);
  if (shortage && shortage->empty()) finding("spaceShortage gave an empty log line");

  // verifiedPrefix, with every piece verified.
  const int pieceLength = info.piece_length();
  const int pieces = info.num_pieces();
  if (pieceLength < 1) finding("piece_length() is " + std::to_string(pieceLength));
  int64_t covered = 0;
  if (__builtin_mul_overflow(int64_t{pieces}, int64_t{pieceLength}, &covered)) {
    finding("pieces times piece length overflows int64_t");
  }
  if (std::min(covered, totalSize) != totalSize) {
    finding(std::to_string(pieces) + " pieces of " + std::to_string(pieceLength) +
            " bytes do not cover total_size() " + std::to_string(totalSize));
  }

  // torrentName, givingUpLine.
  (void)narrowText(info.name());
  const lt::file_storage& files = info.files();
  int64_t sum = 0;
  for (lt::file_index_t index(0); index < lt::file_index_t(info.num_files()); ++index) {
    const int64_t size = files.file_size(index);
    if (size < 0) finding("file " + std::to_string(static_cast<int>(index)) + " has a negative size");
    if (__builtin_add_overflow(sum, size, &sum)) finding("the file sizes overflow int64_t");
    (void)narrowText(files.file_path(index));
  }
  if (sum != totalSize) {
    finding("file sizes add up to " + std::to_string(sum) + ", total_size() is " + std::to_string(totalSize));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Installation installation;
  gInstallation = &installation;
  // The launcher's encoding: the C locale reads as UTF-8.
  platform::initNarrowEncoding();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Installation& installation = *gInstallation;
  {
    std::ofstream out(installation.torrentFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) {
      std::fprintf(stderr, "fuzz_torrent_file: cannot write %s\n", installation.torrentFile.c_str());
      std::abort();
    }
  }
  try {
    lt::add_torrent_params params;
    params.save_path = libraryPath((installation.root / "launcher" / "update").string());
    lt::load_torrent_limits limits;
    limits.max_buffer_size = static_cast<int>(kMaxTorrentFileBytes);
    auto info = std::make_shared<lt::torrent_info>(libraryPath(installation.torrentFile.string()), limits);
    // addTorrent refuses these.
    if (!info->is_valid() || info->num_files() == 0) return 0;
    params.ti = info;
    readAsTheLauncherDoes(*params.ti, installation);
  } catch (const std::exception& failure) {
    // addTorrent catches and logs it: the torrent is refused, nothing fails.
    (void)failure.what();
  }
  return 0;
}

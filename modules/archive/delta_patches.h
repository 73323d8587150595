// The patch entries of one delta archive (launcher/delta_archive.h): the
// manifest read from the archive's first entry, and each patch applied as
// its data entry comes by. A patch is applied only onto the exact base it
// was made from (size and SHA-256 of the file on disk); its result is
// decoded straight into a temporary file beside the target through the
// DiskWriter (so the unpack budget counts it), checked against the
// manifest's size and SHA-256, flushed and renamed over the target. A
// target whose base does not match is left as it is and listed for the
// launcher in <archive>.unpatched (writeUnpatchedList).
//
// One DeltaPatches per extraction, used by the thread running it.
#ifndef LAUNCHER_MODULES_ARCHIVE_DELTA_PATCHES_H
#define LAUNCHER_MODULES_ARCHIVE_DELTA_PATCHES_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct archive;
struct archive_entry;

namespace archive_module {

class DiskWriter;

using Sha256Digest = std::array<uint8_t, 32>;

struct DeltaPatch {
  std::string target;  // normalised, below the destination
  uint64_t baseSize = 0;
  Sha256Digest baseSha{};
  uint64_t resultSize = 0;
  Sha256Digest resultSha{};
  int windowLog = 0;
  bool seen = false;  // its data entry has been met
};

// True when path is the reserved folder or anything below it.
bool isReservedDeltaPath(const std::string& path);

class DeltaPatches {
 public:
  DeltaPatches();
  ~DeltaPatches();
  DeltaPatches(const DeltaPatches&) = delete;
  DeltaPatches& operator=(const DeltaPatches&) = delete;

  // ARCHIVE_OK, or ARCHIVE_ERROR_CORRUPT for a manifest that is not
  // exactly the documented format (unknown version, bad field, a target
  // that is not a normalised path, a target or id given twice, a window
  // beyond kDeltaMaxWindowLog).
  int parseManifest(std::string_view text);

  // The manifest's patches, by id.
  const std::vector<DeltaPatch>& all() const { return patches_; }

  // A whole entry may not share its path with a patched target.
  bool isTarget(const std::string& path) const { return targets_.count(path) != 0; }

  // Applies the patch whose data entry is entryPath (a reserved path that
  // is not the manifest), reading its data from reader. A target whose
  // name the mask does not match is skipped; one whose base does not match
  // is skipped and listed. afterBlock runs after every block of archive
  // data consumed. ARCHIVE_ERROR_CORRUPT for an entry the manifest does not
  // name (or names once and meets twice) and for a result that is not the
  // manifest's; ARCHIVE_ERROR_CANCELLED, ARCHIVE_ERROR_WRITE or
  // ARCHIVE_ERROR_UNSAFE_ENTRY as for any entry.
  int apply(archive* reader, archive_entry* entry, const std::string& entryPath, const std::string& mask,
            DiskWriter& writer, const std::function<void()>& afterBlock, const std::atomic<bool>& cancelled);

  // ARCHIVE_ERROR_CORRUPT when a patch of the manifest had no data entry.
  int checkComplete() const;

  // Targets left as they were because their base did not match, in the
  // archive's order.
  const std::vector<std::string>& unpatched() const { return unpatched_; }

 private:
  int decode(archive* reader, const DeltaPatch& patch, const unsigned char* base, DiskWriter& writer,
             const std::function<void()>& afterBlock, const std::atomic<bool>& cancelled);

  std::vector<DeltaPatch> patches_;  // by id
  std::unordered_set<std::string> targets_;
  std::vector<std::string> unpatched_;
  void* dctx_ = nullptr;  // ZSTD_DCtx, made at the first patch
};

// Writes <archivePath>.unpatched (archivePath in the launcher's narrow
// encoding, the targets in UTF-8), one target and '\n' per line, through a
// temporary name, flushed, then renamed; with no targets, removes a stale
// one instead. ARCHIVE_OK or ARCHIVE_ERROR_WRITE.
int writeUnpatchedList(const std::string& archivePath, const std::vector<std::string>& targets);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_DELTA_PATCHES_H

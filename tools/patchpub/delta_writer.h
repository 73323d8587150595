// Delta patch archives (launcher/delta_archive.h, docs/delta-patches.md):
// the files of a version's folder compared with the previous version's
// full installation. An unchanged file is left out, a new one goes whole,
// and a changed one becomes a zstd patch against its old content (prefix
// reference, long-distance matching, a window covering the file) when that
// is smaller than the file compressed on its own, else it goes whole too.
//
// Called by publishRelease (release.h) on the tool's thread.
#ifndef LAUNCHER_TOOLS_PATCHPUB_DELTA_WRITER_H
#define LAUNCHER_TOOLS_PATCHPUB_DELTA_WRITER_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "launcher/delta_archive.h"

namespace publish {

struct DeltaOptions {
  int level = 19;  // zstd level of patches and of the whole-file comparison
  // Files whose base or result needs a larger window go whole.
  int maxWindowLog = kDeltaMaxWindowLog;
};

// What became of one file of the folder.
struct DeltaFile {
  enum class Kind { Omitted, Whole, Patch };
  std::string name;  // relative, '/' separators
  Kind kind = Kind::Whole;
  uint64_t size = 0;        // the new file's size
  uint64_t patchBytes = 0;  // the patch, when one was made
  uint64_t wholeBytes = 0;  // the file compressed on its own, when compared
  std::string reason;       // why a changed file went whole
};

const char* deltaKindName(DeltaFile::Kind kind);

// Writes the delta archive of folder against base (the previous full
// installation) into output, through a temporary name; files lists every
// file of folder. Temporary patch files live beside output and are removed.
bool writeDeltaArchive(const std::filesystem::path& folder, const std::filesystem::path& base,
                       const std::filesystem::path& output, const DeltaOptions& options,
                       std::vector<DeltaFile>& files, std::string* error, const ProgressFn& progress = {});

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_DELTA_WRITER_H

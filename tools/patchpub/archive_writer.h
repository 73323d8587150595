// Patch archives of a folder, written with libarchive in a format chosen by
// the output name: .zip, .7z, .tar, .tar.gz/.tgz, .tar.bz2, .tar.xz,
// .tar.zst. Entry names are relative to the folder with "/" separators;
// folders are stored as entries of their own; permission bits are kept.
#ifndef LAUNCHER_TOOLS_PATCHPUB_ARCHIVE_WRITER_H
#define LAUNCHER_TOOLS_PATCHPUB_ARCHIVE_WRITER_H

#include <sys/types.h>
#include <time.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace publish {

// Called with bytes written so far and the total to write.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// True when the output name has an extension writeArchive knows.
bool archiveFormatKnown(const std::filesystem::path& output);

// One entry of an archive: a folder, a file copied from source, or, with
// no source, a file of data with mode and mtime.
struct ArchiveItem {
  std::string name;  // relative, '/' separators
  std::filesystem::path source;
  bool directory = false;
  std::string data;
  mode_t mode = 0644;
  time_t mtime = 0;
  bool stored = false;  // zip: not deflated again (already compressed data)
};

// Every file and folder below folder, sorted by name.
bool listFolderItems(const std::filesystem::path& folder, std::vector<ArchiveItem>& items,
                     std::string* error);

// Writes the archive through a temporary name and renames it at the end.
bool writeArchive(const std::filesystem::path& folder, const std::filesystem::path& output,
                  std::string* error, const ProgressFn& progress = {});

// The items in the order given (the reader meets them in that order).
bool writeArchiveItems(const std::vector<ArchiveItem>& items, const std::filesystem::path& output,
                       std::string* error, const ProgressFn& progress = {});

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_ARCHIVE_WRITER_H

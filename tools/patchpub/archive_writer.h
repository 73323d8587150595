// Patch archives of a folder, written with libarchive in a format chosen by
// the output name: .zip, .7z, .tar, .tar.gz/.tgz, .tar.bz2, .tar.xz,
// .tar.zst. Entry names are relative to the folder with "/" separators;
// folders are stored as entries of their own; permission bits are kept.
#ifndef LAUNCHER_TOOLS_PATCHPUB_ARCHIVE_WRITER_H
#define LAUNCHER_TOOLS_PATCHPUB_ARCHIVE_WRITER_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace publish {

// Called with bytes written so far and the total to write.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// True when the output name has an extension writeArchive knows.
bool archiveFormatKnown(const std::filesystem::path& output);

// Writes the archive through a temporary name and renames it at the end.
bool writeArchive(const std::filesystem::path& folder, const std::filesystem::path& output,
                  std::string* error, const ProgressFn& progress = {});

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_ARCHIVE_WRITER_H

/*
 * Adds up the sizes that an archive's entry headers declare, without extracting anything. Both
 * public functions open a libarchive reader and pass it to the same summing loop. The zip path
 * checks the leading bytes first; the general path tries zip, then opens the file again with every
 * format and filter enabled.
 */
#include "engine/unpacked_size.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <memory>

namespace {
constexpr uint64_t kMaxEntries = 1000000;

bool startsLikeZip(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  unsigned char magic[4] = {};
  return file && std::fread(magic, 1, sizeof magic, file.get()) == sizeof magic && magic[0] == 'P' &&
         magic[1] == 'K' && magic[2] == 3 && magic[3] == 4;
}

// The sum over the entries of an opened reader.
std::optional<uint64_t> sumOfEntries(archive* reader, uint64_t enough = 0) {
  uint64_t total = 0;
  uint64_t entries = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int result = archive_read_next_header(reader, &entry);
    if (result == ARCHIVE_EOF) return total;
    // A warning still leaves a usable header; anything worse discards the partial sum, which would
    // understate the size.
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) return std::nullopt;
    if (++entries > kMaxEntries) return std::nullopt;
    // Directories, links and entries with no recorded size add nothing; the check for a positive
    // size keeps a negative one from becoming huge in the unsigned cast.
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
        archive_entry_size(entry) > 0)
      total += static_cast<uint64_t>(archive_entry_size(entry));
    // Tested before the skip, so the entry that crosses the mark is not read through: with enough
    // 100, entries of 60 and 50 return 110.
    if (enough != 0 && total > enough) return total;
    // The seekable zip reader jumps to the next entry from the central
    // directory; nothing is decompressed. Streams are read through.
    if (archive_read_data_skip(reader) != ARCHIVE_OK) return std::nullopt;
  }
}

}  // namespace

std::optional<uint64_t> zipUnpackedSize(const std::string& path) {
  if (!startsLikeZip(path)) return std::nullopt;
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
  if (!reader || archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
      archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::nullopt;
  return sumOfEntries(reader.get());
}

std::optional<uint64_t> listedUnpackedSize(const std::string& path, uint64_t enough) {
  if (std::optional<uint64_t> zip = zipUnpackedSize(path)) return zip;
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
  if (!reader || archive_read_support_format_all(reader.get()) != ARCHIVE_OK ||
      archive_read_support_filter_all(reader.get()) != ARCHIVE_OK ||
      archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return std::nullopt;
  return sumOfEntries(reader.get(), enough);
}

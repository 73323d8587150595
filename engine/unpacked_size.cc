#include "engine/unpacked_size.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "platform/file_io.h"
#include "platform/regular_file.h"

namespace {
constexpr uint64_t kMaxEntries = 1000000;

bool startsLikeZip(int fd) {
  unsigned char magic[4] = {};
  return platform::readAt(fd, magic, sizeof magic, 0) == static_cast<int64_t>(sizeof magic) &&
         magic[0] == 'P' && magic[1] == 'K' && magic[2] == 3 && magic[3] == 4;
}

// The library reads the descriptor opened here, never the path: a FIFO or
// device there is refused before it, without a wait.
bool openReader(archive* reader, const platform::RegularFile& file) {
  return archive_read_open_fd(reader, file.descriptor(), 64 * 1024) == ARCHIVE_OK;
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
  platform::RegularFile file = platform::openRegularFile(path);
  if (!file || !startsLikeZip(file.descriptor())) return std::nullopt;
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
  if (!reader || archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
      !openReader(reader.get(), file))
    return std::nullopt;
  return sumOfEntries(reader.get());
}

std::optional<uint64_t> listedUnpackedSize(const std::string& path, uint64_t enough) {
  if (std::optional<uint64_t> zip = zipUnpackedSize(path)) return zip;
  platform::RegularFile file = platform::openRegularFile(path);
  if (!file) return std::nullopt;
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), &archive_read_free);
  if (!reader || archive_read_support_format_all(reader.get()) != ARCHIVE_OK ||
      archive_read_support_filter_all(reader.get()) != ARCHIVE_OK || !openReader(reader.get(), file))
    return std::nullopt;
  return sumOfEntries(reader.get(), enough);
}

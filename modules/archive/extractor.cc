#include "extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "entry_rules.h"
#include "name_mask.h"

namespace archive_module {
namespace {

// Large reads keep the number of read calls and decoder refills low; the
// codec, not the I/O, is the cost of an extraction.
constexpr size_t kReadBlockSize = 1u << 20;

// What the disk writer restores: permission bits (executable bits
// included; set-id bits never reach it) and modification times. Owners,
// ACLs, extended attributes and file flags from an archive are not
// applied: they could hand installed files to another user or make them
// immutable. SECURE_SYMLINKS refuses to write through a symbolic link
// already on disk; NODOTDOT and NOABSOLUTEPATHS stay on as a second guard
// behind our own checks (NOABSOLUTEPATHS only where the paths handed to
// the writer are relative, see placement()).
// SAFE_WRITES writes each file under a temporary name and renames it over
// the old one only when it is complete, so an extraction that fails (a full
// disk) leaves every installed file whole: old or new, never half.
constexpr int kDiskFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                           ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SAFE_WRITES;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

// Every reader libarchive implements in-process, except two: mtree, whose
// entries may name files elsewhere on this machine to be copied in, and
// the empty-file format, which would make a zero-byte download a valid,
// empty patch. Filters are those with built-in decoders; the ones that
// would start an external program are left out.
void enableFormats(archive* a) {
  archive_read_support_format_7zip(a);
  archive_read_support_format_ar(a);
  archive_read_support_format_cab(a);
  archive_read_support_format_cpio(a);
  archive_read_support_format_iso9660(a);
  archive_read_support_format_lha(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_warc(a);
  archive_read_support_format_xar(a);
  archive_read_support_format_zip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_compress(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_lz4(a);
  archive_read_support_filter_lzip(a);
  archive_read_support_filter_lzma(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_zstd(a);
}

// Reports progress from the archive bytes consumed, only when the value
// grows; the full scale is sent once, when the extraction has succeeded. Readers of seekable formats (zip,
// 7z) jump to the archive's end for its directory before they read any data, so the position is only sampled
// after data blocks, where it moves forward through the file.
class ProgressReporter {
 public:
  ProgressReporter(ArchiveProgressCallback callback, void* userData, uint64_t archiveSize)
      : callback_(callback), userData_(userData), archiveSize_(archiveSize) {}

  void start() { send(0); }
  void finish() { send(ARCHIVE_PROGRESS_SCALE); }

  void sample(archive* reader) {
    if (archiveSize_ == 0) return;
    int64_t consumed = archive_filter_bytes(reader, -1);
    if (consumed <= 0) return;
    uint64_t scaled = static_cast<uint64_t>(consumed) * ARCHIVE_PROGRESS_SCALE / archiveSize_;
    // The full scale is kept for finish(): it means every entry is on disk.
    uint32_t value = static_cast<uint32_t>(std::min<uint64_t>(scaled, ARCHIVE_PROGRESS_SCALE - 1));
    if (value > last_) send(value);
  }

 private:
  void send(uint32_t value) {
    last_ = value;
    if (callback_ != nullptr) callback_(userData_, 0, value);
  }

  ArchiveProgressCallback callback_;
  void* userData_;
  uint64_t archiveSize_;
  uint32_t last_ = 0;
};

// The disk writer reports its own refusals (path through a symbolic link,
// ".." component) with no system error number; a failure with a real
// errno is the file system's.
int writeFailure(archive* writer) {
  return archive_errno(writer) > 0 ? ARCHIVE_ERROR_WRITE : ARCHIVE_ERROR_UNSAFE_ENTRY;
}

const char* entryPath(archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  return path != nullptr ? path : archive_entry_pathname_utf8(entry);
}

// Applies the entry rules and rewrites the entry's path (and hard-link
// target) to lie under the destination, by prefixing it with the
// destination's placement. Returns ARCHIVE_OK or
// ARCHIVE_ERROR_UNSAFE_ENTRY.
int admitEntry(archive_entry* entry, const std::string& path, const std::string& prefix) {
  if (!isAcceptedFileType(archive_entry_filetype(entry))) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  if (hasSetIdBits(archive_entry_mode(entry))) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  if (!isContainedPath(path)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  if (const char* target = archive_entry_symlink(entry); target != nullptr) {
    if (!symlinkStaysInside(path, target)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  }
  // Longer names make the disk writer change the process's working folder
  // to reach them, which would pull the ground from under every other
  // thread of the launcher.
  std::string placed = prefix + path;
  if (placed.size() >= PATH_MAX) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
    if (!isContainedPath(link)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
    std::string linked = prefix + link;
    if (linked.size() >= PATH_MAX) return ARCHIVE_ERROR_UNSAFE_ENTRY;
    archive_entry_copy_hardlink(entry, linked.c_str());
  }
  archive_entry_copy_pathname(entry, placed.c_str());
  return ARCHIVE_OK;
}

// The prefix that puts an entry path under the destination, and whether it
// is relative. The disk writer checks every component of every path it is
// given for symbolic links, so paths are made relative to the working
// folder where the destination is that folder or lies below it (the
// launcher's case: it unpacks into its working folder, which it never
// changes while running), as bsdtar does after -C; this saves a walk over
// the destination's own path for each entry. Elsewhere the prefix is the
// canonical destination, absolute and free of symbolic links.
struct Placement {
  std::string prefix;
  bool relative;
};

Placement placement(const std::string& canonicalDestination) {
  char workingFolder[PATH_MAX];
  if (::getcwd(workingFolder, sizeof workingFolder) != nullptr) {
    const std::string cwd = workingFolder;
    if (canonicalDestination == cwd) return {"", true};
    const std::string below = cwd == "/" ? cwd : cwd + "/";
    if (canonicalDestination.compare(0, below.size(), below) == 0) {
      return {canonicalDestination.substr(below.size()) + "/", true};
    }
  }
  return {canonicalDestination == "/" ? "/" : canonicalDestination + "/", false};
}

int copyData(archive* reader, archive* writer, ProgressReporter& progress,
             const std::atomic<bool>& cancelled) {
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) return ARCHIVE_ERROR_CANCELLED;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return ARCHIVE_OK;
    // A warning here is a checksum mismatch (zip CRC, for one): the data
    // is not what the archive promised, so it counts as corrupt.
    if (r != ARCHIVE_OK) return ARCHIVE_ERROR_CORRUPT;
    // The disk writer reports a failed write(2) (a full disk, for one) and a
    // block beyond the entry's size as mere warnings; either leaves the file
    // short of what the archive holds, so both fail the extraction.
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) return writeFailure(writer);
    progress.sample(reader);
  }
}

}  // namespace

int runExtraction(const ExtractionJob& job, const std::atomic<bool>& cancelled) {
  char canonical[PATH_MAX];
  struct stat destinationStat {};
  if (::realpath(job.destination.c_str(), canonical) == nullptr || ::stat(canonical, &destinationStat) != 0 ||
      !S_ISDIR(destinationStat.st_mode)) {
    return ARCHIVE_ERROR_WRITE;
  }
  const Placement place = placement(canonical);

  struct stat archiveStat {};
  if (::stat(job.archivePath.c_str(), &archiveStat) != 0 || !S_ISREG(archiveStat.st_mode)) {
    return ARCHIVE_ERROR_OPEN;
  }

  Reader reader(archive_read_new());
  Writer writer(archive_write_disk_new());
  if (!reader || !writer) return ARCHIVE_ERROR_OPEN;
  enableFormats(reader.get());
  archive_write_disk_set_options(writer.get(),
                                 kDiskFlags | (place.relative ? ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS : 0));
  if (archive_read_open_filename(reader.get(), job.archivePath.c_str(), kReadBlockSize) != ARCHIVE_OK) {
    return ARCHIVE_ERROR_OPEN;
  }

  ProgressReporter progress(job.progress, job.userData, static_cast<uint64_t>(archiveStat.st_size));
  progress.start();
  bool firstHeader = true;
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) return ARCHIVE_ERROR_CANCELLED;
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // The first header is where the format is recognised.
    if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY)
      return firstHeader ? ARCHIVE_ERROR_OPEN : ARCHIVE_ERROR_CORRUPT;
    firstHeader = false;

    const char* rawPath = entryPath(entry);
    if (rawPath == nullptr) return ARCHIVE_ERROR_UNSAFE_ENTRY;
    std::string path = rawPath;
    if (!nameMatchesMask(lastComponent(path), job.mask)) continue;

    if (int admitted = admitEntry(entry, path, place.prefix); admitted != ARCHIVE_OK) return admitted;
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return writeFailure(writer.get());
    if (int copied = copyData(reader.get(), writer.get(), progress, cancelled); copied != ARCHIVE_OK) {
      return copied;
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return writeFailure(writer.get());
  }
  // Folder permissions and times are applied here, after their contents.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return ARCHIVE_ERROR_WRITE;
  progress.finish();
  return ARCHIVE_OK;
}

}  // namespace archive_module

#include "extractor.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

#include "case_collisions.h"
#include "delta_patches.h"
#include "disk_writer.h"
#include "entry_rules.h"
#include "launcher/delta_archive.h"
#include "name_locale.h"
#include "name_mask.h"
#include "platform/regular_file.h"

namespace archive_module {
namespace {

// Large reads keep the number of read calls and decoder refills low; the
// codec, not the I/O, is the cost of an extraction.
constexpr size_t kReadBlockSize = 1u << 20;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;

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
// grows; the full scale is sent once, when the extraction has succeeded.
// Readers of seekable formats (zip, 7z) jump to the archive's end for its
// directory before they read any data, so the position is only sampled
// after data blocks, where it moves forward through the file. The callback
// runs in the host's locale.
class ProgressReporter {
 public:
  ProgressReporter(ArchiveProgressCallback callback, void* userData, uint64_t archiveSize,
                   const NameLocale& locale)
      : callback_(callback), userData_(userData), archiveSize_(archiveSize), locale_(locale) {}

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
    if (callback_ != nullptr) locale_.asHost([this, value] { callback_(userData_, 0, value); });
  }

  ArchiveProgressCallback callback_;
  void* userData_;
  uint64_t archiveSize_;
  const NameLocale& locale_;
  uint32_t last_ = 0;
};

EntryTimes timesOf(archive_entry* entry) {
  EntryTimes times;
  if (archive_entry_atime_is_set(entry)) {
    times.access = {true, archive_entry_atime(entry), static_cast<uint32_t>(archive_entry_atime_nsec(entry))};
  }
  if (archive_entry_mtime_is_set(entry)) {
    times.modification = {true, archive_entry_mtime(entry),
                          static_cast<uint32_t>(archive_entry_mtime_nsec(entry))};
  }
  return times;
}

// Copies the entry's data into the file the writer has open. The data must
// fill exactly the size the header gives, when it gives one: more or less
// is a damaged archive.
int copyData(archive* reader, archive_entry* entry, DiskWriter& writer, ProgressReporter& progress,
             const std::atomic<bool>& cancelled) {
  const bool sized = archive_entry_size_is_set(entry) != 0;
  const uint64_t declared =
      sized ? static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) return ARCHIVE_ERROR_CANCELLED;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // A warning here is a checksum mismatch (zip CRC, for one): the data
    // is not what the archive promised, so it counts as corrupt.
    if (r != ARCHIVE_OK) return ARCHIVE_ERROR_CORRUPT;
    if (sized && (offset < 0 || static_cast<uint64_t>(offset) > declared ||
                  size > declared - static_cast<uint64_t>(offset))) {
      return ARCHIVE_ERROR_CORRUPT;
    }
    if (int written = writer.writeBlock(block, size, offset); written != ARCHIVE_OK) return written;
    progress.sample(reader);
  }
  if (sized && writer.bytesInFile() != declared) return ARCHIVE_ERROR_CORRUPT;
  return ARCHIVE_OK;
}

// Writes one entry that passed the rules; path is normalised, names
// something below the destination and is in the disk calls' form.
int writeEntry(archive* reader, archive_entry* entry, const std::string& path, DiskWriter& writer,
               const NameLocale& names, ProgressReporter& progress, const std::atomic<bool>& cancelled) {
  const EntryTimes times = timesOf(entry);
  // Set-id bits never get this far; the writer takes the sticky bit off
  // and adds the owner's access (entry_rules.h).
  const unsigned mode = archive_entry_perm(entry) & 01777;

  if (const char* rawTarget = names.hardlinkTarget(entry); rawTarget != nullptr) {
    std::string target;
    std::string diskTarget;
    if (!normalizeEntryPath(rawTarget, target) || target.empty() || !isPortablePath(target) ||
        !NameLocale::diskPath(target, diskTarget)) {
      return ARCHIVE_ERROR_UNSAFE_ENTRY;
    }
    if (int linked = writer.makeHardlink(path, diskTarget); linked != ARCHIVE_OK) return linked;
    // cpio keeps the data of a file with several names on its last name.
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) <= 0) return ARCHIVE_OK;
    if (int opened = writer.beginInPlace(path); opened != ARCHIVE_OK) return opened;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        return writer.makeFolder(path, mode, times);
      case AE_IFLNK: {
        const char* target = names.symlinkTarget(entry);
        if (target == nullptr || !symlinkStaysInItsFolder(target)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
        return writer.makeSymlink(path, target, times);
      }
      default:
        if (int opened = writer.beginFile(path); opened != ARCHIVE_OK) return opened;
        break;
    }
  }
  if (int copied = copyData(reader, entry, writer, progress, cancelled); copied != ARCHIVE_OK) {
    writer.abandonFile();
    return copied;
  }
  return writer.finishFile(mode, times);
}

// The manifest's text; it must fill exactly the size its header gives, and
// stay below the documented limit.
int readManifest(archive* reader, archive_entry* entry, std::string& text) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
      !archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
      static_cast<uint64_t>(archive_entry_size(entry)) > kDeltaMaxManifestBytes) {
    return ARCHIVE_ERROR_CORRUPT;
  }
  text.assign(static_cast<size_t>(archive_entry_size(entry)), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const la_ssize_t n = archive_read_data(reader, text.data() + done, text.size() - done);
    if (n <= 0) return ARCHIVE_ERROR_CORRUPT;
    done += static_cast<size_t>(n);
  }
  return ARCHIVE_OK;
}

}  // namespace

int runExtraction(const ExtractionJob& job, const std::atomic<bool>& cancelled) {
  // The library reads this descriptor, never the path: a FIFO or device
  // there is refused without a wait. Opened before the reader, so it is
  // closed after the reader is freed.
  const platform::RegularFile archiveFile = platform::openRegularFile(job.archivePath);
  DiskWriter writer(archiveFile.sizeAtOpen());
  if (writer.open(job.destination) != ARCHIVE_OK) return ARCHIVE_ERROR_WRITE;
  if (!archiveFile) return ARCHIVE_ERROR_OPEN;

  // Before the reader, so it is still in force when the reader is freed.
  const NameLocale names;
  Reader reader(archive_read_new());
  if (!reader) return ARCHIVE_ERROR_OPEN;
  enableFormats(reader.get());
  if (archive_read_open_fd(reader.get(), archiveFile.descriptor(), kReadBlockSize) != ARCHIVE_OK) {
    return ARCHIVE_ERROR_OPEN;
  }

  ProgressReporter progress(job.progress, job.userData, archiveFile.sizeAtOpen(), names);
  progress.start();
  bool firstHeader = true;
  // A delta archive names its manifest first (launcher/delta_archive.h);
  // any other archive with a reserved entry is refused, so patch data never
  // lands on disk as a file.
  bool firstEntry = true;
  bool delta = false;
  DeltaPatches patches;
  CaseCollisions collisions;
  const std::function<void()> afterBlock = [&progress, &reader] { progress.sample(reader.get()); };
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) return ARCHIVE_ERROR_CANCELLED;
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // The first header is where the format is recognised.
    if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY)
      return firstHeader ? ARCHIVE_ERROR_OPEN : ARCHIVE_ERROR_CORRUPT;
    firstHeader = false;

    // Null when the name could not be converted to UTF-8 (a format that
    // declares a charset, and bytes that are not in it).
    const char* rawPath = names.path(entry);
    std::string path;
    if (rawPath == nullptr || !normalizeEntryPath(rawPath, path)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
    const unsigned type = archive_entry_filetype(entry);
    // "./", which `tar -C folder .` puts first, is the destination itself:
    // its mode and times are the installation's, not the archive's.
    if (path.empty()) {
      if (type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) continue;
      return ARCHIVE_ERROR_UNSAFE_ENTRY;
    }
    const bool wasFirst = firstEntry;
    firstEntry = false;
    if (isReservedDeltaPath(path)) {
      int code = ARCHIVE_ERROR_CORRUPT;
      if (wasFirst && path == kDeltaManifestEntry) {
        std::string text;
        code = readManifest(reader.get(), entry, text);
        if (code == ARCHIVE_OK) code = patches.parseManifest(text);
        delta = code == ARCHIVE_OK;
        // A target is a path of this archive as much as an entry is.
        for (const DeltaPatch& patch : patches.all())
          if (delta && !collisions.admit(patch.target)) code = ARCHIVE_ERROR_UNSAFE_ENTRY;
      } else if (delta && path != kDeltaManifestEntry) {
        code = patches.apply(reader.get(), entry, path, job.mask, writer, afterBlock, cancelled);
      }
      if (code != ARCHIVE_OK) return code;
      continue;
    }
    // A whole entry over a patched target would make the result depend on
    // the order of the two.
    if (delta && patches.isTarget(path)) return ARCHIVE_ERROR_CORRUPT;
    if (!nameMatchesMask(lastComponent(path), job.mask)) continue;

    if (!isAcceptedFileType(type) || hasSetIdBits(archive_entry_mode(entry)))
      return ARCHIVE_ERROR_UNSAFE_ENTRY;
    // A sparse entry can declare a file of any size in a few bytes; a game
    // patch has no need of holes, so they are not recreated but refused.
    if (archive_entry_sparse_count(entry) > 0) return ARCHIVE_ERROR_UNSAFE_ENTRY;
    // Names no system may read as something else, each spelled one way,
    // and one the disk calls can spell (entry_rules.h, case_collisions.h).
    std::string diskPath;
    if (!isPortablePath(path) || !collisions.admit(path) || !NameLocale::diskPath(path, diskPath))
      return ARCHIVE_ERROR_UNSAFE_ENTRY;
    if (int written = writeEntry(reader.get(), entry, diskPath, writer, names, progress, cancelled);
        written != ARCHIVE_OK) {
      return written;
    }
  }
  if (delta) {
    if (int complete = patches.checkComplete(); complete != ARCHIVE_OK) return complete;
  }
  // Folder permissions and times are applied here, after their contents.
  if (writer.finish() != ARCHIVE_OK) return ARCHIVE_ERROR_WRITE;
  // Before the result, so the launcher finds the list whenever it is told
  // the archive is unpacked; a stale one goes, for any archive.
  if (writeUnpatchedList(job.archivePath, patches.unpatched()) != ARCHIVE_OK) return ARCHIVE_ERROR_WRITE;
  progress.finish();
  return ARCHIVE_OK;
}

}  // namespace archive_module

/*
 * Compares a new folder with an older installation and packs only what is needed to get from one
 * to the other. Each file is mapped and matched against the file of the same name in base, then
 * omitted, taken whole or turned into a zstd patch that must beat the file compressed alone.
 * Patches wait as numbered files in a folder beside the output while their manifest lines are
 * gathered. At the end manifest, patches and whole items go to writeArchiveItems in that order,
 * and the waiting folder is removed only after that call.
 */
#include "delta_writer.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "platform/file_mapping.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

// A whole file mapped for reading; an empty file maps to nothing.
struct Mapped {
  platform::FileMapping mapping;
  uint64_t size = 0;
  const unsigned char* data() const { return mapping.data(); }
};

// Accepts regular files only. An empty file succeeds without a mapping, because a mapping of
// length zero is refused by the system; users of data() therefore test size first.
bool mapFile(const fs::path& path, Mapped& mapped, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    mapped.size = static_cast<uint64_t>(st.st_size);
    ok = mapped.size == 0 || mapped.mapping.map(fd, static_cast<size_t>(mapped.size));
  }
  // A mapping stays valid after its descriptor is closed, so none is held open while the files are
  // compared.
  if (fd >= 0) ::close(fd);
  if (!ok && error != nullptr) *error = "cannot read " + path.string();
  return ok;
}

std::string sha256Hex(const Mapped& file) {
  std::array<uint8_t, 32> digest{};
  CryptoPP::SHA256 hash;
  if (file.size > 0) hash.Update(file.data(), static_cast<size_t>(file.size));
  hash.Final(digest.data());
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    // The high half of the byte comes first: 0x3f becomes "3f".
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Position of the highest set bit, counted from 0: 1 gives 0, 8 and 9 give 3. Zero also gives 0.
int highBit(uint64_t value) {
  int bit = 0;
  while (value >>= 1) ++bit;
  return bit;
}

// Compresses input (with base as the prefix when given) and hands each
// piece of output to sink; false with error on a zstd failure or when sink
// refuses.
template <typename Sink>
bool compress(const Mapped& input, const Mapped* base, int level, int windowLog, Sink sink,
              std::string* error) {
  CCtx cctx(ZSTD_createCCtx());
  // Turns a zstd result code into true or false and fills in error, so the settings below can be
  // chained and stop at the first failure.
  auto check = [&](size_t result) {
    if (!ZSTD_isError(result)) return true;
    if (error != nullptr) *error = std::string("zstd: ") + ZSTD_getErrorName(result);
    return false;
  };
  if (!cctx) {
    if (error != nullptr) *error = "zstd: out of memory";
    return false;
  }
  // All settings must be made before compression starts. The pledged size goes into the frame
  // header, and zstd reports an error if the input turns out to have another length.
  if (!check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level)) ||
      !check(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), input.size)))
    return false;
  if (base != nullptr) {
    // As zstd --patch-from does: a window that reaches the whole base from
    // anywhere in the result, and long-distance matching to find it there.
    // One worker thread, as the zstd tool runs by default: its long-distance
    // matcher then sees the whole window before the block parser runs,
    // whereas in-line, from level 16 on, the optimal parser leaves most long
    // matches unused (a patch five times larger on a 160 MiB file).
    if (!check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, 1)) ||
        !check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1)) ||
        !check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog)) ||
        !check(ZSTD_CCtx_refPrefix(cctx.get(), base->data(), static_cast<size_t>(base->size))))
      return false;
  }
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{input.data(), static_cast<size_t>(input.size), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    // ZSTD_e_end is passed on each round because the whole input is already present. The result
    // says how much is still to be flushed; 0 means the frame is complete.
    const size_t left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    if (!check(left)) return false;
    // A refusal by sink leaves error unset, so a caller whose sink can refuse keeps a flag of its
    // own to tell that from a zstd failure.
    if (out.pos > 0 && !sink(buffer.data(), out.pos)) return false;
    if (left == 0) return true;
  }
}

bool sameContent(const Mapped& a, const Mapped& b) {
  return a.size == b.size &&
         (a.size == 0 || std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size)) == 0);
}

// Writes the patch of one file into path; its size in bytes.
bool writePatch(const Mapped& base, const Mapped& result, int level, int windowLog, const fs::path& path,
                uint64_t& bytes, std::string* error) {
  // The file is private to its owner for now; writeDeltaArchive gives it the mode of the patched
  // file if the patch is used.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot write " + path.string();
    return false;
  }
  bytes = 0;
  bool written = true;
  const bool ok = compress(
      result, &base, level, windowLog,
      [&](const char* data, size_t size) {
        for (size_t done = 0; done < size;) {
          const ssize_t n = ::write(fd, data + done, size - done);
          // The assignment is also the return value: it records the write failure and tells
          // compress to stop.
          if (n <= 0) return written = false;
          done += static_cast<size_t>(n);
        }
        bytes += size;
        return true;
      },
      error);
  // A close can report a late write error, so it counts as a failed write.
  if (::close(fd) != 0) written = false;
  if (!written && error != nullptr) *error = "cannot write " + path.string();
  return ok && written;
}

}  // namespace

const char* deltaKindName(DeltaFile::Kind kind) {
  switch (kind) {
    case DeltaFile::Kind::Omitted:
      return "same";
    case DeltaFile::Kind::Whole:
      return "whole";
    case DeltaFile::Kind::Patch:
      return "patch";
  }
  return "?";
}

bool writeDeltaArchive(const fs::path& folder, const fs::path& base, const fs::path& output,
                       const DeltaOptions& options, std::vector<DeltaFile>& files, std::string* error,
                       const ProgressFn& progress) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return fail("no previous full installation at " + base.string());
  std::vector<ArchiveItem> listed;
  if (!listFolderItems(folder, listed, error)) return false;

  // Patches wait in a folder of their own beside the output, removed
  // whatever happens.
  const fs::path parts =
      output.parent_path() / ("." + output.filename().string() + ".parts-" + std::to_string(::getpid()));
  // A folder left under the same name must go first: create_directories returns false for one that
  // exists, and old patch files could mix with new ones.
  fs::remove_all(parts, ec);
  if (!fs::create_directories(parts, ec)) return fail("cannot make " + parts.string() + ": " + ec.message());
  // The destructor runs on each return below, including early failures. On success that is after
  // writeArchiveItems has read the patch files.
  struct RemoveParts {
    fs::path path;
    ~RemoveParts() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeParts{parts};

  std::string manifest = std::string(kDeltaMagicLine) + "\n";
  // Kept apart so that all patches can be placed before all whole items, whatever order the files
  // are met in.
  std::vector<ArchiveItem> patchItems;
  std::vector<ArchiveItem> wholeItems;
  files.clear();
  uint64_t total = 0;
  for (const ArchiveItem& item : listed) {
    if (!item.directory) total += fs::file_size(item.source, ec);
  }
  uint64_t done = 0;
  for (const ArchiveItem& item : listed) {
    if (item.directory) {
      // Folders are kept even when base has them, and stay ahead of their own files because the
      // list is sorted.
      wholeItems.push_back(item);
      continue;
    }
    // The manifest holds one patch per line, so a line break in a name would split the record.
    // Spaces do no harm, as the name is the last field.
    if (item.name.find('\n') != std::string::npos) return fail("a file name has a line break: " + item.name);
    DeltaFile file;
    file.name = item.name;
    Mapped result;
    if (!mapFile(item.source, result, error)) return false;
    file.size = result.size;
    const fs::path old = base / item.name;
    Mapped previous;
    // symlink_status does not follow links, so a symbolic link in base is not taken as an old
    // version. An old file that cannot be mapped is treated like a missing one, which is why no
    // error is passed on.
    const bool hadBase = fs::is_regular_file(fs::symlink_status(old, ec)) && mapFile(old, previous, nullptr);
    if (!hadBase) {
      file.reason = "new";
    } else if (sameContent(previous, result)) {
      file.kind = DeltaFile::Kind::Omitted;
    } else {
      // The window is a power of two above the larger of the two sizes, but not below the minimum.
      // For 160 MiB the highest bit is 27, so the log is 28 and the window 256 MiB.
      const int windowLog = std::max(kDeltaMinWindowLog, highBit(std::max(previous.size, result.size)) + 1);
      if (previous.size == 0 || result.size == 0) {
        file.reason = "empty";
      } else if (windowLog > options.maxWindowLog) {
        file.reason = "over the window limit";
      } else {
        // The number grows only when a patch is kept. If patch 3 loses, its file is removed and
        // the next candidate is 3 again, so the stored ids have no gaps.
        const std::string id = std::to_string(patchItems.size());
        const fs::path patchFile = parts / id;
        if (!writePatch(previous, result, options.level, windowLog, patchFile, file.patchBytes, error))
          return false;
        // The file compressed on its own only needs to be taken as far as
        // the patch's size: past it, the patch has won.
        uint64_t wholeBytes = 0;
        bool patchWon = false;
        std::string why;
        const bool compressed = compress(
            result, nullptr, options.level, 0,
            [&](const char*, size_t size) {
              wholeBytes += size;
              // With a patch of 1000 bytes, the count passing 1000 decides for the patch and stops
              // the work. A file that compresses to exactly 1000 goes whole, so a tie favours the
              // simpler form.
              patchWon = wholeBytes > file.patchBytes;
              return !patchWon;
            },
            &why);
        // compress also returns false when the sink stopped it on purpose; only a failure without
        // a won patch is a real error.
        if (!compressed && !patchWon) return fail(why);
        // When the patch won this is the count at which compression stopped, not the full
        // compressed size.
        file.wholeBytes = wholeBytes;
        if (patchWon) {
          file.kind = DeltaFile::Kind::Patch;
          // Fields in order: id, old size and digest, new size and digest, window log, name. The
          // old digest identifies the content the patch needs as its base.
          manifest += "patch " + id + " " + std::to_string(previous.size) + " " + sha256Hex(previous) + " " +
                      std::to_string(result.size) + " " + sha256Hex(result) + " " +
                      std::to_string(windowLog) + " " + item.name + "\n";
          ArchiveItem patch;
          patch.name = std::string(kDeltaFolder) + "/" + id;
          patch.source = patchFile;
          // The patch is zstd output already, so a zip stores it without deflating it again.
          patch.stored = true;
          // The patched file's mode and time come from the patch entry.
          struct stat st {};
          if (::stat(item.source.c_str(), &st) != 0) return fail("cannot read " + item.source.string());
          ::chmod(patchFile.c_str(), st.st_mode & 0777);
          // The first entry leaves the access time alone; the second copies the modification time.
          // writeArchiveItems later reads mode and time from this patch file.
          struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
          ::utimensat(AT_FDCWD, patchFile.c_str(), times, 0);
          patchItems.push_back(std::move(patch));
        } else {
          file.reason = "patch not smaller";
          fs::remove(patchFile, ec);
        }
      }
    }
    // Kind starts as Whole, so new, empty, over-limit and losing files all arrive here without
    // setting it.
    if (file.kind == DeltaFile::Kind::Whole) wholeItems.push_back(item);
    done += result.size;
    if (progress) progress(done, total);
    files.push_back(std::move(file));
  }

  std::vector<ArchiveItem> items;
  ArchiveItem manifestItem;
  manifestItem.name = kDeltaManifestEntry;
  manifestItem.data = manifest;
  // The manifest leads, so a reader going straight through the archive knows each patch's base and
  // digests before meeting its data.
  items.push_back(std::move(manifestItem));
  for (ArchiveItem& item : patchItems) items.push_back(std::move(item));
  for (ArchiveItem& item : wholeItems) items.push_back(std::move(item));
  // Progress starts again from zero here with a new total: the first round counted the folder's
  // files, this one counts the bytes put into the archive.
  return writeArchiveItems(items, output, error, progress);
}

}  // namespace publish

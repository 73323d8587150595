#include "delta_patches.h"

#include <archive.h>
#include <archive_entry.h>
#include <cryptopp/sha.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "disk_writer.h"
#include "entry_rules.h"
#include "launcher/archive_module.h"
#include "launcher/delta_archive.h"
#include "name_locale.h"
#include "name_mask.h"
#include "platform/descriptor_io.h"
#include "platform/durable_move.h"
#include "platform/file_bytes.h"
#include "platform/file_io.h"
#include "platform/file_mapping.h"
#include "platform/folder_entries.h"
#include "platform/process_id.h"
#include "platform/regular_file.h"

namespace archive_module {
namespace {

// The decoder's output is written to disk in blocks of this size; a
// cancel is seen between two of them, however little input produced them.
constexpr size_t kOutputBlockSize = 1u << 20;
// The base is hashed in slices, so a cancel is seen within one of them.
constexpr size_t kHashSlice = 4u << 20;

std::vector<std::string_view> splitFields(std::string_view line, size_t count, std::string_view& rest) {
  std::vector<std::string_view> fields;
  while (fields.size() < count) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    fields.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  rest = line;
  return fields;
}

bool parseNumber(std::string_view text, uint64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parseDigest(std::string_view text, Sha256Digest& digest) {
  if (text.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

std::string lastComponentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the open file is exactly the patch's base size and SHA-256;
// mapping then holds its content. cancelled is polled between slices of
// the hash.
bool baseMatches(const platform::RegularFile& file, const DeltaPatch& patch, platform::FileMapping& mapping,
                 const std::atomic<bool>& cancelled, bool& wasCancelled) {
  if (file.sizeAtOpen() != patch.baseSize) return false;
  if (!mapping.map(file.descriptor(), static_cast<size_t>(patch.baseSize))) return false;
  CryptoPP::SHA256 hash;
  for (size_t done = 0; done < mapping.size();) {
    if (cancelled.load(std::memory_order_relaxed)) {
      wasCancelled = true;
      return false;
    }
    const size_t slice = std::min(kHashSlice, mapping.size() - done);
    hash.Update(mapping.data() + done, slice);
    done += slice;
  }
  Sha256Digest digest{};
  hash.Final(digest.data());
  return digest == patch.baseSha;
}

}  // namespace

bool isReservedDeltaPath(const std::string& path) {
  const std::string_view folder = kDeltaFolder;
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

DeltaPatches::DeltaPatches() = default;

DeltaPatches::~DeltaPatches() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

int DeltaPatches::parseManifest(std::string_view text) {
  patches_.clear();
  targets_.clear();
  bool first = true;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    // Every line ends with a newline: a manifest cut short is refused.
    if (newline == std::string_view::npos) return ARCHIVE_ERROR_CORRUPT;
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    if (first) {
      if (line != kDeltaMagicLine) return ARCHIVE_ERROR_CORRUPT;
      first = false;
      continue;
    }
    std::string_view target;
    // The target is the rest of the line, spaces and all.
    const std::vector<std::string_view> fields = splitFields(line, 7, target);
    if (fields.size() != 7 || fields[0] != "patch") return ARCHIVE_ERROR_CORRUPT;
    uint64_t id = 0;
    uint64_t windowLog = 0;
    DeltaPatch patch;
    if (!parseNumber(fields[1], id) || id != patches_.size() || !parseNumber(fields[2], patch.baseSize) ||
        !parseDigest(fields[3], patch.baseSha) || !parseNumber(fields[4], patch.resultSize) ||
        !parseDigest(fields[5], patch.resultSha) || !parseNumber(fields[6], windowLog)) {
      return ARCHIVE_ERROR_CORRUPT;
    }
    if (windowLog < kDeltaMinWindowLog || windowLog > kDeltaMaxWindowLog) return ARCHIVE_ERROR_CORRUPT;
    std::string normalized;
    if (!normalizeEntryPath(target, normalized) || normalized.empty() || normalized != target ||
        !isPortablePath(normalized) || isReservedDeltaPath(normalized))
      return ARCHIVE_ERROR_CORRUPT;
    // An empty base or result is never patched, and neither may exceed
    // the window the decoder is allowed.
    const uint64_t window = uint64_t{1} << windowLog;
    if (patch.baseSize == 0 || patch.resultSize == 0 || patch.baseSize > window || patch.resultSize > window)
      return ARCHIVE_ERROR_CORRUPT;
    patch.windowLog = static_cast<int>(windowLog);
    patch.target = normalized;
    if (!targets_.insert(normalized).second) return ARCHIVE_ERROR_CORRUPT;
    patches_.push_back(std::move(patch));
  }
  return first ? ARCHIVE_ERROR_CORRUPT : ARCHIVE_OK;
}

int DeltaPatches::apply(archive* reader, archive_entry* entry, const std::string& entryPath,
                        const std::string& mask, DiskWriter& writer, const std::function<void()>& afterBlock,
                        const std::atomic<bool>& cancelled) {
  const std::string_view folder = kDeltaFolder;
  uint64_t id = 0;
  if (entryPath.size() <= folder.size() + 1 ||
      !parseNumber(std::string_view(entryPath).substr(folder.size() + 1), id) || id >= patches_.size() ||
      patches_[id].seen) {
    return ARCHIVE_ERROR_CORRUPT;
  }
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
    return ARCHIVE_ERROR_CORRUPT;
  DeltaPatch& patch = patches_[id];
  patch.seen = true;
  if (!nameMatchesMask(lastComponentOf(patch.target), mask)) return ARCHIVE_OK;
  // The manifest names targets in UTF-8; the disk calls take their own form.
  std::string target;
  if (!NameLocale::diskPath(patch.target, target)) return ARCHIVE_ERROR_UNSAFE_ENTRY;

  // A missing, unreadable, replaced or edited base is the player's file, not
  // the archive's fault: it stays as it is and the launcher fetches it
  // whole. So is a target that already holds the result (an earlier run
  // stopped after this patch): the list names every target whose base did
  // not match, nothing else.
  platform::FileMapping base;
  bool wasCancelled = false;
  bool matches = false;
  if (const platform::RegularFile file = writer.openForReading(target); file) {
    matches = baseMatches(file, patch, base, cancelled, wasCancelled);
  }
  if (wasCancelled) return ARCHIVE_ERROR_CANCELLED;
  if (!matches) {
    unpatched_.push_back(patch.target);
    return ARCHIVE_OK;
  }

  writer.allowReplacing(patch.baseSize);
  if (int opened = writer.beginFile(target); opened != ARCHIVE_OK) return opened;
  if (int decoded = decode(reader, patch, base.data(), writer, afterBlock, cancelled);
      decoded != ARCHIVE_OK) {
    writer.abandonFile();
    return decoded;
  }
  // Windows refuses to rename over a file while a view of it is mapped:
  // the base is read to its end, so its mapping goes before the rename.
  base.reset();
  EntryTimes times;
  if (archive_entry_mtime_is_set(entry)) {
    times.modification = {true, archive_entry_mtime(entry),
                          static_cast<uint32_t>(archive_entry_mtime_nsec(entry))};
  }
  // The base is gone once the result is renamed over it, so the result is
  // on the disk before the rename, and the rename before the next patch.
  return writer.finishFile(archive_entry_perm(entry) & 0777, times, /*durable=*/true);
}

int DeltaPatches::decode(archive* reader, const DeltaPatch& patch, const unsigned char* base,
                         DiskWriter& writer, const std::function<void()>& afterBlock,
                         const std::atomic<bool>& cancelled) {
  if (dctx_ == nullptr) dctx_ = ZSTD_createDCtx();
  ZSTD_DCtx* dctx = static_cast<ZSTD_DCtx*>(dctx_);
  if (dctx == nullptr) return ARCHIVE_ERROR_WRITE;
  // The window the manifest declares bounds the decoder's memory; a frame
  // asking for more is refused by the decoder.
  if (ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters)) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, patch.windowLog)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, base, static_cast<size_t>(patch.baseSize)))) {
    return ARCHIVE_ERROR_WRITE;
  }
  std::unique_ptr<unsigned char[]> output(new unsigned char[kOutputBlockSize]);
  CryptoPP::SHA256 hash;
  uint64_t produced = 0;
  uint64_t consumed = 0;
  bool frameDone = false;
  for (;;) {
    if (cancelled.load(std::memory_order_relaxed)) return ARCHIVE_ERROR_CANCELLED;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK || offset < 0 || static_cast<uint64_t>(offset) != consumed)
      return ARCHIVE_ERROR_CORRUPT;
    consumed += size;
    // Data after the end of the one frame is not part of any patch.
    if (frameDone && size > 0) return ARCHIVE_ERROR_CORRUPT;
    ZSTD_inBuffer in{block, size, 0};
    while (!frameDone) {
      if (cancelled.load(std::memory_order_relaxed)) return ARCHIVE_ERROR_CANCELLED;
      ZSTD_outBuffer out{output.get(), kOutputBlockSize, 0};
      const size_t left = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(left)) return ARCHIVE_ERROR_CORRUPT;
      if (out.pos > patch.resultSize - produced) return ARCHIVE_ERROR_CORRUPT;
      if (out.pos > 0) {
        if (int written = writer.writeBlock(output.get(), out.pos, static_cast<int64_t>(produced));
            written != ARCHIVE_OK)
          return written;
        hash.Update(output.get(), out.pos);
        produced += out.pos;
      }
      if (left == 0) {
        frameDone = true;
        if (in.pos < in.size) return ARCHIVE_ERROR_CORRUPT;
        break;
      }
      // A full output block may leave more output inside the decoder.
      if (in.pos == in.size && out.pos < out.size) break;
    }
    afterBlock();
  }
  if (!frameDone || produced != patch.resultSize) return ARCHIVE_ERROR_CORRUPT;
  Sha256Digest digest{};
  hash.Final(digest.data());
  return digest == patch.resultSha ? ARCHIVE_OK : ARCHIVE_ERROR_CORRUPT;
}

int DeltaPatches::checkComplete() const {
  for (const DeltaPatch& patch : patches_) {
    if (!patch.seen) return ARCHIVE_ERROR_CORRUPT;
  }
  return ARCHIVE_OK;
}

int writeUnpatchedList(const std::string& archivePath, const std::vector<std::string>& targets) {
  const std::string listPath = archivePath + kUnpatchedSuffix;
  if (targets.empty()) {
    return platform::removeFile(listPath) == 0 ? ARCHIVE_OK : ARCHIVE_ERROR_WRITE;
  }
  std::string text;
  for (const std::string& target : targets) text += target + "\n";
  const std::string temporary = listPath + ".qvpart-" + std::to_string(platform::currentProcessId());
  platform::FileOpenMode mode = platform::kWriteReplacing;
  mode.refuseLink = true;
  platform::RegularFile file = platform::openRegularFile(temporary, mode);
  if (!file) return ARCHIVE_ERROR_WRITE;
  const int fd = file.release();
  const bool written = platform::writeAll(fd, text.data(), text.size());
  const bool closed = platform::closeDescriptor(fd);
  // durableReplace flushes the data, renames, then flushes the folder.
  if (!written || !closed || !platform::durableReplace(temporary, listPath)) {
    platform::removeFile(temporary);
    return ARCHIVE_ERROR_WRITE;
  }
  return ARCHIVE_OK;
}

}  // namespace archive_module

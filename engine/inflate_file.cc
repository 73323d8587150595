#include "engine/inflate_file.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "engine/installation_writes.h"
#include "platform/durable_move.h"
#include "platform/file_attributes.h"
#include "platform/file_io.h"
#include "platform/file_mapping.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

// Output of inflateFile: 32 KiB windows, each written when it is full.
constexpr size_t kWindow = 32 * 1024;

// The input of inflateFile: the unmasked first bytes, then the rest of the
// mapped file read in place, so the mapping stays read-only and uncopied.
struct MaskedInput {
  const unsigned char* head;
  size_t headSize;
  const unsigned char* rest;
  size_t restSize;

  // Gives zlib the next slice (it counts input in 32 bits); false at the end.
  bool feed(z_stream& stream) {
    if (headSize > 0) {
      stream.next_in = const_cast<Bytef*>(head);
      stream.avail_in = static_cast<uInt>(headSize);
      headSize = 0;
      return true;
    }
    if (restSize == 0) return false;
    size_t slice = std::min<size_t>(restSize, size_t{1} << 30);
    stream.next_in = const_cast<Bytef*>(rest);
    stream.avail_in = static_cast<uInt>(slice);
    rest += slice;
    restSize -= slice;
    return true;
  }
};

// Decodes raw DEFLATE into fd, a window at a time. kNone only when the final
// block was decoded and every byte written; any decoding or write error, and
// output beyond cap, stops at once, and the caller discards what was written.
InflateError inflateInto(MaskedInput input, int fd, uint64_t cap) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return InflateError::kNotWritten;
  InflateError result = InflateError::kNotWritten;
  std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[kWindow]);
  if (window) {
    stream.next_out = window.get();
    stream.avail_out = kWindow;
    for (;;) {
      if (stream.avail_in == 0) input.feed(stream);
      if (stream.avail_out == 0) {
        if (!platform::writeAll(fd, window.get(), kWindow)) break;
        stream.next_out = window.get();
        stream.avail_out = kWindow;
      }
      int status = inflate(&stream, Z_NO_FLUSH);
      // Checked before the window is written: the file never holds more
      // than the cap.
      if (stream.total_out > cap) {
        result = InflateError::kTooLarge;
        break;
      }
      if (status == Z_STREAM_END) {
        if (platform::writeAll(fd, window.get(), kWindow - stream.avail_out)) result = InflateError::kNone;
        break;
      }
      if (status == Z_OK) continue;
      // With output space left, Z_BUF_ERROR means no input is left: the
      // stream ends inside a block. Z_MEM_ERROR keeps kNotWritten.
      if (status == Z_BUF_ERROR) {
        result = InflateError::kTruncated;
      } else if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_STREAM_ERROR) {
        result = InflateError::kCorrupt;
      }
      break;
    }
  }
  inflateEnd(&stream);
  return result;
}

InflateError unpack(const FetchContext& context, const std::string& sourcePath, const std::string& tempPath,
                    const InflateLimits& limits) {
  // Only a regular file counts as a source; a folder, FIFO or device is
  // refused without a wait or a read.
  platform::RegularFile in = platform::openRegularFile(sourcePath);
  if (!in) return InflateError::kSourceUnreadable;
  // An empty file holds no final block: the stream is cut short before it
  // began (and an empty file cannot be mapped).
  if (in.sizeAtOpen() == 0) return InflateError::kTruncated;
  platform::FileMapping mapping;
  bool mapped = mapping.map(in.descriptor(), static_cast<size_t>(in.sizeAtOpen()));
  in.close();
  if (!mapped) return InflateError::kSourceUnreadable;

  platform::RegularFile opened =
      openInstallationFile(tempPath, {.access = platform::FileOpenMode::Access::kReadWrite,
                                      .existing = platform::FileOpenMode::Existing::kOpenOrCreate,
                                      .truncate = true,
                                      .permissions = 0666});
  if (!opened) return InflateError::kNotWritten;
  int out = opened.release();
  std::array<unsigned char, 4> head{};
  size_t headSize = std::min(head.size(), mapping.size());
  for (size_t i = 0; i < headSize; ++i) head[i] = mapping.data()[i] ^ context.mask[i];
  InflateError result =
      inflateInto({head.data(), headSize, mapping.data() + headSize, mapping.size() - headSize}, out,
                  limits.capFor(mapping.size()));
  // A close that fails may have lost written data.
  if (!platform::closeFile(out) && result == InflateError::kNone) result = InflateError::kNotWritten;
  return result;
}

}  // namespace

uint64_t InflateLimits::capFor(uint64_t sourceBytes) const {
  // Saturates instead of wrapping for a ratio that would overflow.
  uint64_t scaled = ratio != 0 && sourceBytes > UINT64_MAX / ratio ? UINT64_MAX : sourceBytes * ratio;
  return std::min(std::max(scaled, floor), ceiling);
}

bool inflateFile(const FetchContext& context, const std::wstring& source, const std::wstring& destination,
                 InflateError* error, const InflateLimits& limits) {
  const std::string destinationPath = platform::narrow(destination);
  const std::string tempPath = destinationPath + ".temp";
  InflateError result = unpack(context, platform::narrow(source), tempPath, limits);
  if (result == InflateError::kNone) {
    // Touched only now, so that a failure leaves destination exactly as it was.
    if (fileExists(destination) && platform::isReadOnly(destinationPath))
      platform::clearReadOnly(destinationPath);
    if (!replaceInstallationFile(tempPath, destinationPath)) result = InflateError::kNotWritten;
  }
  if (result != InflateError::kNone) std::remove(tempPath.c_str());
  if (error != nullptr) *error = result;
  return result == InflateError::kNone;
}

#include "engine/inflate_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "platform/durable_move.h"
#include "platform/file_attributes.h"
#include "platform/file_mapping.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

// Output of inflateFile: 32 KiB windows, each written when it is full.
constexpr size_t kWindow = 32 * 1024;

bool writeAll(int fd, const unsigned char* bytes, size_t count) {
  while (count > 0) {
    ssize_t put = ::write(fd, bytes, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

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

// Decodes raw DEFLATE into fd. A window is written when it is full and,
// after the final block, what is left of it; any decoding error (the input
// ending inside a block included) stops at once and drops the partial
// window. A write error stops the decoding too.
void inflateInto(MaskedInput input, int fd) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return;
  std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[kWindow]);
  if (window) {
    stream.next_out = window.get();
    stream.avail_out = kWindow;
    for (;;) {
      if (stream.avail_in == 0) input.feed(stream);
      if (stream.avail_out == 0) {
        if (!writeAll(fd, window.get(), kWindow)) break;
        stream.next_out = window.get();
        stream.avail_out = kWindow;
      }
      int status = inflate(&stream, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        writeAll(fd, window.get(), kWindow - stream.avail_out);
        break;
      }
      // Z_BUF_ERROR here means no input is left: a truncated stream.
      if (status != Z_OK) break;
    }
  }
  inflateEnd(&stream);
}

}  // namespace

bool inflateFile(const FetchContext& context, const std::wstring& source, const std::wstring& destination) {
  std::string destinationPath = platform::narrow(destination);
  if (fileExists(destination) && platform::isReadOnly(destinationPath))
    platform::clearReadOnly(destinationPath);

  int in = ::open(platform::narrow(source).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return false;
  // Only a file counts as an opened source; a folder opens here but is none.
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(in);
    return false;
  }
  std::string tempPath = destinationPath + ".temp";
  int out = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (out < 0) {
    // Nothing can be written; the source was there, which is what counts.
    ::close(in);
    return true;
  }

  platform::FileMapping mapping;
  bool mapped = mapping.map(in, static_cast<size_t>(info.st_size));
  ::close(in);
  if (mapped) {
    std::array<unsigned char, 4> head{};
    size_t headSize = std::min(head.size(), mapping.size());
    for (size_t i = 0; i < headSize; ++i) head[i] = mapping.data()[i] ^ context.mask[i];
    inflateInto({head.data(), headSize, mapping.data() + headSize, mapping.size() - headSize}, out);
  }
  // An empty source cannot be mapped: it decodes to nothing.
  ::close(out);
  if (!platform::durableReplace(tempPath, destinationPath)) std::remove(tempPath.c_str());
  return true;
}

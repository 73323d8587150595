#include "engine/crc32.h"

// Linux: ISA-L's folding CRC, near the speed of reading the page cache.
// Windows: zlib's, because the Windows build of ISA-L is its portable C
// code (built without its assembler), at about a twelfth of zlib's speed
// there (docs/windows.md).
#if defined(_WIN32)
#include <zlib.h>
#else
#include <isa-l/crc.h>
#endif

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/file_io.h"
#include "platform/path_status.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"

namespace {

std::array<uint32_t, 256> table{};  // written once under tableOnce, then read-only
std::once_flag tableOnce;

// The library's AVX-512 code returns with the upper halves of the vector
// registers in use. Until they are cleared, SSE code that runs later on the
// same thread (the SHA-1 instructions of fileDigestHex) pays a transition
// penalty: a quarter of its speed here. This file is built without AVX, so
// the compiler holds nothing in those halves.
void clearUpperVectorState() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool hasAvx = __builtin_cpu_supports("avx");
  if (hasAvx) __asm__ volatile("vzeroupper" ::: "memory");
#endif
}

// Either library computes the usual CRC-32 (inverting on entry and exit),
// so the register form is its complement on both sides.
uint32_t registerUpdate(uint32_t crc, const unsigned char* bytes, size_t count) {
#if defined(_WIN32)
  return ~static_cast<uint32_t>(crc32_z(~crc, bytes, count));
#else
  return ~crc32_gzip_refl(~crc, bytes, count);
#endif
}

// Folder part of a narrow path; "." for a bare name.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isFolder(const std::string& path) {
  return platform::pathStatus(path).kind == platform::PathKind::kFolder;
}

// The file is read, not mapped: the file check is not serialised against the
// patch cycle, and a mapped file that another writer truncates ends the
// process with a bus error. 1 MiB reads (the core's L2 cache) come within a
// few percent of hashing a mapping.
constexpr size_t kReadBlock = 1024 * 1024;

}  // namespace

void buildCrcTable() {
  std::call_once(tableOnce, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t entry = i;
      for (int bit = 0; bit < 8; ++bit) entry = (entry & 1u) != 0 ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
      table[i] = entry;
    }
  });
}

const std::array<uint32_t, 256>& crcTable() { return table; }

void crcUpdate(uint32_t& crc, const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
}

int fileCrc(const std::wstring& path, uint32_t& size, uint32_t& crc) {
  crc = kCrcStart;
  std::string narrowPath = platform::narrow(path);
  // A FIFO or device in the list's place is refused before the open could
  // wait on it or a read could run without end.
  platform::RegularFile file = platform::openRegularFile(narrowPath);
  if (!file) {
    return file.systemError() == ENOENT && isFolder(folderOf(narrowPath)) ? kFileCrcNotFound
                                                                          : kFileCrcOtherError;
  }
  platform::adviseSequential(file.descriptor());

  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadBlock]);
  if (!buffer) return kFileCrcOtherError;
  uint32_t value = kCrcStart;
  for (;;) {
    int64_t got = platform::readSome(file.descriptor(), buffer.get(), kReadBlock);
    if (got < 0) {
      clearUpperVectorState();
      return kFileCrcOtherError;
    }
    if (got == 0) break;
    value = registerUpdate(value, buffer.get(), static_cast<size_t>(got));
  }
  clearUpperVectorState();
  size = static_cast<uint32_t>(file.sizeAtOpen());
  crc = value;
  return kFileCrcDone;
}

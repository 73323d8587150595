#include "engine/file_digests.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/file_io.h"
#include "platform/regular_file.h"

namespace {

// 1 MiB reads stay ahead of either hash and cost few system calls. The
// reader sleeps while the ring is full, and the slower hash never waits as
// long as the reader wakes within the time it takes to hash the other
// kRing - 1 blocks (about 6 ms at 1.2 GB/s). On a busy machine a woken
// thread can wait milliseconds for a processor: with 4 blocks the SHA-256
// thread sat idle up to a fifth of its time on a loaded machine, with 8
// for a few percent. 8 MiB still fits the shared cache.
constexpr size_t kBlock = 1024 * 1024;
constexpr size_t kRing = 8;

// Counts the bytes read against the limit and says when to stop.
class Reader {
 public:
  Reader(int fd, uint64_t maxSize) : fd_(fd), maxSize_(maxSize) {}

  // Fills block with up to kBlock bytes, fewer only at the end of the file
  // (a read may return less than asked, and a signal may interrupt it).
  // False when a read fails or the file turns out longer than maxSize.
  bool fill(CryptoPP::byte* block, size_t& length) {
    length = 0;
    while (length < kBlock) {
      int64_t got = platform::readSome(fd_, block + length, kBlock - length);
      if (got < 0) return false;
      if (got == 0) {
        atEnd_ = true;
        break;
      }
      length += static_cast<size_t>(got);
    }
    total_ += length;
    if (maxSize_ != 0 && total_ > maxSize_) {
      total_ = maxSize_ + 1;
      return false;
    }
    return true;
  }
  bool atEnd() const { return atEnd_; }
  uint64_t total() const { return total_; }

 private:
  int fd_;
  uint64_t maxSize_;
  uint64_t total_ = 0;
  bool atEnd_ = false;
};

// The blocks between the reader (the calling thread) and the two hash
// threads. Block n of the file sits in slot n % kRing; the reader refills a
// slot only when both hashes are past it, and a hash reads a slot only while
// it holds a block the reader has published, so the bytes of a slot are
// never touched by the reader and a hash at once and need no lock.
struct Ring {
  std::unique_ptr<CryptoPP::byte[]> blocks{new CryptoPP::byte[kRing * kBlock]};
  size_t lengths[kRing] = {};

  std::mutex mutex;
  std::condition_variable filled;  // the reader published a block, or ended
  std::condition_variable freed;   // a hash is done with a block
  // State below is protected by mutex.
  uint64_t published = 0;   // blocks the reader has filled
  uint64_t hashed[2] = {};  // blocks each hash has taken in
  bool ended = false;       // the reader publishes no more blocks
  bool abandoned = false;   // the digests will not be used: stop at once

  CryptoPP::byte* slot(uint64_t block) { return blocks.get() + (block % kRing) * kBlock; }
};

void hashBlocks(Ring& ring, int which, CryptoPP::HashTransformation& hash) {
  std::unique_lock lock(ring.mutex);
  for (uint64_t next = 0;; ++next) {
    ring.filled.wait(lock, [&] { return ring.abandoned || next < ring.published || ring.ended; });
    if (ring.abandoned || next == ring.published) return;
    lock.unlock();
    hash.Update(ring.slot(next), ring.lengths[next % kRing]);
    lock.lock();
    ring.hashed[which] = next + 1;
    // Only the hash that is behind frees a slot; the other waking the reader
    // would cost it a trip through the scheduler for nothing.
    if (ring.hashed[which] <= ring.hashed[1 - which]) ring.freed.notify_one();
  }
}

// The calling thread reads while two threads of its own hash, so the time
// is that of the slowest of the three rather than the sum. False when a
// thread cannot be started, before anything is read, so the caller can
// hash the file on its own thread instead.
bool digestInParallel(Reader& reader, CryptoPP::SHA1& sha1, CryptoPP::SHA256& sha256, bool& complete) {
  std::unique_ptr<Ring> owned;
  try {
    owned = std::make_unique<Ring>();
  } catch (const std::bad_alloc&) {
    return false;  // the single block of the sequential loop may still be had
  }
  Ring& ring = *owned;
  std::thread first;
  std::thread second;
  try {
    first = std::thread(hashBlocks, std::ref(ring), 0, std::ref(sha1));
    second = std::thread(hashBlocks, std::ref(ring), 1, std::ref(sha256));
  } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for the thread's state
    if (first.joinable()) {
      {
        std::lock_guard lock(ring.mutex);
        ring.abandoned = true;
      }
      ring.filled.notify_all();
      first.join();
    }
    return false;
  }
  bool ok = true;
  for (uint64_t next = 0; ok && !reader.atEnd(); ++next) {
    {
      std::unique_lock lock(ring.mutex);
      ring.freed.wait(lock, [&] { return next - std::min(ring.hashed[0], ring.hashed[1]) < kRing; });
    }
    size_t length = 0;
    ok = reader.fill(ring.slot(next), length);
    if (ok && length == 0) break;
    ring.lengths[next % kRing] = length;
    {
      std::lock_guard lock(ring.mutex);
      if (ok) ring.published = next + 1;
    }
    ring.filled.notify_all();
  }
  {
    std::lock_guard lock(ring.mutex);
    ring.ended = true;
    ring.abandoned = !ok;
  }
  ring.filled.notify_all();
  first.join();
  second.join();
  complete = ok;
  return true;
}

bool digestOnThisThread(Reader& reader, CryptoPP::HashTransformation* first,
                        CryptoPP::HashTransformation* second) {
  std::unique_ptr<CryptoPP::byte[]> block(new CryptoPP::byte[kBlock]);
  while (!reader.atEnd()) {
    size_t length = 0;
    if (!reader.fill(block.get(), length)) return false;
    if (first != nullptr) first->Update(block.get(), length);
    if (second != nullptr) second->Update(block.get(), length);
  }
  return true;
}

std::string upperHex(const CryptoPP::byte* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex(2 * count, '0');
  for (size_t i = 0; i < count; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace

bool digestFile(const std::string& path, unsigned kinds, FileDigests& out, uint64_t maxSize) {
  out.size = 0;
  // Anything but a regular file (a FIFO, a folder, a device) is refused
  // before the open could wait on it or a read could run without end.
  platform::RegularFile file = platform::openRegularFile(path);
  if (!file) return false;
  // A file already longer than the limit fails without a read.
  if (maxSize != 0 && file.sizeAtOpen() > maxSize) {
    out.size = maxSize + 1;
    return false;
  }
  // Only a hint for the read-ahead of a file not in the cache: where it is
  // refused, the same bytes are read, only slower.
  platform::adviseSequential(file.descriptor());

  const bool wantSha1 = (kinds & kDigestSha1) != 0;
  const bool wantSha256 = (kinds & kDigestSha256) != 0;
  CryptoPP::SHA1 sha1;
  CryptoPP::SHA256 sha256;
  Reader reader(file.descriptor(), maxSize);
  bool complete = false;
  try {
    if (!wantSha1 || !wantSha256 || !digestInParallel(reader, sha1, sha256, complete))
      complete = digestOnThisThread(reader, wantSha1 ? &sha1 : nullptr, wantSha256 ? &sha256 : nullptr);
    if (complete && wantSha1) {
      CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
      sha1.Final(digest);
      out.sha1Hex = upperHex(digest, sizeof digest);
    }
  } catch (const std::bad_alloc&) {
    complete = false;
  }
  out.size = reader.total();
  if (!complete) return false;
  if (wantSha256) sha256.Final(out.sha256.data());
  return true;
}

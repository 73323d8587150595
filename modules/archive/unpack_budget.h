// How much one archive may put on disk, and the running count of what it
// has put there. The limit is kUnpackRatio times the archive's size, never
// less than kUnpackFloor nor more than kUnpackCap; the extractor charges
// every block of data as it is written (headers can lie about sizes) and
// kEntryCharge for every entry it creates, so a listing of many empty files
// is bounded too. A delta patch's decoded result is charged like any data;
// since it replaces a base file already on disk whose size and digest were
// checked, that base's size is added to the limit first (extend), so a
// patch is charged only for what its result adds to the installation.
//
// One UnpackBudget per extraction, used by the thread running it.
#ifndef LAUNCHER_MODULES_ARCHIVE_UNPACK_BUDGET_H
#define LAUNCHER_MODULES_ARCHIVE_UNPACK_BUDGET_H

#include <cstdint>

namespace archive_module {

// Game data compresses by a few times; only runs of one byte, which is
// what a bomb is made of, approach this ratio.
inline constexpr uint64_t kUnpackRatio = 200;
// A patch of a few kilobytes may still unpack a run of zeros this large.
inline constexpr uint64_t kUnpackFloor = uint64_t{16} << 20;
// No single patch of a game installation needs more; larger updates are
// split into several versions.
inline constexpr uint64_t kUnpackCap = uint64_t{128} << 30;
// What an entry costs on disk beyond its data: a block and an inode.
inline constexpr uint64_t kEntryCharge = 4096;

constexpr uint64_t unpackLimit(uint64_t archiveBytes) {
  if (archiveBytes > kUnpackCap / kUnpackRatio) return kUnpackCap;
  const uint64_t scaled = archiveBytes * kUnpackRatio;
  return scaled < kUnpackFloor ? kUnpackFloor : scaled;
}

class UnpackBudget {
 public:
  explicit UnpackBudget(uint64_t archiveBytes) : limit_(unpackLimit(archiveBytes)) {}

  // Counts bytes and returns true when they fit in what is left; returns
  // false and counts nothing when they do not.
  bool charge(uint64_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }

  // Raises the limit by bytes, never past kUnpackCap.
  void extend(uint64_t bytes) { limit_ = bytes > kUnpackCap - limit_ ? kUnpackCap : limit_ + bytes; }

  uint64_t used() const { return used_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;  // never above limit_
};

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_UNPACK_BUDGET_H

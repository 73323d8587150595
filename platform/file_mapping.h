// A read-only memory mapping of a whole open file, for reading a file in one
// pass without copying it. The mapping is private to its owner and released
// by the destructor; the descriptor it was made from may be closed at once.
//
// One owner, one thread at a time; different mappings are independent.
#ifndef LAUNCHER_PLATFORM_FILE_MAPPING_H
#define LAUNCHER_PLATFORM_FILE_MAPPING_H

#include <cstddef>

namespace platform {

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps the first `size` bytes of the open descriptor `fd`. False when they
  // cannot be mapped; an empty file (size 0) never can.
  bool map(int fd, size_t size);
  void reset();

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_MAPPING_H

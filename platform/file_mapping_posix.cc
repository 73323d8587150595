#include "platform/file_mapping.h"

#include <sys/mman.h>

#include <utility>

namespace platform {

FileMapping::~FileMapping() { reset(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool FileMapping::map(int fd, size_t size) {
  reset();
  if (size == 0) return false;
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return false;
  // No MADV_SEQUENTIAL: it makes the kernel drop the pages behind the
  // reader, evicting a file the next pass (or the game) wants cached.
  data_ = static_cast<const unsigned char*>(address);
  size_ = size;
  return true;
}

void FileMapping::reset() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform

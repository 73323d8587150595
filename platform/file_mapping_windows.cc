#include <windows.h>

#include <io.h>

#include <utility>

#include "platform/file_mapping.h"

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
  // The descriptor is the C run time's; the system handle is behind it.
  auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) return false;
  HANDLE section = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return false;
  void* address = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, size);
  // The view keeps the section alive; neither the section handle nor the
  // descriptor is needed after this.
  ::CloseHandle(section);
  if (address == nullptr) return false;
  data_ = static_cast<const unsigned char*>(address);
  size_ = size;
  return true;
}

void FileMapping::reset() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform

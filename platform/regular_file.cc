// The part of regular_file.h that is the same on every system: ownership of
// the descriptor and the words for a failure. Opening and closing are in
// the system's own file.
#include "platform/regular_file.h"

#include <cstring>
#include <utility>

namespace platform {

RegularFile::~RegularFile() { close(); }

RegularFile::RegularFile(RegularFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_),
      error_(other.error_),
      found_(other.found_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
    error_ = other.error_;
    found_ = other.found_;
  }
  return *this;
}

int RegularFile::release() { return std::exchange(descriptor_, -1); }

const char* RegularFile::foundKind() const {
  switch (found_) {
    case FoundKind::kNone:
      return "";
    case FoundKind::kFolder:
      return "a folder";
    case FoundKind::kFifo:
      return "a FIFO";
    case FoundKind::kDevice:
      return "a device";
    case FoundKind::kSocket:
      return "a socket";
    case FoundKind::kLink:
      return "a symbolic link";
    case FoundKind::kOther:
      break;
  }
  return "not a file";
}

std::string RegularFile::cause() const {
  if (found_ != FoundKind::kNone) return std::string("not a regular file (") + foundKind() + ")";
  if (error_ != 0) return std::strerror(error_);
  return {};
}

}  // namespace platform

// The part of file_bytes.h that is the same on every system.
#include "platform/file_bytes.h"

namespace platform {

std::wstring bytesToWide(std::string_view bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (char byte : bytes) wide += static_cast<wchar_t>(static_cast<unsigned char>(byte));
  return wide;
}

}  // namespace platform

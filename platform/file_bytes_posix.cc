#include "platform/file_bytes.h"

#include <unistd.h>

#include <cerrno>

#include "platform/regular_file.h"

namespace platform {

bool readFileBytes(const std::string& path, std::string& contents, size_t limit) {
  contents.clear();
  RegularFile file = openRegularFile(path);
  bool ok = file.isOpen() && file.sizeAtOpen() <= limit;
  char buffer[16 * 1024];
  while (ok) {
    ssize_t got = ::read(file.descriptor(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    contents.append(buffer, static_cast<size_t>(got));
    // The file may have grown since it was opened.
    if (contents.size() > limit) ok = false;
  }
  if (!ok) contents.clear();
  return ok;
}

std::wstring bytesToWide(std::string_view bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (char byte : bytes) wide += static_cast<wchar_t>(static_cast<unsigned char>(byte));
  return wide;
}

}  // namespace platform

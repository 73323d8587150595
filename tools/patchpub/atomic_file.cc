/*
 * Replaces files by writing a temporary neighbour and renaming it over the target.
 * writeFileAtomically writes the contents, sets the mode and syncs to disk before commitFile
 * renames, so a reader sees the old file or the complete new one. Callers that produce the
 * temporary file themselves use temporaryFor and commitFile directly.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace publish {

namespace fs = std::filesystem;

fs::path temporaryFor(const fs::path& target) {
  // For "data/list.cfg" in process 42 this gives "data/.list.cfg.partial-42". Staying in the
  // target's folder keeps both names on one file system, which rename requires.
  return target.parent_path() / ("." + target.filename().string() + ".partial-" + std::to_string(::getpid()));
}

bool commitFile(const fs::path& temporary, const fs::path& target, std::string* error) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    if (error != nullptr) *error = "cannot write " + target.string() + ": " + std::strerror(errno);
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

bool writeFileAtomically(const fs::path& target, const std::string& contents, std::string* error,
                         fs::perms permissions) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::path temporary = temporaryFor(target);
  int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd < 0) {
    if (error != nullptr) *error = "cannot write " + target.string() + ": " + std::strerror(errno);
    return false;
  }
  size_t written = 0;
  bool ok = true;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      // A signal may interrupt the call before any byte is written; the same rest is then tried
      // again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // The mode asked for is exact: the umask must not widen or narrow it.
  ok = ok && ::fchmod(fd, static_cast<mode_t>(permissions)) == 0 && ::fsync(fd) == 0;
  // Kept now because close and remove may overwrite errno before the message is built.
  int savedErrno = errno;
  // close stands on the left so that it runs even when ok is already false.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    if (error != nullptr) *error = "cannot write " + target.string() + ": " + std::strerror(savedErrno);
    fs::remove(temporary, ec);
    return false;
  }
  return commitFile(temporary, target, error);
}

std::string readWholeFile(const fs::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (ok != nullptr) *ok = false;
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), so an empty file still counts as read.
  if (ok != nullptr) *ok = !in.bad();
  return text;
}

}  // namespace publish

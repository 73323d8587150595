/*
 * Gives fuzz targets one scratch folder per process and file helpers that abort when the file
 * system refuses. The folder is made on the first call that needs its path and shared from then
 * on. Both fatal and checkFailed abort, which skips static destructors, so the folder then stays
 * on disk.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fuzz {
namespace {

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "fuzz support: %s\n", what.c_str());
  std::abort();
}

std::string makeScratchFolder() {
  std::error_code error;
  std::string base = "/dev/shm";
  // A missing /dev/shm only selects the fallback, so error is not examined.
  if (!std::filesystem::is_directory(base, error) || ::access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/launcher-fuzz.XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    fatal("cannot make a folder in " + base + ": " + std::strerror(errno));
  return pattern;
}

// Removes the folder at a normal exit (libFuzzer ends -max_total_time and
// -runs with exit()).
struct ScratchFolder {
  std::string path = makeScratchFolder();
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& scratchFolder() {
  static const ScratchFolder folder;
  return folder.path;
}

void enterScratchFolder() {
  // The static initializer runs chdir once; a later call does not return here if the working
  // directory has since changed.
  static const bool entered = [] {
    if (::chdir(scratchFolder().c_str()) != 0)
      fatal("cannot enter " + scratchFolder() + ": " + std::strerror(errno));
    return true;
  }();
  (void)entered;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
}

void writeFile(const std::string& path, std::string_view text) {
  std::filesystem::path file(path);
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (error) fatal("cannot make the folder of " + path + ": " + error.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late write failure, such as a full disk, shows in the check
  // below.
  out.close();
  if (!out) fatal("cannot write " + path);
}

void removeFile(const std::string& path) {
  std::error_code error;
  // A file that does not exist sets no error, so removing it twice is fine.
  std::filesystem::remove(path, error);
  if (error) fatal("cannot remove " + path + ": " + error.message());
}

void checkFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace fuzz

// Fuzz target: the file check's list as a server delivers it. The bytes are
// FileInfo.dat (raw DEFLATE, first four bytes masked with the default
// mask): inflateFile unpacks them, readFileList reads the result, and
// InstallationBounds::contains judges every name against an installation
// that holds symbolic links leading inside and outside it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "engine/file_list.h"
#include "engine/http_fetch.h"
#include "engine/inflate_file.h"
#include "engine/installation_bounds.h"
#include "fuzz/fuzz_support.h"
#include "platform/text_encoding.h"

namespace fs = std::filesystem;

namespace {

struct Folders {
  std::string work;          // FileInfo.dat and its unpacked list
  std::string installation;  // the folder the names are judged against
  std::string realInstallation;
};

// The installation: a real folder "sub", links "in" (to the installation
// itself), "out" (to /), "sub/up" (two levels up, outside) and "dangling"
// (to nothing). Made once; the check never writes into it.
Folders makeFolders() {
  Folders folders;
  folders.work = fuzz::scratchFolder() + "/work";
  folders.installation = fuzz::scratchFolder() + "/installation";
  fs::create_directories(folders.work);
  fs::create_directories(folders.installation + "/sub");
  fs::create_directory_symlink(".", folders.installation + "/in");
  fs::create_directory_symlink("/", folders.installation + "/out");
  fs::create_directory_symlink("../..", folders.installation + "/sub/up");
  fs::create_symlink("nowhere", folders.installation + "/dangling");
  folders.realInstallation = fs::canonical(folders.installation).string();
  return folders;
}

// An independent reading of "inside": the path with its existing part
// resolved lies in the installation. Undecided (true) where the library
// cannot resolve it (a loop of links, a file on the way): the bounds count
// such a path as unusable rather than outside, and no file can be made
// there.
bool resolvesInside(const Folders& folders, const std::string& relative) {
  const fs::path full = fs::path(folders.installation) / relative;
  // weakly_canonical takes a file on the way for the end of what exists
  // ("out/etc/passwd/x" resolves to /etc/passwd/x): ask the system about
  // the folder first. Only a folder that is merely missing, or a real
  // folder, is decided; a file in its place ("out/etc/passwd//x", whose
  // folder resolves fine) is a file on the way.
  std::unique_ptr<char, decltype(&std::free)> folder(::realpath(full.parent_path().c_str(), nullptr),
                                                     &std::free);
  if (folder == nullptr && errno != ENOENT) return true;
  std::error_code kind;
  if (folder != nullptr && !fs::is_directory(folder.get(), kind)) return true;
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(full, error);
  if (error) return true;
  const std::string text = resolved.string();
  const std::string& root = folders.realInstallation;
  return text.compare(0, root.size(), root) == 0 && (text.size() == root.size() || text[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The launcher cuts a longer download off and never unpacks it.
  if (size > kMaxFileListBytes) return 0;
  static const Folders folders = makeFolders();
  const std::string source = folders.work + "/FileInfo.dat";
  const std::string list = folders.work + "/FileInfo.list";
  fuzz::writeFile(source, data, size);
  fuzz::removeFile(list);

  FetchContext context;  // the default mask, as an installation without filelist.mask
  InflateError error = InflateError::kNone;
  if (!inflateFile(context, platform::widen(source), platform::widen(list), &error)) {
    // A failed unpacking leaves nothing that could be read as a list.
    FUZZ_CHECK(error != InflateError::kNone);
    FUZZ_CHECK(!fs::exists(list));
    FUZZ_CHECK(!fs::exists(list + ".temp"));
    return 0;
  }
  FUZZ_CHECK(error == InflateError::kNone);

  FileInfoMap map;
  FileListReading reading;
  FUZZ_CHECK(readFileList(list, nullptr, map, &reading));
  FUZZ_CHECK(map.size() <= reading.records);
  (void)isFileList(reading);

  InstallationBounds bounds(platform::widen(folders.installation));
  for (const auto& [name, value] : map) {
    (void)value;
    if (!bounds.contains(name)) continue;
    FUZZ_CHECK(nameStaysInside(name));
    const std::string narrowName = platform::narrow(name);
    // A NUL ends the name for every call of the system; the oracle would
    // see another path than the bounds did.
    if (narrowName.find('\0') == std::string::npos) FUZZ_CHECK(resolvesInside(folders, narrowName));
  }
  return 0;
}

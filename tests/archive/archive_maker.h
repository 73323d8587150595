// ArchiveMaker: writes real archives for the archive tests with
// libarchive's writers (zip, 7z, tar with every compression filter), from
// a list of entries that may include links, devices, sparse files and
// hostile names, so a test can build exactly the archive it needs. Names
// are given in UTF-8 and written as such whatever the process locale. Also
// the small file helpers those tests share.
//
// Test threads only; no shared state.
#ifndef LAUNCHER_TESTS_ARCHIVE_ARCHIVE_MAKER_H
#define LAUNCHER_TESTS_ARCHIVE_ARCHIVE_MAKER_H

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// The modification time every entry is given.
inline constexpr time_t kEntryTime = 1700000000;

enum class ArchiveFormat { Zip, ZipStored, SevenZip, Tar, TarZstd, TarGzip, TarBzip2, TarXz, CpioNewc };

std::string formatName(ArchiveFormat format);

struct ArchiveItem {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice, SparseFile, SharedInode };
  Kind kind = Kind::File;
  std::string path;
  std::string data;          // File: the content; SparseFile: the bytes at offset 0
  unsigned mode = 0644;      // permission bits (set-id bits included)
  std::string target;        // Symlink and Hardlink
  uint64_t logicalSize = 0;  // SparseFile: the size, a hole after data
  uint64_t inode = 0;        // SharedInode

  static ArchiveItem file(std::string path, std::string data, unsigned mode = 0644);
  static ArchiveItem folder(std::string path, unsigned mode = 0755);
  static ArchiveItem symlink(std::string path, std::string target);
  static ArchiveItem hardlink(std::string path, std::string target);
  static ArchiveItem fifo(std::string path);
  static ArchiveItem charDevice(std::string path);
  // Written as a sparse entry (tar formats only): data, then a hole up to
  // logicalSize.
  static ArchiveItem sparseFile(std::string path, std::string data, uint64_t logicalSize);
  // One of two names of a file (inode number, two links), as cpio
  // records them: the reader makes the later name a hard link to the
  // first, and cpio writers put the data on the last name only.
  static ArchiveItem sharedInode(std::string path, std::string data, uint64_t inode);
};

// False when libarchive refuses any step (the test then fails loudly).
bool makeArchive(const std::filesystem::path& file, ArchiveFormat format,
                 const std::vector<ArchiveItem>& items);

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& data, unsigned mode = 0644);
// Incompressible bytes, the same for the same seed.
std::string randomBytes(size_t size, uint64_t seed);
// Compressible text.
std::string textBytes(size_t size, uint64_t seed);
unsigned permissionBits(const std::filesystem::path& file);
// A path as UTF-8 with "/" separators, on every system.
std::string utf8Name(const std::filesystem::path& path);
// Every path below root, relative to it, without following symbolic links;
// a regular file as "path=contents" (paths as utf8Name gives them) ("path=(N bytes)" beyond 64 bytes), a
// symbolic link as "path->target".
std::set<std::string> treeOf(const std::filesystem::path& root);
// The symbolic links below root whose target, resolved on disk, lies
// outside root (a broken link counts by where it would lead, one that
// cannot be resolved counts as leading out).
std::vector<std::string> linksLeading(const std::filesystem::path& root);

#endif  // LAUNCHER_TESTS_ARCHIVE_ARCHIVE_MAKER_H

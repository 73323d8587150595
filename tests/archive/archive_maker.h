// ArchiveMaker: writes real archives for the archive tests with
// libarchive's writers (zip, 7z, tar with every compression filter), from
// a list of entries that may include links, devices and hostile names, so
// a test can build exactly the archive it needs. Also the small file
// helpers those tests share.
//
// Test threads only; no shared state.
#ifndef LAUNCHER_TESTS_ARCHIVE_ARCHIVE_MAKER_H
#define LAUNCHER_TESTS_ARCHIVE_ARCHIVE_MAKER_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

enum class ArchiveFormat { Zip, ZipStored, SevenZip, Tar, TarZstd, TarGzip, TarBzip2, TarXz };

std::string formatName(ArchiveFormat format);

struct ArchiveItem {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
  Kind kind = Kind::File;
  std::string path;
  std::string data;    // File only
  mode_t mode = 0644;  // permission bits (set-id bits included)
  std::string target;  // Symlink and Hardlink

  static ArchiveItem file(std::string path, std::string data, mode_t mode = 0644);
  static ArchiveItem folder(std::string path, mode_t mode = 0755);
  static ArchiveItem symlink(std::string path, std::string target);
  static ArchiveItem hardlink(std::string path, std::string target);
  static ArchiveItem fifo(std::string path);
  static ArchiveItem charDevice(std::string path);
};

// False when libarchive refuses any step (the test then fails loudly).
bool makeArchive(const std::filesystem::path& file, ArchiveFormat format,
                 const std::vector<ArchiveItem>& items);

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& data, mode_t mode = 0644);
// Incompressible bytes, the same for the same seed.
std::string randomBytes(size_t size, uint64_t seed);
// Compressible text.
std::string textBytes(size_t size, uint64_t seed);
mode_t permissionBits(const std::filesystem::path& file);

#endif  // LAUNCHER_TESTS_ARCHIVE_ARCHIVE_MAKER_H

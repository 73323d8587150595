// Puts entries into the destination folder: folders, regular files,
// symbolic links and hard links, by paths the extractor has already judged
// (entry_rules.h) and normalised. Every path is opened below a descriptor
// of the destination with platform/beneath.h, so no symbolic link is
// followed anywhere below it, whoever made the link. Each file and link is
// made under a temporary name in its folder and renamed over the old one
// when complete, so an installed file is always whole, old or new; an
// entry that fails or is cut short leaves nothing, its temporary file
// removed. Paths are in the form of the disk calls (NameLocale::diskPath).
// Everything put on disk is charged to the archive's UnpackBudget
// as it is written.
//
// One DiskWriter per extraction, used by the thread running it. Methods
// return an ARCHIVE_ result code.
#ifndef LAUNCHER_MODULES_ARCHIVE_DISK_WRITER_H
#define LAUNCHER_MODULES_ARCHIVE_DISK_WRITER_H

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/descriptor_io.h"
#include "platform/regular_file.h"
#include "unpack_budget.h"

namespace archive_module {

// Access and modification times; one not set is left as the file system
// set it.
using EntryTimes = platform::FileTimes;

class DiskWriter {
 public:
  explicit DiskWriter(uint64_t archiveBytes);
  ~DiskWriter();  // abandons a file still open
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Opens the destination folder (symbolic links in its own path are the
  // caller's and are followed). ARCHIVE_ERROR_WRITE when it is missing.
  int open(const std::string& destination);

  // A folder, with the mode and times applied by finish(), after its
  // contents; the mode as folderModeOnDisk makes it (entry_rules.h). A
  // file or link in its place is replaced; a folder there is kept, opened
  // up to its owner at once, as is every folder an entry is written into.
  int makeFolder(const std::string& path, unsigned mode, const EntryTimes& times);
  // target has passed symlinkStaysInItsFolder. Only where
  // platform::kSymbolicLinksSupported.
  int makeSymlink(const std::string& path, const std::string& target, const EntryTimes& times);
  // A second name for the regular file at target (a path below the
  // destination, not followed if it is a link: a link there is refused).
  int makeHardlink(const std::string& path, const std::string& target);

  // A regular file: begin, write its blocks in order, then finish or
  // abandon it. Only one is open at a time.
  int beginFile(const std::string& path);
  // Data for the file at path, written into it where it is (the data of a
  // hard link, which reaches every name of the file); anything but a
  // regular file there is refused without a wait. Abandoning it removes
  // the name path.
  int beginInPlace(const std::string& path);
  // offset is where the block belongs; a gap before it is written as
  // zeros and charged like data.
  int writeBlock(const void* data, size_t size, int64_t offset);
  uint64_t bytesInFile() const { return written_; }
  // mode as fileModeOnDisk makes it (entry_rules.h). durable: the data is
  // flushed before the rename and the folder after it, for a file whose
  // old content nothing else can bring back.
  int finishFile(unsigned mode, const EntryTimes& times, bool durable = false);
  void abandonFile();

  // Bytes about to be replaced by a file of the archive's (a delta patch's
  // checked base): the budget grows by them (unpack_budget.h).
  void allowReplacing(uint64_t bytes) { budget_.extend(bytes); }

  // The regular file at path opened for reading; like every path, it is
  // not followed through a symbolic link, and a FIFO or device there is
  // refused without a wait (platform/regular_file.h).
  platform::RegularFile openForReading(const std::string& path) const;

  // Applies the folders' modes and times, deepest first.
  int finish();

 private:
  struct FolderFixup {
    std::string path;
    unsigned mode;
    EntryTimes times;
  };

  // The folder holding path, made if missing; -1 with errno.
  int openParent(const std::string& path, std::string& leaf);
  // Gives the owner read, write and search on every folder of the path not
  // seen this run that is on disk without them, shallowest first.
  void openUpNewFolders(const std::string& folder);
  // A new temporary name in the folder, made by create(folder, name),
  // which returns 0 or an errno value (EEXIST: try another name).
  template <typename Create>
  int makeTemporary(int folderFd, std::string& name, Create create);
  int replaceWith(int folderFd, const std::string& temporary, const std::string& leaf);

  UnpackBudget budget_;
  int rootFd_ = -1;
  std::unordered_set<std::string> knownFolders_;  // made or found this run
  std::vector<FolderFixup> fixups_;

  // The regular file being written, if any.
  int fileFd_ = -1;
  int fileFolderFd_ = -1;
  std::string fileLeaf_;
  std::string fileTemporary_;  // empty when written in place
  uint64_t written_ = 0;
};

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_DISK_WRITER_H

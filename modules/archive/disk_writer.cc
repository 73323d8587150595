#include "disk_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "entry_rules.h"
#include "launcher/archive_module.h"
#include "platform/beneath.h"
#include "platform/descriptor_io.h"
#include "platform/file_io.h"
#include "platform/folder_entries.h"
#include "platform/process_id.h"

namespace archive_module {
namespace {

// A path that would leave the destination or pass a symbolic link, or a
// name longer than the file system takes, is the archive's doing; any
// other failure is the file system's (a full disk, permissions).
int codeFor(int error) {
  return error == ELOOP || error == EXDEV || error == ENAMETOOLONG ? ARCHIVE_ERROR_UNSAFE_ENTRY
                                                                   : ARCHIVE_ERROR_WRITE;
}

void closeKeepingErrno(int fd) {
  const int saved = errno;
  platform::closeDescriptor(fd);
  errno = saved;
}

class FolderFd {
 public:
  explicit FolderFd(int fd) : fd_(fd) {}
  ~FolderFd() {
    if (fd_ >= 0) closeKeepingErrno(fd_);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Shared by every extraction in the process, so two running at once never
// pick the same temporary name in one folder.
std::atomic<unsigned> temporaryCounter{0};

// A folder on disk that its owner cannot list, enter or write (an older
// run put an archive's mode 000 or 0377 on it) is opened up to the owner
// before anything is written below it; folderModeOnDisk keeps it so. A
// failure here is left to the writes below it to report.
bool openUpToOwner(int folderFd, const std::string& leaf) {
  platform::EntryFacts facts;
  if (!platform::lookAt(folderFd, leaf, facts)) return false;
  if (facts.kind == platform::EntryKind::kFolder && (facts.permissions & 0700) != 0700)
    (void)platform::setPermissionsAt(folderFd, leaf, facts.permissions | 0700);
  return true;
}

}  // namespace

DiskWriter::DiskWriter(uint64_t archiveBytes) : budget_(archiveBytes) {}

DiskWriter::~DiskWriter() {
  abandonFile();
  if (rootFd_ >= 0) platform::closeDescriptor(rootFd_);
}

int DiskWriter::open(const std::string& destination) {
  rootFd_ = platform::openBeneathRoot(destination);
  return rootFd_ < 0 ? ARCHIVE_ERROR_WRITE : ARCHIVE_OK;
}

void DiskWriter::openUpNewFolders(const std::string& folder) {
  for (size_t end = folder.find('/');; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    if (knownFolders_.count(prefix) == 0) {
      std::string leaf;
      FolderFd parent(platform::openParentBeneath(rootFd_, prefix, leaf));
      // What is missing is made by mkdirsBeneath, deeper folders with it.
      if (parent.get() < 0 || !openUpToOwner(parent.get(), leaf)) return;
    }
    if (end == std::string::npos) return;
  }
}

int DiskWriter::openParent(const std::string& path, std::string& leaf) {
  const std::string folder = parentOf(path);
  if (!folder.empty() && knownFolders_.count(folder) == 0) {
    openUpNewFolders(folder);
    if (!platform::mkdirsBeneath(rootFd_, folder, 0755)) return -1;
    for (std::string known = folder; !known.empty(); known = parentOf(known)) {
      if (!knownFolders_.insert(known).second) break;
    }
  }
  // The cache only saves the mkdirs: this open still refuses a folder that
  // a later entry has replaced by a link.
  return platform::openParentBeneath(rootFd_, path, leaf);
}

template <typename Create>
int DiskWriter::makeTemporary(int folderFd, std::string& name, Create create) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    name =
        ".qvpart-" + std::to_string(platform::currentProcessId()) + "-" + std::to_string(++temporaryCounter);
    error = create(folderFd, name);
  }
  return error;
}

int DiskWriter::replaceWith(int folderFd, const std::string& temporary, const std::string& leaf) {
  if (platform::renameAt(folderFd, temporary, leaf)) return ARCHIVE_OK;
  // An empty folder where the entry goes gives way to it, as a file does.
  if ((errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
      platform::removeAt(folderFd, leaf, true) && platform::renameAt(folderFd, temporary, leaf)) {
    return ARCHIVE_OK;
  }
  return codeFor(errno);
}

int DiskWriter::makeFolder(const std::string& path, unsigned mode, const EntryTimes& times) {
  if (!budget_.charge(kEntryCharge)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  std::string leaf;
  FolderFd folder(openParent(path, leaf));
  if (folder.get() < 0) return codeFor(errno);
  if (!platform::makeFolderAt(folder.get(), leaf)) {
    if (errno != EEXIST) return codeFor(errno);
    platform::EntryFacts facts;
    if (!platform::lookAt(folder.get(), leaf, facts)) return codeFor(errno);
    const bool isFolder = facts.kind == platform::EntryKind::kFolder;
    if (!isFolder &&
        (!platform::removeAt(folder.get(), leaf, false) || !platform::makeFolderAt(folder.get(), leaf))) {
      return codeFor(errno);
    }
    if (isFolder) openUpToOwner(folder.get(), leaf);
  }
  knownFolders_.insert(path);
  fixups_.push_back({path, mode, times});
  return ARCHIVE_OK;
}

int DiskWriter::makeSymlink(const std::string& path, const std::string& target, const EntryTimes& times) {
  if (!budget_.charge(kEntryCharge)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  std::string leaf;
  FolderFd folder(openParent(path, leaf));
  if (folder.get() < 0) return codeFor(errno);
  std::string temporary;
  const int error = makeTemporary(folder.get(), temporary, [&target](int folderFd, const std::string& name) {
    return platform::makeSymlinkAt(folderFd, name, target) ? 0 : errno;
  });
  if (error != 0) return codeFor(error);
  // A link's own times are only shown, never used: one the file system
  // refuses to set is left as made.
  (void)platform::setLinkTimesAt(folder.get(), temporary, times);
  const int code = replaceWith(folder.get(), temporary, leaf);
  if (code != ARCHIVE_OK) platform::removeAt(folder.get(), temporary, false);
  return code;
}

int DiskWriter::makeHardlink(const std::string& path, const std::string& target) {
  if (!budget_.charge(kEntryCharge)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  std::string targetLeaf;
  FolderFd targetFolder(platform::openParentBeneath(rootFd_, target, targetLeaf));
  if (targetFolder.get() < 0) return codeFor(errno);
  platform::EntryFacts facts;
  if (!platform::lookAt(targetFolder.get(), targetLeaf, facts)) return ARCHIVE_ERROR_WRITE;
  // A second name for a symbolic link would resolve its target from
  // another folder, one the link was never judged in.
  if (facts.kind != platform::EntryKind::kFile) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  std::string leaf;
  FolderFd folder(openParent(path, leaf));
  if (folder.get() < 0) return codeFor(errno);
  std::string temporary;
  const int error = makeTemporary(folder.get(), temporary, [&](int folderFd, const std::string& name) {
    return platform::makeHardlinkAt(targetFolder.get(), targetLeaf, folderFd, name) ? 0 : errno;
  });
  if (error != 0) return codeFor(error);
  const int code = replaceWith(folder.get(), temporary, leaf);
  // Renaming a name over another name of the same file changes nothing and
  // leaves both: the temporary one goes here (and is already gone after a
  // real rename).
  platform::removeAt(folder.get(), temporary, false);
  return code;
}

int DiskWriter::beginFile(const std::string& path) {
  if (!budget_.charge(kEntryCharge)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  std::string leaf;
  const int folder = openParent(path, leaf);
  if (folder < 0) return codeFor(errno);
  std::string temporary;
  int fd = -1;
  const int error = makeTemporary(folder, temporary, [&fd](int folderFd, const std::string& name) {
    fd = platform::createFileAt(folderFd, name, 0600);
    return fd >= 0 ? 0 : errno;
  });
  if (error != 0) {
    platform::closeDescriptor(folder);
    return codeFor(error);
  }
  fileFd_ = fd;
  fileFolderFd_ = folder;
  fileLeaf_ = leaf;
  fileTemporary_ = temporary;
  written_ = 0;
  return ARCHIVE_OK;
}

int DiskWriter::beginInPlace(const std::string& path) {
  std::string leaf;
  const int folder = openParent(path, leaf);
  if (folder < 0) return codeFor(errno);
  platform::RegularFile file = platform::openRegularFileBeneath(
      folder, leaf, {.access = platform::FileOpenMode::Access::kWrite, .truncate = true});
  if (!file) {
    // Anything but a file at a hard link's name is the archive's doing:
    // its own entries put it there.
    const int code = file.notRegular() ? ARCHIVE_ERROR_UNSAFE_ENTRY : codeFor(file.systemError());
    platform::closeDescriptor(folder);
    return code;
  }
  fileFd_ = file.release();
  fileFolderFd_ = folder;
  fileLeaf_ = leaf;
  fileTemporary_.clear();
  written_ = 0;
  return ARCHIVE_OK;
}

int DiskWriter::writeBlock(const void* data, size_t size, int64_t offset) {
  if (offset < 0 || static_cast<uint64_t>(offset) < written_) return ARCHIVE_ERROR_CORRUPT;
  const uint64_t gap = static_cast<uint64_t>(offset) - written_;
  if (!budget_.charge(gap)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  static const char kZeros[64 * 1024] = {};
  for (uint64_t left = gap; left > 0;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, sizeof kZeros));
    if (!platform::writeAll(fileFd_, kZeros, chunk)) return ARCHIVE_ERROR_WRITE;
    left -= chunk;
  }
  written_ += gap;
  if (!budget_.charge(size)) return ARCHIVE_ERROR_UNSAFE_ENTRY;
  if (!platform::writeAll(fileFd_, data, size)) return ARCHIVE_ERROR_WRITE;
  written_ += size;
  return ARCHIVE_OK;
}

int DiskWriter::finishFile(unsigned mode, const EntryTimes& times, bool durable) {
  // A failed close can be the first report of a write the disk had no room
  // for, so it fails the entry like any write.
  const int fd = fileFd_;
  fileFd_ = -1;
  const bool complete = platform::setPermissions(fd, fileModeOnDisk(mode)) && platform::setTimes(fd, times) &&
                        (!durable || platform::syncData(fd));
  if (!platform::closeDescriptor(fd) || !complete) {
    abandonFile();
    return ARCHIVE_ERROR_WRITE;
  }
  int code = ARCHIVE_OK;
  if (!fileTemporary_.empty()) {
    code = replaceWith(fileFolderFd_, fileTemporary_, fileLeaf_);
    if (code != ARCHIVE_OK) platform::removeAt(fileFolderFd_, fileTemporary_, false);
    // As with platform::durableReplace, a failed flush of the folder is not
    // reported: the new file is in place by then.
    if (code == ARCHIVE_OK && durable) platform::syncFolder(fileFolderFd_);
  }
  platform::closeDescriptor(fileFolderFd_);
  fileFolderFd_ = -1;
  return code;
}

platform::RegularFile DiskWriter::openForReading(const std::string& path) const {
  return platform::openRegularFileBeneath(rootFd_, path);
}

void DiskWriter::abandonFile() {
  if (fileFd_ >= 0) platform::closeDescriptor(fileFd_);
  fileFd_ = -1;
  if (fileFolderFd_ >= 0) {
    // In place, the name this entry added goes; the file's other names
    // keep what was written.
    const std::string& name = fileTemporary_.empty() ? fileLeaf_ : fileTemporary_;
    platform::removeAt(fileFolderFd_, name, false);
    platform::closeDescriptor(fileFolderFd_);
  }
  fileFolderFd_ = -1;
}

int DiskWriter::finish() {
  // Deepest first, so applying a folder's time is not undone by a change
  // inside it; among entries for one folder the last one wins.
  std::stable_sort(fixups_.begin(), fixups_.end(),
                   [](const FolderFixup& a, const FolderFixup& b) { return a.path > b.path; });
  int code = ARCHIVE_OK;
  for (const FolderFixup& fixup : fixups_) {
    // A folder a later entry replaced has nothing left to apply to.
    const int fd = platform::openFolderForMetadata(rootFd_, fixup.path);
    if (fd < 0) continue;
    if (!platform::setPermissions(fd, folderModeOnDisk(fixup.mode)) || !platform::setTimes(fd, fixup.times))
      code = ARCHIVE_ERROR_WRITE;
    platform::closeDescriptor(fd);
  }
  fixups_.clear();
  return code;
}

}  // namespace archive_module

// Opening a file of the installation, or of its work folders, that must be
// a regular file. Anyone who can write there (a patch archive, another
// program, the player) can leave a FIFO, a device or a socket where a file
// is expected; a plain open of a FIFO waits for the other end for ever,
// and a device's reads may never end. So every open here:
//   - does not wait: the open itself cannot block on a FIFO or a device
//     (a FIFO opened for writing with no reader fails at once);
//   - looks at what was opened before a byte is read or written, and
//     refuses anything but a regular file, with the kind it found as the
//     cause ("not a regular file (a FIFO)");
//   - then reads and writes as usual: the descriptor handed out blocks for
//     ordinary disk reads again, and is closed on exec.
// A refused file is closed at once and never read from or written to; a
// file opened with truncate is cut only once it is known to be regular.
//
// Callers: every open of a file in the installation by the engine, the
// options, the archive module and the shell (docs/security.md lists them);
// readFileBytes and the bounded XML reader are built on it. Stateless and
// allocation-free until cause() is asked for; any thread, and the crash
// handler's signal context.
#ifndef LAUNCHER_PLATFORM_REGULAR_FILE_H
#define LAUNCHER_PLATFORM_REGULAR_FILE_H

#include <cstdint>
#include <string>

namespace platform {

// What an open asks for.
struct FileOpenMode {
  enum class Access { kRead, kWrite, kReadWrite };
  enum class Existing {
    kMustExist,     // a missing file fails
    kOpenOrCreate,  // a missing file is made
    kCreateNew,     // an existing name fails (nothing can be waiting there)
  };
  Access access = Access::kRead;
  Existing existing = Existing::kMustExist;
  bool truncate = false;  // a regular file found there is emptied
  bool append = false;    // every write goes to the end
  // A symbolic link as the last component fails instead of being followed.
  bool refuseLink = false;
  // For a file made here, before the process's mask.
  unsigned permissions = 0644;
};

inline constexpr FileOpenMode kReadExisting{};
// A file written from its start, made when missing.
inline constexpr FileOpenMode kWriteReplacing{.access = FileOpenMode::Access::kWrite,
                                              .existing = FileOpenMode::Existing::kOpenOrCreate,
                                              .truncate = true};

// What stands at a path that is not a regular file (kNone: a regular file,
// or nothing at all).
enum class FoundKind { kNone, kFolder, kFifo, kDevice, kSocket, kLink, kOther };

// An open file, or why there is none. Closes what it holds; move-only.
class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool isOpen() const { return descriptor_ >= 0; }
  explicit operator bool() const { return isOpen(); }
  // The C library's descriptor for the file (read, write, mmap, fstat; a
  // C run-time descriptor on systems whose own handles are not numbers),
  // -1 when not open. Stays owned by this object.
  int descriptor() const { return descriptor_; }
  // Hands the descriptor over: the caller closes it. -1 when not open.
  int release();
  void close();
  // The file's size when it was opened (after any truncation).
  uint64_t sizeAtOpen() const { return size_; }

  // Why the open failed. notRegular(): something else was there, and
  // foundKind() says what ("a folder", "a FIFO", "a device", "a socket");
  // otherwise systemError() holds the system's error number (errno), or 0
  // for a file that is open.
  bool notRegular() const { return found_ != FoundKind::kNone; }
  FoundKind found() const { return found_; }
  const char* foundKind() const;
  int systemError() const { return error_; }
  // The failure for a log line: the system's message, or "not a regular
  // file (a FIFO)". Empty for a file that is open.
  std::string cause() const;

 private:
  friend RegularFile openRegularFile(const char*, const FileOpenMode&);
  friend RegularFile openRegularFileBeneath(int, const std::string&, const FileOpenMode&);
  RegularFile(int descriptor, uint64_t size, int error, FoundKind found)
      : descriptor_(descriptor), size_(size), error_(error), found_(found) {}

  int descriptor_ = -1;
  uint64_t size_ = 0;
  int error_ = 0;
  FoundKind found_ = FoundKind::kNone;
};

// Opens path (links followed unless mode.refuseLink) as described above.
RegularFile openRegularFile(const std::string& path, const FileOpenMode& mode = kReadExisting);
// The same, async-signal-safe (for the crash handler): nothing is
// allocated, only open, fstat, fcntl, ftruncate and close are called.
RegularFile openRegularFile(const char* path, const FileOpenMode& mode);

// The same below rootFolder, a folder descriptor as platform/beneath.h
// takes it, with that header's rules: relative stays below the root and
// passes no symbolic link (EXDEV or ELOOP in systemError()).
RegularFile openRegularFileBeneath(int rootFolder, const std::string& relative,
                                   const FileOpenMode& mode = kReadExisting);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_REGULAR_FILE_H

// Writing through a descriptor held open, for the writers that put files
// into the installation (the archive module first): whole writes, flushes
// to the disk, the permission bits and the times of the open file, and the
// close. Descriptors are those of platform/beneath.h and
// platform/regular_file.h: the C library's here, the C run time's on
// Windows, each owning the system's handle there.
//
// Permissions on Windows: a file has only the read-only attribute, which
// stands for the owner's write bit (0200): setPermissions sets it when that
// bit is clear and clears it when it is set; every other bit, and every bit
// of a folder, has no meaning there and is ignored.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_DESCRIPTOR_IO_H
#define LAUNCHER_PLATFORM_DESCRIPTOR_IO_H

#include <cstddef>
#include <cstdint>

namespace platform {

// One time of a file: seconds since 1970 (UTC) and nanoseconds, or not
// set (the file system's time stays as it is).
struct FileTime {
  bool set = false;
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

struct FileTimes {
  FileTime access;
  FileTime modification;
};

// Writing every byte through a descriptor: platform/file_io.h's writeAll.

// The data and size of the open file on the disk (fsync, FlushFileBuffers).
bool syncData(int fd);

// Closes fd; false with errno when the close reports a failure (it can be
// the first report of a write that found no room). errno is left as it was
// on success.
bool closeDescriptor(int fd);

// The permission bits (0777 and the rest as chmod takes them) of the open
// file or folder; on Windows as described above.
bool setPermissions(int fd, unsigned permissions);

// The access and modification times of the open file or folder; an unset
// time is left alone. A folder's descriptor must come from
// openFolderForMetadata (folder_entries.h).
bool setTimes(int fd, const FileTimes& times);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_DESCRIPTOR_IO_H

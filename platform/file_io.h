// Reading, writing, positioning and sizing an open file by its descriptor
// (the C library's number, as platform/regular_file.h hands it out), and
// the size of a file named by its path. Each call is one system call or a
// loop of them, so the hot reads of the checksums cost what read(2) costs.
//
// Errors are errno values on every system: on Windows the system's error
// is translated (platform/windows_errors.h), so callers keep telling ENOSPC
// from ENOENT the same way. On Windows reads and writes go to the system
// handle behind the descriptor (no text-mode translation of the C run
// time), at the handle's position; a descriptor the run time opened for
// appending is not written at its end by writeAll there.
//
// Callers: the engine (checksums, downloads, the records it writes), and
// any layer above platform/ that reads or writes a descriptor. Stateless;
// any thread, each descriptor used by one thread at a time.
#ifndef LAUNCHER_PLATFORM_FILE_IO_H
#define LAUNCHER_PLATFORM_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

// Up to count bytes from the file's position: the number read (fewer than
// asked only at the end, or from a pipe), 0 at the end of the file, -1 with
// errno. A read interrupted by a signal is made again.
int64_t readSome(int fd, void* buffer, size_t count);

// Up to count bytes from offset, as readSome counts them; the descriptor's
// position is the same afterwards (on Windows it is put back after the
// read, so the position must not be used by another thread meanwhile).
int64_t readAt(int fd, void* buffer, size_t count, uint64_t offset);

// All count bytes at the file's position. False with errno (ENOSPC on a
// full disk) after writing what could be written.
bool writeAll(int fd, const void* bytes, size_t count);

// Moves the position to offset from the start. False with errno.
bool seekTo(int fd, uint64_t offset);

// The file's size now (it may have grown or shrunk since it was opened).
// nullopt with errno.
std::optional<uint64_t> currentFileSize(int fd);

// Cuts or extends the open file to size bytes (extended with zeros); the
// position is not moved. False with errno.
bool resizeFile(int fd, uint64_t size);
// The same for the file at path, which is not created. False with errno
// (ENOENT when it is missing).
bool resizeFile(const std::string& path, uint64_t size);

// Tells the system the file is read from start to end once, so it reads
// further ahead. Only a hint: where refused or unknown (Windows: the
// read-ahead is the system's own), the same bytes are read.
void adviseSequential(int fd);

// Closes the descriptor. False with errno when the close reports an error
// (data written may then be lost); the descriptor is gone either way.
bool closeFile(int fd);

// A stdio stream over the descriptor, in mode ("rb", "wb"), owning it from
// then on (fclose closes both); nullptr with errno, the descriptor then
// still the caller's. Always binary.
std::FILE* openStream(int fd, const char* mode);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_IO_H

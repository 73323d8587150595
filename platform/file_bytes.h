// Whole-file reads and writes for the small configuration files of an
// installation, the first bytes of a program file, and the byte-per-
// character widening the settings readers expect (each byte of an ASCII
// settings file becomes one wide character, whatever the locale).
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_FILE_BYTES_H
#define LAUNCHER_PLATFORM_FILE_BYTES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The largest settings file read: these files hold a few lines, and a
// patch archive can put any file into the installation.
inline constexpr size_t kMaxSettingsFileBytes = 1u << 20;

// Reads the whole file at path (narrow encoding), opened through
// platform/regular_file.h. False when it cannot be opened, is not a regular
// file (a folder, a FIFO, a device: refused before anything is read, so
// nothing blocks or reads forever), is longer than limit, or a read fails;
// contents is then empty, and cause, when given, says which.
bool readFileBytes(const std::string& path, std::string& contents, size_t limit = kMaxSettingsFileBytes,
                   std::string* cause = nullptr);

enum class FileRead {
  kRead,
  kUnreadable,  // cannot be opened, or a read failed
  kNotAFile,    // a folder, a FIFO, a device, a console...
  kTooLarge,    // longer than the limit, at the open or while it is read
};

// readFileBytes with the reason of a refusal.
FileRead readRegularFile(const std::string& path, std::string& contents,
                         size_t limit = kMaxSettingsFileBytes);

// The first `count` bytes of the regular file at path (a link is followed),
// opened so that nothing blocks (a FIFO in its place is refused). False
// when the file is not a regular file or holds fewer bytes.
bool readFileHead(const std::string& path, size_t count, std::string& head);

// Makes path a file holding exactly bytes: created, or emptied and
// rewritten. A symbolic link (on Windows any reparse point) at path is
// never written through: the write fails with ELOOP. 0 on success, else the
// errno of the failure. *opened (when given) says whether the file was
// opened: a failure after that leaves a file half written, the caller's to
// remove.
int writeFileBytes(const std::string& path, std::string_view bytes, bool* opened = nullptr);

// Appends bytes at the end of the file at path, created when missing, in
// one write, so that appenders in other processes do not interleave.
// 0 on success, else the errno of the failure.
int appendFileBytes(const std::string& path, std::string_view bytes);

// The whole of the standard input, read as bytes (no line-end
// translation), up to its end or a read error.
std::string readStandardInput();

// Removes the file at path (a link itself, never its target). 0 when it is
// gone, also when it was not there; else the errno of the failure.
int removeFile(const std::string& path);

// Each byte becomes the wide character of the same value (0 to 255).
std::wstring bytesToWide(std::string_view bytes);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_BYTES_H

// Whole-file reads for the small configuration files of an installation,
// and the byte-per-character widening their readers expect (each byte of an
// ASCII settings file becomes one wide character, whatever the locale).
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

// Each byte becomes the wide character of the same value (0 to 255).
std::wstring bytesToWide(std::string_view bytes);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_BYTES_H

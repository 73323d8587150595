// Whole-file reads for the small configuration files of an installation,
// and the byte-per-character widening their readers expect (each byte of an
// ASCII settings file becomes one wide character, whatever the locale).
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_FILE_BYTES_H
#define LAUNCHER_PLATFORM_FILE_BYTES_H

#include <string>
#include <string_view>

namespace platform {

// Reads the whole file at path (narrow encoding). False when it cannot be
// opened or a read fails (a folder, for example, opens but cannot be read);
// contents is then empty.
bool readFileBytes(const std::string& path, std::string& contents);

// Each byte becomes the wide character of the same value (0 to 255).
std::wstring bytesToWide(std::string_view bytes);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_BYTES_H

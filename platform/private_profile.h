// Reading one value from a private-profile INI file, with the rules of the
// platform reader the patch cycle was designed against: section and key
// names match without regard to case, the first matching key wins, values
// are trimmed of surrounding blanks, a line beginning with ";" is a comment,
// and the caller's buffer capacity (terminating zero included) caps the
// answer at capacity - 1 characters. A missing file, section or key answers
// defaultValue (capped the same way). The file is decoded with the
// launcher's narrow encoding.
//
// Used for every setting of data/internal.txt (engine/download_paths.h).
// Stateless; any thread; reads the file anew at every call.
#ifndef LAUNCHER_PLATFORM_PRIVATE_PROFILE_H
#define LAUNCHER_PLATFORM_PRIVATE_PROFILE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The capacity the launcher passes: room for 254 characters and the zero.
inline constexpr size_t kPrivateProfileCapacity = 255;

std::wstring privateProfileString(std::wstring_view section, std::wstring_view key,
                                  std::wstring_view defaultValue, size_t capacity, const std::wstring& path);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_PRIVATE_PROFILE_H

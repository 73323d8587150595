// File-name masks of extraction requests: '*' matches any run of
// characters, '?' exactly one, ASCII letters match either case, and a mask
// ending in ".*" also matches a name without an extension, so "*.*" matches
// every name, as the masks patch archives are written for expect.
//
// Pure functions; any thread.
#ifndef LAUNCHER_MODULES_ARCHIVE_NAME_MASK_H
#define LAUNCHER_MODULES_ARCHIVE_NAME_MASK_H

#include <string_view>

namespace archive_module {

// True when the file name (one path component, no separators) matches.
bool nameMatchesMask(std::string_view name, std::string_view mask);

// The last component of an entry path ("a/b/" -> "b"), which the mask is
// applied to.
std::string_view lastComponent(std::string_view path);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_NAME_MASK_H

// How a file name read as UTF-8 (from an archive, a manifest) is spelled
// for this system's file calls, and when two names are one file there.
//
// Here file names are bytes, and the UTF-8 bytes are the name. On Windows
// names are UTF-16 and the narrow calls of platform/ take the ANSI code
// page: a name becomes the narrow text that widens back to exactly its
// characters, and a name the code page cannot hold has no narrow form
// (never a '?' or a look-alike in its place). The file system there does
// not tell letter case apart: two names are one file when their case keys
// are equal.
//
// Stateless; any thread once the launcher's narrow encoding is set
// (text_encoding.h).
#ifndef LAUNCHER_PLATFORM_FILE_NAMES_H
#define LAUNCHER_PLATFORM_FILE_NAMES_H

#include <string>
#include <string_view>

namespace platform {

// The narrow form of a UTF-8 name for platform/'s file calls. False when
// the name has none (Windows: a character outside the ANSI code page);
// out is then empty.
bool nameForFileCalls(std::string_view utf8, std::string& out);

// The name with every letter in one case (upper, as the Windows file
// system's own table compares), for telling names that differ only in
// case apart on every system. Bytes that are not UTF-8 are kept as they
// are.
std::string caseKey(std::string_view utf8);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_NAMES_H

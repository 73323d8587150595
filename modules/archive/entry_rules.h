// The rules that keep every extracted entry inside the destination folder:
// which entry paths, link targets, file types and modes are refused. The
// extractor applies them to each entry before the disk writer sees it; the
// writer then opens every path below the destination without following a
// symbolic link (platform/beneath.h), which refuses paths through links
// already on disk or planted by an earlier entry.
//
// Pure functions on the entry's names and mode; any thread.
#ifndef LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H
#define LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace archive_module {

// The entry path as a path below the destination: empty and "." components
// dropped, the rest joined by single slashes ("./a/./b.txt" -> "a/b.txt",
// "./" -> "", which names the destination itself). False for an empty or
// absolute path or one with a ".." component.
bool normalizeEntryPath(std::string_view path, std::string& normalized);

// A symbolic link target that stays in the link's own folder: not empty,
// not absolute, no ".." component. Such a link resolves below its folder
// wherever it is, and so does any chain of such links, whatever else the
// archive or the disk holds: each link only ever leads further down.
bool symlinkStaysInItsFolder(std::string_view target);

// Regular files, folders and symbolic links (and entries of no stated
// type, which are written as regular files) are accepted; device nodes,
// FIFOs and sockets are refused.
bool isAcceptedFileType(mode_t fileType);

// Set-user-id or set-group-id bits in the mode.
bool hasSetIdBits(mode_t mode);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H

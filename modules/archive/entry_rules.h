// The rules that keep every extracted entry inside the destination folder:
// which entry paths, link targets, file types and modes are refused. The
// extractor applies them to each entry before libarchive's disk writer sees
// it; the writer's own secure flags then refuse paths through symbolic
// links that already exist on disk.
//
// Pure functions on the entry's names and mode; any thread.
#ifndef LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H
#define LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H

#include <sys/types.h>

#include <string_view>

namespace archive_module {

// A path inside the archive that names something below the destination:
// not empty, not absolute, no ".." component.
bool isContainedPath(std::string_view path);

// A symbolic link at linkPath (a contained path) whose target, read
// relative to the link's folder, never climbs above the destination.
// Absolute and empty targets are refused.
bool symlinkStaysInside(std::string_view linkPath, std::string_view target);

// Regular files, folders and symbolic links (and entries of no stated
// type, which the writer makes regular files) are accepted; device nodes,
// FIFOs and sockets are refused.
bool isAcceptedFileType(mode_t fileType);

// Set-user-id or set-group-id bits in the mode.
bool hasSetIdBits(mode_t mode);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H

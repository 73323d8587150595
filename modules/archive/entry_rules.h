// The rules that keep every extracted entry inside the destination folder:
// which entry paths, link targets, file types and modes are refused, and
// the permission bits an accepted folder or file gets on disk. The
// extractor applies the refusals to each entry before the disk writer sees
// it; the writer then opens every path below the destination without
// following a symbolic link (platform/beneath.h), which refuses paths
// through links already on disk or planted by an earlier entry, and gives
// every folder and file the mode these rules make of the entry's.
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

// The permission bits put on disk for an entry's mode: the entry's own,
// with the owner's access added (a folder read, write and search, a file
// read and write) and the set-id and sticky bits taken off. The launcher
// that runs as the installation's owner reads, repairs and patches below
// every folder later: a folder its owner cannot list or enter (mode 000,
// or 0377) would make those fail for good, and a file it cannot read or
// replace would fail every file check. A patch has no use for set-id or
// sticky bits (set-id entries are refused before this, by hasSetIdBits).
mode_t folderModeOnDisk(mode_t entryMode);
mode_t fileModeOnDisk(mode_t entryMode);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H

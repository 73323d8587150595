// The rules that keep every extracted entry inside the destination folder:
// which entry paths, link targets, file types and modes are refused, and
// the permission bits an accepted folder or file gets on disk. The
// extractor applies the refusals to each entry before the disk writer sees
// it; the writer then opens every path below the destination without
// following a symbolic link (platform/beneath.h), which refuses paths
// through links already on disk or planted by an earlier entry, and gives
// every folder and file the mode these rules make of the entry's.
//
// The same names are refused on every system (isPortablePath), so an
// archive that unpacks on one unpacks on the other and lands as the same
// files: what Windows would read as a device, a stream, another name or a
// path is refused here too. Modes are chmod's bits; file types are
// libarchive's (AE_IFREG...), which hold the same values everywhere.
//
// Pure functions on the entry's names and mode; any thread.
#ifndef LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H
#define LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace archive_module {

// The longest entry path written, in bytes (PATH_MAX of Linux): a longer
// one is refused as unsafe on every system.
inline constexpr size_t kMaxEntryPathBytes = 4096;
// The longest component, in bytes: the limit of the common file systems
// (255 UTF-16 units on Windows, which no UTF-8 name of 255 bytes exceeds).
inline constexpr size_t kMaxNameBytes = 255;

// The entry path as a path below the destination: empty and "." components
// dropped, the rest joined by single slashes ("./a/./b.txt" -> "a/b.txt",
// "./" -> "", which names the destination itself). False for an empty or
// absolute path or one with a ".." component.
bool normalizeEntryPath(std::string_view path, std::string& normalized);

// A normalised path (UTF-8, or bytes) whose every component is a plain
// file name on every system: no backslash (a separator on Windows), no
// colon (a drive, "C:x", or an alternate data stream, "name:stream"), none
// of < > " | ? * or a control character, no trailing dot or blank (which
// Windows strips, so "a." would be "a"), not a device name (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9, also with the superscript digits ¹ ² ³, and
// CONIN$, CONOUT$, in any case, with or without an extension and with
// blanks before it: "nul.txt", "Com1 .log"), at most kMaxNameBytes, and the
// whole at most kMaxEntryPathBytes.
bool isPortablePath(std::string_view normalized);

// A symbolic link target that stays in the link's own folder: not empty,
// not absolute, no ".." component. Such a link resolves below its folder
// wherever it is, and so does any chain of such links, whatever else the
// archive or the disk holds: each link only ever leads further down.
bool symlinkStaysInItsFolder(std::string_view target);

// Regular files, folders and symbolic links (and entries of no stated
// type, which are written as regular files) are accepted; device nodes,
// FIFOs and sockets are refused, and so are symbolic links where the
// system makes none (platform/folder_entries.h: Windows).
bool isAcceptedFileType(unsigned fileType);

// Set-user-id or set-group-id bits in the mode.
bool hasSetIdBits(unsigned mode);

// The permission bits put on disk for an entry's mode: the entry's own,
// with the owner's access added (a folder read, write and search, a file
// read and write) and the set-id and sticky bits taken off. The launcher
// that runs as the installation's owner reads, repairs and patches below
// every folder later: a folder its owner cannot list or enter (mode 000,
// or 0377) would make those fail for good, and a file it cannot read or
// replace would fail every file check. A patch has no use for set-id or
// sticky bits (set-id entries are refused before this, by hasSetIdBits).
// On Windows only the owner's write bit reaches the disk, as the read-only
// attribute (platform/descriptor_io.h), and these rules always set it:
// no file unpacked there is read-only.
unsigned folderModeOnDisk(unsigned entryMode);
unsigned fileModeOnDisk(unsigned entryMode);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_ENTRY_RULES_H

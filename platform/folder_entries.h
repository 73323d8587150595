// One named entry of a folder held open: looking at it, making, renaming
// and removing it, without following a symbolic link (or, on Windows, any
// reparse point) in that name. The folder descriptor comes from
// platform/beneath.h (openParentBeneath gives it with the entry's name), so
// together they are the *at calls of the other systems for writers that
// must stay below a root: every name here is a single component, never a
// path, and an entry is judged, renamed or removed itself, never what a
// link in its place points at.
//
// On Windows the calls are the system's own relative to the folder's
// handle (NtCreateFile with the folder as root, FILE_OPEN_REPARSE_POINT;
// NtSetInformationFile to rename, link and delete); a reparse point, and a
// name that resolves elsewhere (under Wine, a link of the host), is a
// kLink. Symbolic links are not made there (kSymbolicLinksSupported):
// making one needs a privilege a player may not have, and every write of
// the launcher below the installation refuses to pass one.
//
// Callers: the archive module's disk writer and delta lists. Stateless;
// any thread. Errors as errno values on every system.
#ifndef LAUNCHER_PLATFORM_FOLDER_ENTRIES_H
#define LAUNCHER_PLATFORM_FOLDER_ENTRIES_H

#include <string>

#include "platform/descriptor_io.h"

namespace platform {

#if defined(_WIN32)
inline constexpr bool kSymbolicLinksSupported = false;
#else
inline constexpr bool kSymbolicLinksSupported = true;
#endif

enum class EntryKind { kFile, kFolder, kLink, kOther };

struct EntryFacts {
  EntryKind kind = EntryKind::kOther;
  // chmod's bits; on Windows 0666 or, read-only, 0444 for a file, 0777 for
  // a folder.
  unsigned permissions = 0;
};

// What stands at name in the folder, not followed. False with errno
// (ENOENT: nothing).
bool lookAt(int folderFd, const std::string& name, EntryFacts& facts);

// chmod of name without following a link (nothing is done to a link). On
// Windows only a file's read-only attribute changes (descriptor_io.h).
bool setPermissionsAt(int folderFd, const std::string& name, unsigned permissions);

// A new folder (mode 0755 less the process mask). EEXIST when anything,
// a link included, has the name.
bool makeFolderAt(int folderFd, const std::string& name);

// A new regular file opened for writing (permissions less the mask, for
// the file system to apply), the caller's descriptor to close. -1 with
// errno; EEXIST when anything, a link included, has the name.
int createFileAt(int folderFd, const std::string& name, unsigned permissions);

// Removes name itself: an empty folder when folder is true, otherwise
// anything but a folder (a link is removed, never followed).
bool removeAt(int folderFd, const std::string& name, bool folder);

// Renames from over to in the same folder, replacing a file or link at to
// (a folder there fails: EISDIR, ENOTEMPTY or EEXIST). On Windows a
// read-only file at to is replaced too, as it is elsewhere.
bool renameAt(int folderFd, const std::string& from, const std::string& to);

// A symbolic link name -> target. ENOSYS where !kSymbolicLinksSupported.
bool makeSymlinkAt(int folderFd, const std::string& name, const std::string& target);
// The link's own times. ENOSYS where !kSymbolicLinksSupported.
bool setLinkTimesAt(int folderFd, const std::string& name, const FileTimes& times);

// A second name toName in toFolder for the file fromName in fromFolder;
// a link at fromName is linked itself, never followed. EEXIST when toName
// is taken.
bool makeHardlinkAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName);

// Flushes the folder's entries to the disk, so a rename in it survives a
// power loss. Best effort: a failure is not reported.
void syncFolder(int folderFd);

// The folder relative below rootFd (beneath.h's rules) opened so that
// setPermissions and setTimes apply to it. -1 with errno.
int openFolderForMetadata(int rootFd, const std::string& relative);

// Removing a file by its path: platform/file_bytes.h's removeFile.

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FOLDER_ENTRIES_H

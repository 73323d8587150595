// Removing a file by its path: unlink(2) on every system. A link as the
// last component is removed itself, never what it points at; a folder is
// not removed.
//
// On Windows a read-only file is removed too (its attribute cleared
// first), as a file in a writable folder is elsewhere; a file another
// program holds open without sharing deletion stays, with EACCES.
//
// Callers: the engine and torrent layers (temporary files, the resume
// data of a finished version). Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_FILE_REMOVAL_H
#define LAUNCHER_PLATFORM_FILE_REMOVAL_H

#include <string>

namespace platform {

// False with errno: ENOENT when nothing is there, EISDIR or EPERM for a
// folder, EACCES when the system refuses.
bool deleteFile(const std::string& path);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FILE_REMOVAL_H

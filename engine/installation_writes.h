// The launcher's own writes into its installation (downloads, the file
// list, repairs, the version record, the accepted serial, the self-update's
// move), made so that none follows a symbolic link: whatever an archive or
// anyone else left in the installation, a write meant for a path inside it
// lands there or fails (ELOOP/EXDEV), never outside. Built on
// platform/beneath.h, relative to the installation folder (the current
// directory). Files are opened through platform/regular_file.h: a FIFO,
// folder or device at the path is refused at once, never waited on.
//
// A path outside the installation (a caller's own temporary file) is opened
// as open(2) would; only paths below the installation folder are held to
// the rule. Stateless; any thread (the logic and file-check threads).
#ifndef LAUNCHER_ENGINE_INSTALLATION_WRITES_H
#define LAUNCHER_ENGINE_INSTALLATION_WRITES_H

#include <string>

#include "platform/regular_file.h"

// The regular file at path, opened as mode says; below the installation,
// through no symbolic link. On failure, not open, with its cause.
platform::RegularFile openInstallationFile(const std::string& path, const platform::FileOpenMode& mode);

// platform::durableReplace(from, to), after making sure that neither path
// passes a symbolic link below the installation (the rename itself never
// follows one in its last component). False with errno.
bool replaceInstallationFile(const std::string& from, const std::string& to);

// The folder path and every missing one above it, through no symbolic link
// below the installation. False with errno.
bool makeInstallationFolders(const std::string& path);

#endif  // LAUNCHER_ENGINE_INSTALLATION_WRITES_H

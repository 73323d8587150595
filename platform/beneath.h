// Opening, creating and renaming by a relative path below a root folder
// held open, so that nothing reached lies outside it. The rules, the same
// for every function here:
//   - the path is relative: an absolute path fails with EXDEV;
//   - no component is "..": such a path fails with EXDEV, even one that
//     would come back down ("a/../b"), so the two resolvers below agree;
//   - no symbolic link is followed, in any component, the last included:
//     a path through or to one fails with ELOOP, even when the link points
//     inside the root (a link planted by whoever else writes there would
//     otherwise decide where the write lands);
//   - empty and "." components are skipped; a path with nothing else names
//     the root itself.
// The kernel enforces these with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS) where it has that call;
// elsewhere each component is opened in turn with O_NOFOLLOW, which holds
// the same rules against a tree that changes during the walk.
//
// On Windows the same rules hold, with these in addition: "\" separates
// components as "/" does; a path beginning with a separator or a drive
// ("\\server\share", "\\?\C:\", "C:\x", "C:x") fails with EXDEV; a
// reparse point (junction, symbolic link, mount point) in any component
// fails with ELOOP; and a component the system's path rules would read as
// something else fails with EINVAL: an alternate data stream
// ("name:stream"), a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// CONIN$, CONOUT$, with or without an extension), a name ending in a dot
// or a blank, or a character no file name may hold (< > " | ? * and
// control characters). Descriptors there are the C run time's, each owning
// the system handle (_get_osfhandle); each component is opened relative to
// the handle of the folder above it, and the resolver argument has no
// effect. The mode is not used there (files get the folder's permissions),
// and the *at calls named below do not exist: a parent descriptor serves
// as the folder for the Windows calls relative to a handle.
//
// Callers: the archive module (every file it writes, folder it makes and
// name it renames). Meant for any write of the launcher into its
// installation. Stateless apart from remembering that the kernel lacks
// openat2; any thread. The root descriptor stays the caller's.
#ifndef LAUNCHER_PLATFORM_BENEATH_H
#define LAUNCHER_PLATFORM_BENEATH_H

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#if defined(_WIN32)
// The open flags of the other systems that the C run time of Windows lacks,
// with values of their own above its flags, so callers write the same
// calls on both. O_NOCTTY and O_NONBLOCK have no meaning below a folder
// there (no terminal or FIFO can be one of its files).
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x01000000
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x02000000
#endif
#ifndef O_PATH
#define O_PATH 0x04000000
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#endif

namespace platform {

enum class BeneathResolver {
  // openat2 where the kernel has it (it fails with ENOSYS elsewhere), else
  // Walk.
  Automatic,
  // One openat(O_NOFOLLOW) per component; what Automatic falls back to,
  // chosen directly by tests so both are exercised on one kernel.
  Walk,
};

// A descriptor of folder fit to be a rootFd below (open with O_PATH |
// O_DIRECTORY | O_CLOEXEC; on Windows a handle with backup semantics); a
// link to the folder itself is followed. -1 with errno (ENOTDIR when it is
// not a folder).
int openBeneathRoot(const std::string& folder);

// open(2) of relative below rootFd (a folder descriptor, O_PATH is
// enough), with flags and mode as for openat; O_NOFOLLOW and O_CLOEXEC are
// always added. Returns the new descriptor (the caller's to close), or -1
// with errno: EXDEV or ELOOP for a path that would leave the root or pass
// a symbolic link, else what open reports (ENOENT, ENOTDIR, EEXIST with
// O_EXCL...).
int openBeneath(int rootFd, const std::string& relative, int flags, mode_t mode = 0,
                BeneathResolver resolver = BeneathResolver::Automatic);

// Opens the folder holding the last component of relative (O_PATH, enough
// for the *at calls) and puts that component's name in leaf, so a caller
// can create, link, rename or remove the entry itself with mkdirat,
// symlinkat, linkat, renameat or unlinkat, none of which follow a link in
// the last component. Fails with EINVAL for a path that names the root.
int openParentBeneath(int rootFd, const std::string& relative, std::string& leaf,
                      BeneathResolver resolver = BeneathResolver::Automatic);

// Makes relative and every missing folder above it, each with mode (less
// the process umask, as mkdir). Existing folders are kept as they are.
// False with errno: EXDEV or ELOOP as above, ENOTDIR or EEXIST where a
// component exists and is not a folder.
bool mkdirsBeneath(int rootFd, const std::string& relative, mode_t mode,
                   BeneathResolver resolver = BeneathResolver::Automatic);

// rename(2) of from over to, both below rootFd; a symbolic link as the last
// component of either is renamed or replaced itself, never followed. False
// with errno.
bool renameBeneath(int rootFd, const std::string& from, const std::string& to,
                   BeneathResolver resolver = BeneathResolver::Automatic);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_BENEATH_H

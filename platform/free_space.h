// The room left on the file system that holds a path, and which errors
// mean that room ran out. The engine asks before a download and after a
// write that failed, to tell a full disk from other causes.
//
// Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_FREE_SPACE_H
#define LAUNCHER_PLATFORM_FREE_SPACE_H

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Bytes an unprivileged writer may still use on the file system of path,
// an existing file or folder (quotas counted where the system counts
// them); nullopt with errno when the system cannot tell.
std::optional<uint64_t> freeDiskBytes(const std::string& path);

// True for an errno that says a write failed for want of room: the disk
// is full, or the user's quota is used up (where the system has quotas).
bool isOutOfSpace(int error);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_FREE_SPACE_H

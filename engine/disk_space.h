// Free space on the file system that holds the installation, and the one
// way the engine says it is short of it: the log line
// "not enough disk space: N MB needed, M MB free" and the status
// "UPDATE_ERROR.code : 9". Used before a version is downloaded, and after a
// step that failed to write (a download, an extraction, the version record,
// a repair, the self-update) to tell a full disk from other causes.
//
// Stateless; any thread (the logic thread and the file-check thread).
#ifndef LAUNCHER_ENGINE_DISK_SPACE_H
#define LAUNCHER_ENGINE_DISK_SPACE_H

#include <cstdint>
#include <optional>
#include <string>

class EngineSink;

// Bytes an unprivileged writer may still use on the file system of path
// (which must exist); nullopt when the system cannot tell.
std::optional<uint64_t> freeBytes(const std::string& path);

// Below this much free space a write that failed is taken to have failed for
// want of space, whatever it was writing.
inline constexpr uint64_t kNearlyFullBytes = 1024 * 1024;

// True, after logging the line and sending the status, when the file system
// of path has less than `needed` bytes free. An unknown free space counts as
// enough: the step then fails, or not, on its own.
bool reportIfShortOfSpace(EngineSink& sink, const std::string& path, uint64_t needed);

// The log line, sizes in MB (10^6 bytes) rounded up for what is needed and
// down for what is free, so the line never says the two are equal when
// they are not.
std::string notEnoughSpaceLine(uint64_t needed, uint64_t available);

#endif  // LAUNCHER_ENGINE_DISK_SPACE_H

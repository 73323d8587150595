// Free space on the file system that holds the installation, whether it can
// be written at all, and the one way the engine says it is short of space: the log line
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
inline constexpr uint64_t kNearlyFullBytes = 1000 * 1000;

// The log line when the file system of path has less than `needed` bytes
// free; nullopt when it has enough or cannot tell.
std::optional<std::string> spaceShortage(const std::string& path, uint64_t needed);

// The failure code of a step that failed to write: kNotEnoughSpace, after
// logging the line, when the installation's file system has less than
// `needed` bytes free, else `code` unchanged.
int codeUnlessDiskFull(EngineSink& sink, int code, uint64_t needed);

// True, after logging the line and sending the status, when the file system
// of path has less than `needed` bytes free. An unknown free space counts as
// enough: the step then fails, or not, on its own.
bool reportIfShortOfSpace(EngineSink& sink, const std::string& path, uint64_t needed);

// Nothing can be installed into a folder that cannot be written: the log
// line "the installation folder cannot be written: <folder>: <reason>" when
// a probe file cannot be created in its launcher/ folder (made if missing),
// nullopt when it can, or when only room is lacking. The probe is removed
// again.
std::optional<std::string> installationNotWritable();
// "UPDATE_ERROR.code : 13".
std::wstring notWritableStatus();

// The log line, sizes in MB (10^6 bytes) rounded up for what is needed and
// down for what is free, so the line never says the two are equal when
// they are not.
std::string notEnoughSpaceLine(uint64_t needed, uint64_t available);

#endif  // LAUNCHER_ENGINE_DISK_SPACE_H

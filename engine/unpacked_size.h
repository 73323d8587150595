// What an archive unpacks to, where its listing tells that cheaply: a zip
// keeps every entry's size in its central directory, which libarchive's
// seekable zip reader reads without decompressing anything. Other formats
// (a compressed tar must be decompressed to be listed) give nullopt, and
// the caller estimates instead.
//
// Stateless; the logic thread (before an extraction, to see that it fits,
// and after one that could not write, to see whether the disk was the cause).
#ifndef LAUNCHER_ENGINE_UNPACKED_SIZE_H
#define LAUNCHER_ENGINE_UNPACKED_SIZE_H

#include <cstdint>
#include <optional>
#include <string>

// The sum of the sizes of the regular-file entries of the zip archive at
// path (narrow); nullopt when it is no zip, cannot be read, or its listing
// is damaged or larger than any game patch (more than a million entries).
std::optional<uint64_t> zipUnpackedSize(const std::string& path);

// The same for any format the archive module reads, by walking every
// header: a compressed tar is decompressed to its end, so this costs about
// an extraction's reading. For the moment after a failed extraction, when
// the exact size tells a full disk from another write failure. The walk
// stops once the sum passes enough (0: never), so a hostile archive that
// claims terabytes is not decompressed to its end.
std::optional<uint64_t> listedUnpackedSize(const std::string& path, uint64_t enough = 0);

#endif  // LAUNCHER_ENGINE_UNPACKED_SIZE_H

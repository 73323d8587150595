// The delta archive: the names and limits a patch archive uses to carry
// binary patches (zstd frames against a file's previous content) beside
// whole files. Written by patchpub's release --delta (tools/patchpub),
// read by the archive module (modules/archive); docs/delta-patches.md
// describes the format for anyone writing either side.
//
// A delta archive is an ordinary archive. Its first entry is the manifest,
// kDeltaManifestEntry, a text file:
//
//   qvdelta 1
//   patch <id> <base size> <base sha256> <result size> <result sha256> <window log> <target>
//
// one patch line per patched file, fields separated by one space, digests
// in lower-case hexadecimal, the target last (it may contain spaces; it is
// a normalised path below the installation with '/' separators). The data
// of patch <id> is the entry kDeltaFolder + "/" + <id>: one zstd frame
// whose decoder takes the base file's content as its prefix. Every other
// entry is a whole file, as in any patch archive.
//
// Constants only; any thread.
#ifndef LAUNCHER_DELTA_ARCHIVE_H
#define LAUNCHER_DELTA_ARCHIVE_H

#include <cstdint>

// The reserved top folder of a delta archive's entries. A module never
// writes an entry below it as a file; a module that does not know delta
// archives writes them as odd files in a folder of this name, leaving the
// patched targets as they were.
#define LAUNCHER_DELTA_FOLDER ".qvdelta"

inline constexpr const char* kDeltaFolder = LAUNCHER_DELTA_FOLDER;
inline constexpr const char* kDeltaManifestEntry = LAUNCHER_DELTA_FOLDER "/manifest";
inline constexpr const char* kDeltaMagicLine = "qvdelta 1";

// The largest window a patch may use, as a power of two: the decoder keeps
// at most this much of the result in memory, and a file whose base or
// result is larger goes into the archive whole. 2^28 is 256 MiB.
inline constexpr int kDeltaMaxWindowLog = 28;
// zstd's own lower bound on a window.
inline constexpr int kDeltaMinWindowLog = 10;

// The manifest is read into memory before any entry is written.
inline constexpr uint64_t kDeltaMaxManifestBytes = uint64_t{16} << 20;

// Appended to the archive's path for the list of targets whose base did
// not match (docs/archive-module.md).
inline constexpr const char* kUnpatchedSuffix = ".unpatched";

#endif  // LAUNCHER_DELTA_ARCHIVE_H

// Unpacking the file check's list: FileInfo.dat is a raw DEFLATE stream whose
// first four bytes are XOR-ed with the operator's mask (context.mask).
//
// Stateless; runs on the calling thread (the file-check thread).
#ifndef LAUNCHER_ENGINE_INFLATE_FILE_H
#define LAUNCHER_ENGINE_INFLATE_FILE_H

#include <cstdint>
#include <string>

#include "engine/http_fetch.h"

// The most inflateFile writes for a source of a given size: ratio times that
// size, but at least floor and at most ceiling. A file list of path names
// deflates 3 to 10 times; DEFLATE itself reaches about 1000 times, which is
// how a 1 MiB download becomes a 1 GiB file on the player's disk. The floor
// keeps a small list whose names repeat (and compress better than the ratio)
// readable, at no cost; the ceiling, 64 MiB, holds the records of about
// 800,000 files of 60-character names, dozens of times a large installation.
struct InflateLimits {
  uint64_t ratio = 64;
  uint64_t floor = uint64_t{1} << 20;
  uint64_t ceiling = uint64_t{64} << 20;

  uint64_t capFor(uint64_t sourceBytes) const;
};

// Why inflateFile returned false, for the caller's log line.
enum class InflateError {
  kNone,              // it returned true
  kSourceUnreadable,  // the source is missing, not a file, or cannot be read
  kCorrupt,           // the stream is not valid DEFLATE (a wrong mask reads as this too)
  kTruncated,         // the input ends before the stream's final block does (an empty source too)
  kNotWritten,        // the output could not be produced, written or moved over destination
  kTooLarge,          // the output would pass the cap of limits.capFor (the source's size)
};

// Unpacks a raw DEFLATE stream whose first four bytes are XOR-ed with
// context.mask into destination. True only when the whole stream decoded to
// its final block and the output replaced destination (a read-only
// destination is made writable first). Bytes after the final block are
// ignored.
//
// False when the source cannot be read, the stream is corrupt or cut short,
// its output would pass limits.capFor(the source's size) (decoding stops
// there: no more than the cap is ever written), or the output cannot be
// written; *error (when given) then says which. A
// false never leaves a partial result: the output goes to destination +
// ".temp", which is removed, and destination keeps its old content (or stays
// absent). Only a complete output replaces destination, by a durable move,
// so a caller never reads a list that was cut off at a decoding error.
bool inflateFile(const FetchContext& context, const std::wstring& source, const std::wstring& destination,
                 InflateError* error = nullptr, const InflateLimits& limits = {});

#endif  // LAUNCHER_ENGINE_INFLATE_FILE_H

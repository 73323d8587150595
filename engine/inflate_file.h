// Unpacking the file check's list: FileInfo.dat is a raw DEFLATE stream whose
// first four bytes are XOR-ed with the operator's mask (context.mask).
//
// Stateless; runs on the calling thread (the file-check thread).
#ifndef LAUNCHER_ENGINE_INFLATE_FILE_H
#define LAUNCHER_ENGINE_INFLATE_FILE_H

#include <string>

#include "engine/http_fetch.h"

// Why inflateFile returned false, for the caller's log line.
enum class InflateError {
  kNone,              // it returned true
  kSourceUnreadable,  // the source is missing, not a file, or cannot be read
  kCorrupt,           // the stream is not valid DEFLATE (a wrong mask reads as this too)
  kTruncated,         // the input ends before the stream's final block does (an empty source too)
  kNotWritten,        // the output could not be produced, written or moved over destination
};

// Unpacks a raw DEFLATE stream whose first four bytes are XOR-ed with
// context.mask into destination. True only when the whole stream decoded to
// its final block and the output replaced destination (a read-only
// destination is made writable first). Bytes after the final block are
// ignored.
//
// False when the source cannot be read, the stream is corrupt or cut short,
// or the output cannot be written; *error (when given) then says which. A
// false never leaves a partial result: the output goes to destination +
// ".temp", which is removed, and destination keeps its old content (or stays
// absent). Only a complete output replaces destination, by a durable move,
// so a caller never reads a list that was cut off at a decoding error.
bool inflateFile(const FetchContext& context, const std::wstring& source, const std::wstring& destination,
                 InflateError* error = nullptr);

#endif  // LAUNCHER_ENGINE_INFLATE_FILE_H

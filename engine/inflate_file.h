// Unpacking the file check's list: FileInfo.dat is a raw DEFLATE stream whose
// first four bytes are XOR-ed with the operator's mask (context.mask).
//
// Stateless; runs on the calling thread (the file-check thread).
#ifndef LAUNCHER_ENGINE_INFLATE_FILE_H
#define LAUNCHER_ENGINE_INFLATE_FILE_H

#include <string>

#include "engine/http_fetch.h"

// Unpacks a raw DEFLATE stream whose first four bytes are XOR-ed with
// context.mask into destination. False only when the source cannot be opened
// (destination untouched). Otherwise true, also for a corrupt or truncated
// stream: the output is written in 32 KiB windows, and a decoding error keeps
// the windows written so far. The output goes to destination + ".temp" and
// replaces destination only at the end.
bool inflateFile(const FetchContext& context, const std::wstring& source, const std::wstring& destination);

#endif  // LAUNCHER_ENGINE_INFLATE_FILE_H

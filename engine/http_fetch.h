// Fetching the operator's files over HTTP into local files, with the
// fall-back from the primary to the secondary server, verified replacement
// against a sealed digest (inflate_file.h unpacks the masked file list).
// Every operation returns true when done and throws nothing;
// callers report failures in their own words.
//
// The operations belong to the engine and run on the calling thread: the
// logic thread or the file-check thread, each with its own libcurl handle per
// download, so both may download at once. Two calls must not write the same
// target path at the same time. No state is kept between calls.
//
// Only http and https URLs are fetched, also after redirects; https checks
// the server's certificate. A transfer fails when the running flag clears
// (shutdown) or when the server sends nothing for stallSeconds.
#ifndef LAUNCHER_ENGINE_HTTP_FETCH_H
#define LAUNCHER_ENGINE_HTTP_FETCH_H

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/download_paths.h"
#include "options/operator_settings.h"

class EngineSink;

// What the operations need from the engine. The pointers are borrowed and
// must outlive every call made with the context.
struct FetchContext {
  EngineSink* handler = nullptr;              // receives the log lines; none when null
  const std::atomic<int>* running = nullptr;  // the engine's running flag; never stops when null
  int stallSeconds = 60;                      // values below 1 count as 1
  std::array<uint8_t, 4> mask = OperatorSettings::kDefaultFileListMask;
};

// The engine's context: its sink (may be null) and running flag, with the
// stall time and mask of OperatorSettings::instance().
FetchContext fetchContextFromSettings(EngineSink* sink, const std::atomic<int>& running);

// Fetches url into target (truncated first; a read-only target is made
// writable). Spaces in the URL are sent as "%20"; nothing else is escaped.
// Redirects are followed. True only when the transfer completed with status
// 200. Whatever body the server sent stays in target on failure. A completed
// transfer logs the request URL; a successful one then the final URL.
bool downloadFile(const FetchContext& context, const std::wstring& url, const std::wstring& target);

// primary, then secondary unless it is the same text.
bool downloadFromMirrors(const FetchContext& context, const UrlPair& urls, const std::wstring& target);

// True when the file exists and its SHA-1 equals the opened sealed digest,
// byte for byte.
bool checkSealedDigest(const std::wstring& path, const std::string& sealedDigest);

// True when target verifies, either already (nothing is fetched) or after a
// download to target + ".temp" that verifies and then replaces target
// durably. A download that does not verify is deleted; a failed download is
// left in the temporary file.
bool downloadVerifiedFile(const FetchContext& context, const UrlPair& urls, const std::wstring& target,
                          const std::string& sealedDigest);

#endif  // LAUNCHER_ENGINE_HTTP_FETCH_H

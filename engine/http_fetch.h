// Fetching the operator's files over HTTP into local files, with the
// fall-back from the primary to the secondary server, a download that
// resumes a partial file (the patch cycle's fallback when a torrent makes
// no progress), verified replacement against a sealed digest
// (inflate_file.h unpacks the masked file list). Every operation returns
// true when done and throws nothing. A failed download logs why, after its
// request line (see downloadFile); callers add what the failure means in
// their own words.
//
// The operations belong to the engine and run on the calling thread: the
// logic thread or the file-check thread, each with its own libcurl handle per
// download, so both may download at once. Two calls must not write the same
// target path at the same time. No state is kept between calls.
//
// Only http and https URLs are fetched, also after redirects (at most
// kMaxRedirects of them); https checks the server's certificate. A transfer
// fails when the running flag clears (shutdown), when the server sends
// nothing for stallSeconds, or when it sends fewer than minRateBytes *
// rateWindowSeconds bytes of body in any rateWindowSeconds, the first window
// counted from the start of the transfer: a server that trickles a byte now
// and then, restarting the stall limit each time, cannot hold a download open
// for ever.
#ifndef LAUNCHER_ENGINE_HTTP_FETCH_H
#define LAUNCHER_ENGINE_HTTP_FETCH_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/download_paths.h"
#include "options/operator_settings.h"

class EngineSink;
class TransferBudget;
struct ReleaseManifest;

// What the operations need from the engine. The pointers are borrowed and
// must outlive every call made with the context.
struct FetchContext {
  EngineSink* handler = nullptr;              // receives the log lines; none when null
  const std::atomic<int>* running = nullptr;  // the engine's running flag; never stops when null
  int stallSeconds = 60;                      // values below 1 count as 1
  std::array<uint8_t, 4> mask = OperatorSettings::kDefaultFileListMask;
  // The minimum rate, in bytes per second over every window of
  // rateWindowSeconds (values below 1 count as 1); 0: no minimum.
  int minRateBytes = OperatorSettings::kDefaultFetchMinRateBytes;
  int rateWindowSeconds = OperatorSettings::kDefaultFetchRateWindowSeconds;
  // A body (a resumed file: the whole file) longer than this is cut off
  // there and the download fails with "longer than the N bytes expected";
  // 0: no limit. Set per download by callers that know the size.
  uint64_t maxBytes = 0;
  // Signed mode: the verified release manifest that every fetched file must
  // match (engine/release_trust.h); null when the installation does not
  // sign releases, or before the manifest has been fetched.
  const ReleaseManifest* manifest = nullptr;
  // Signed mode: the update server whose copy of that manifest was
  // accepted (0 the primary, 1 the secondary), asked first for every file
  // the manifest lists (engine/signed_download.h).
  int manifestServer = 0;
  // Signed mode, where the run may move on to a newer manifest: fetches the
  // manifest again (once per run) and returns true, with server set, when a
  // newer one has replaced *manifest. Empty where entries of the manifest
  // are held across downloads (the patch cycle), which a replacement would
  // invalidate.
  std::function<bool(int& server)> refreshManifest{};
  // The player's limits and pause (engine/transfer_budget.h), drawn from by
  // every body chunk; the time a transfer is held by it counts neither
  // toward the stall limit nor toward the minimum rate. None when null.
  TransferBudget* budget = nullptr;
};

// The most the launcher takes of each file whatever a listing says; a longer
// download is cut off there (maxBytes). Each is far above what an operator
// publishes, and far below what exhausts a disk or the memory of the reader
// behind it. (A torrent file's cap is the torrent side's,
// kMaxTorrentFileBytes of torrent/torrent_thread.h; the installation list's
// is kMaxInstallationListBytes of release_manifest.h.)
inline constexpr uint64_t kMaxIndexBytes = 4u << 20;      // urlinfo_new.ini
inline constexpr uint64_t kMaxFileListBytes = 64u << 20;  // FileInfo.dat, still deflated
inline constexpr uint64_t kMaxProgramBytes = 256u << 20;  // the self-updated program file

// The maxBytes of a file whose size a listing gives (the release manifest,
// the installation list, the file list, a torrent file): that size, but
// never above cap. A listing is an upper bound, not a licence: a signed
// manifest that lists an index of 2^64-1 bytes still gets no more than
// kMaxIndexBytes of it. At least 1, since 0 would mean no limit (an empty
// file's download then fails its size check, not the cut-off).
inline constexpr uint64_t listedBound(uint64_t listedSize, uint64_t cap = UINT64_MAX) {
  uint64_t bound = listedSize < cap ? listedSize : cap;
  return bound == 0 ? 1 : bound;
}

// A redirect chain ends after this many redirects, with libcurl's
// "Number of redirects hit maximum amount", whichever download follows it.
inline constexpr long kMaxRedirects = 10;

// The engine's context: its sink (may be null) and running flag, with the
// stall time, minimum rate and mask of OperatorSettings::instance().
FetchContext fetchContextFromSettings(EngineSink* sink, const std::atomic<int>& running);

// Fetches url into target (truncated first; a read-only target is made
// writable). Spaces in the URL are sent as "%20"; nothing else is escaped.
// Redirects are followed. True only when the transfer completed with status
// 200. Whatever body the server sent stays in target on failure.
//
// Log lines: "요청 주소 : <url as sent>" for every attempt; then, on success,
// "리다이렉트 주소: <final url>"; on failure "download fail : <cause>", the
// cause being "HTTP <status>" (with " at <final url>" after a redirect),
// libcurl's error text ("Couldn't connect to server (Failed to connect
// ...)", "Number of redirects hit maximum amount (...)"), "no data for N s"
// (the stall limit), "less than N bytes in W s" (the minimum rate: N is
// minRateBytes * W), "longer than the N bytes expected (cut off there)"
// (maxBytes) or why the target could not be written. A transfer ended by the running flag logs nothing: the
// launcher is closing and nothing failed. cutOff, when given, is set when the body went past
// context.maxBytes.
bool downloadFile(const FetchContext& context, const std::wstring& url, const std::wstring& target,
                  bool* cutOff = nullptr);

// primary, then secondary unless it is the same text. cutOff, when given,
// is set when a server sent more than context.maxBytes.
bool downloadFromMirrors(const FetchContext& context, const UrlPair& urls, const std::wstring& target,
                         bool* cutOff = nullptr);

// Fetches url into target, keeping what target already holds: a target of N
// bytes is asked for "Range: bytes=N-". An answer 206 whose range starts at N
// is appended; an answer 200 (a server that ignores ranges) replaces the
// file from byte 0; an answer 416 ends in success when it says the file has
// exactly N bytes, and otherwise the file is fetched again from byte 0. Any
// other answer leaves target untouched (an error page never overwrites a
// partial download), as does a failure before the first byte; bytes that
// did arrive stay, so the next call resumes after them. An error page
// longer than context.maxBytes ends the transfer ("HTTP <status> with a
// body longer than the N bytes expected (cut off there)"; cutOff is not
// set: nothing of it was written).
//
// True when target holds the whole file. Log lines as downloadFile, and on
// success one of "download resumed at byte N", "download restarted : HTTP
// 200 to a range request" or "download resumed at byte N : already
// complete" when target was not empty.
bool downloadFileResuming(const FetchContext& context, const std::wstring& url, const std::wstring& target);

// downloadFileResuming from primary, then from secondary unless it is the
// same text; the second resumes from what the first left. cutOff as for
// downloadFromMirrors.
bool downloadFromMirrorsResuming(const FetchContext& context, const UrlPair& urls, const std::wstring& target,
                                 bool* cutOff = nullptr);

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

// Signed mode's downloads of the files the release manifest lists (the
// index, the program file, the file list, the installation list, torrent
// files): each is taken from an update server whose copy matches the
// manifest, so that one mirror that lags behind the other, or serves no
// manifest at all, does not fail the run. The server whose manifest was
// accepted is asked first (FetchContext::manifestServer), the other one
// when its copy is missing or does not match. When no copy matches and the
// context allows it (FetchContext::refreshManifest), the manifest is
// fetched again once: a release may have been published since it was read,
// and a newer manifest that lists the copy is as good as the one before.
//
// Called on the logic thread (self-update, index, the patch cycle's torrent
// files) and on the file-check thread (file list, installation list), each
// with its own manifest. Nothing here throws.
#ifndef LAUNCHER_ENGINE_SIGNED_DOWNLOAD_H
#define LAUNCHER_ENGINE_SIGNED_DOWNLOAD_H

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/download_paths.h"
#include "engine/file_digests.h"
#include "engine/http_fetch.h"
#include "engine/release_manifest.h"
#include "engine/release_trust.h"

enum class SignedFetch {
  kMatches,       // target holds the listed file
  kNotDelivered,  // no server delivered a copy (each cause logged by the fetch)
  kNotAsSigned,   // the manifest does not list it, or no copy that arrived matches (logged)
  kStopped,       // the running flag cleared (shutdown): nothing failed
};

// Fetches serverPath's file from urls into target, cut off at its listed
// size or at cap, the smaller (listedBound: a listed size is an upper
// bound, never a licence to exceed the fixed cap of its kind of file), and
// keeps the first copy that matches *context.manifest; digests (kinds of
// file_digests.h, SHA-256 always among them) receives the matching copy's
// digests, listed its entry (a copy: a manifest fetched again replaces the
// one the entry came from). A copy that does not match is logged as
// "release copy refused : <url> : <why>" and deleted; when none matches,
// "release check fail : <serverPath> : <why>" says why the preferred
// server's copy was refused (against the manifest in use at the end), and
// target is deleted. A copy cut off says so in the words of refuseCutOff
// (release_trust.h): "longer than the N bytes the release manifest lists",
// or, cut off at cap below the listed size, "longer than the N bytes the
// launcher takes of it (the release manifest lists M)"; the other server
// is asked after the first only in the first case, since in the second no
// copy can match that listing (a newer manifest still may). A fetch that
// failed for want of disk space counts as not delivered: the caller's
// disk check says so.
SignedFetch downloadSignedFile(const FetchContext& context, const UrlPair& urls, std::string_view serverPath,
                               const std::wstring& target, uint64_t cap, unsigned kinds = kDigestSha256,
                               FileDigests* digests = nullptr, SignedFile* listed = nullptr);

// The usual FetchContext::refreshManifest: fetches the manifest again
// (fetchTrustedManifest with fetch, trust and sink) for a run that holds
// manifest, and replaces it, with server, when the servers now offer a
// newer one: true then. Otherwise manifest stays as it was, with the line
// "release manifest unchanged : serial N" when the same serial came back.
bool refreshTrustedManifest(const FetchContext& fetch, const TrustSettings& trust, EngineSink& sink,
                            ReleaseManifest& manifest, int& server);

#endif  // LAUNCHER_ENGINE_SIGNED_DOWNLOAD_H

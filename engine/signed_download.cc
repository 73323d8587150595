#include "engine/signed_download.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "engine/engine_sink.h"
#include "engine/release_trust.h"
#include "platform/text_encoding.h"

namespace {

bool stopped(const FetchContext& context) {
  return context.running != nullptr && context.running->load() == 0;
}

void log(const FetchContext& context, const std::string& line) {
  if (context.handler != nullptr) context.handler->appendLogA(line);
}

// The servers in the order they are asked: the manifest's own first. The
// same address twice is asked once.
std::vector<std::wstring> serverOrder(const UrlPair& urls, int manifestServer) {
  std::vector<std::wstring> order = {urls.primary};
  if (urls.secondary != urls.primary) {
    if (manifestServer == 1) {
      order.insert(order.begin(), urls.secondary);
    } else {
      order.push_back(urls.secondary);
    }
  }
  return order;
}

struct Round {
  SignedFetch outcome = SignedFetch::kNotDelivered;
  std::string why;  // the first refused copy's, for the final line
};

// One pass over the servers against the manifest as it is now, each
// download cut off at the listed size or at cap, the smaller.
Round tryServers(FetchContext context, const UrlPair& urls, const SignedFile& listed, uint64_t cap,
                 const std::wstring& target, unsigned kinds, FileDigests* digests) {
  Round round;
  const std::string narrowTarget = platform::narrow(target);
  const uint64_t bound = listedBound(listed.size, cap);
  context.maxBytes = bound;
  for (const std::wstring& url : serverOrder(urls, context.manifestServer)) {
    if (stopped(context)) return {SignedFetch::kStopped, {}};
    bool cutOff = false;
    std::string why;
    if (downloadFile(context, url, target, &cutOff)) {
      FileDigests read;
      if (!digestFile(narrowTarget, kinds | kDigestSha256, read, bound)) {
        cutOff = read.size == bound + 1;
        why = cutOff ? cutOffReason(listed.size, bound) : narrowTarget + " cannot be read";
      } else {
        why = signedMismatch(listed, read);
        if (why.empty()) {
          if (digests != nullptr) *digests = read;
          return {SignedFetch::kMatches, {}};
        }
      }
    } else if (cutOff) {
      why = cutOffReason(listed.size, bound);
    } else {
      // Not delivered: the fetch has logged why; the next server may have it.
      std::remove(narrowTarget.c_str());
      if (stopped(context)) return {SignedFetch::kStopped, {}};
      continue;
    }
    std::remove(narrowTarget.c_str());
    log(context, "release copy refused : " + platform::narrow(url) + " : " + why);
    if (round.why.empty()) round.why = why;
    round.outcome = SignedFetch::kNotAsSigned;
    // Cut off at the cap, below the listed size: every server's copy of
    // that size is cut off there too, and none of another size matches.
    // Only a newer manifest can help; the other server is not asked for
    // another cap's worth of bytes.
    if (cutOff && bound < listed.size) break;
  }
  return round;
}

}  // namespace

SignedFetch downloadSignedFile(const FetchContext& context, const UrlPair& urls, std::string_view serverPath,
                               const std::wstring& target, uint64_t cap, unsigned kinds, FileDigests* digests,
                               SignedFile* listedOut) {
  FetchContext current = context;
  const std::string path(serverPath);
  std::string why;
  // The second round runs only after the manifest was replaced by a newer one.
  for (int round = 0; round < 2; ++round) {
    const SignedFile* entry = current.manifest->find(serverPath);
    std::optional<SignedFile> listed;
    if (entry != nullptr) listed = *entry;
    Round tried;
    if (listed) {
      tried = tryServers(current, urls, *listed, cap, target, kinds, digests);
      if (tried.outcome == SignedFetch::kMatches && listedOut != nullptr) *listedOut = *listed;
      if (tried.outcome == SignedFetch::kMatches || tried.outcome == SignedFetch::kStopped ||
          tried.outcome == SignedFetch::kNotDelivered)
        return tried.outcome;
    } else {
      tried.why = "not listed in the release manifest";
    }
    why = tried.why;
    // A copy the manifest does not cover may be one of a release published
    // since the manifest was read: a newer manifest may list it.
    int server = current.manifestServer;
    if (round == 1 || !current.refreshManifest) break;
    log(current, "release manifest fetched again : " + path + " matches no server's copy");
    if (!current.refreshManifest(server)) break;
    current.manifestServer = server;
  }
  log(current, "release check fail : " + path + " : " + why);
  return SignedFetch::kNotAsSigned;
}

bool refreshTrustedManifest(const FetchContext& fetch, const TrustSettings& trust, EngineSink& sink,
                            ReleaseManifest& manifest, int& server) {
  ReleaseManifest fresh;
  int from = 0;
  if (fetchTrustedManifest(fetch, trust, sink, fresh, currentUtcSeconds(), &from) != 0) return false;
  if (fresh.serial <= manifest.serial) {
    sink.appendLogA("release manifest unchanged : serial " + std::to_string(fresh.serial));
    return false;
  }
  manifest = std::move(fresh);
  server = from;
  return true;
}

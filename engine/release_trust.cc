/*
 * Decides whether a release manifest fetched from the update servers may be believed, and then
 * whether a fetched file matches what that manifest lists. The fetch downloads the manifest and
 * signature pair, has it judged from memory, and hands out the parsed manifest only after
 * signature, expiry and serial have passed. The accepted serial on disk is the state shared
 * between runs: judging reads it and acceptance raises it. The file checks need that accepted
 * manifest, or an entry taken from it, and come down to one comparison of size and SHA-256, with
 * each refusal logged through the sink.
 */
#include "engine/release_trust.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/download_paths.h"
#include "engine/engine_sink.h"
#include "engine/installation_writes.h"
#include "launcher/status.h"
#include "options/operator_settings.h"
#include "platform/durable_move.h"
#include "platform/file_bytes.h"
#include "platform/file_io.h"
#include "platform/file_removal.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace failure = launcher::failure;

namespace {

std::string localPath(const wchar_t* name) { return platform::narrow(workPath(name)); }

// Reads a small file whole; nullopt when it cannot be read or is longer
// than limit.
std::optional<std::string> readSmallFile(const std::string& path, uint64_t limit) {
  std::string text;
  if (!platform::readFileBytes(path, text, static_cast<size_t>(limit))) return std::nullopt;
  return text;
}

// The serial of the newest manifest accepted; 0 before the first.
uint64_t storedSerial() {
  // A missing, unreadable or overlong file counts as 0, the same as a first start, so no manifest
  // is then refused as rolled back.
  std::optional<std::string> text = readSmallFile(localPath(L"launcher/release.serial"), 64);
  if (!text) return 0;
  uint64_t serial = 0;
  for (char c : *text) {
    // Reading ends at the first line break, so "42\n" gives 42. Any other character that is no
    // digit voids the whole value instead of keeping the digits before it.
    if (c == '\n' || c == '\r') break;
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap to a small serial. With 1844674407370955161
    // read so far, a next digit 5 still fits (it gives UINT64_MAX), while 6 lowers the bound to
    // 1844674407370955160 and the result is 0.
    if (serial > (UINT64_MAX - digit) / 10) return 0;
    serial = serial * 10 + digit;
  }
  return serial;
}

// Writes the new serial beside the target and then replaces the target with it, so a failed write
// leaves the earlier serial in place. On failure the temporary file is deleted and error receives
// the text for the log.
bool storeSerial(uint64_t serial, std::string& error) {
  std::string target = localPath(L"launcher/release.serial");
  std::string temp = target + ".temp";
  std::string text = std::to_string(serial) + "\n";
  platform::RegularFile opened = openInstallationFile(temp, platform::kWriteReplacing);
  if (!opened) {
    error = "cannot create " + temp + " (" + opened.cause() + ")";
    return false;
  }
  // From here the descriptor belongs to this function, which has to close it on both outcomes, and
  // does so before the replace.
  int fd = opened.release();
  bool written = platform::writeAll(fd, text.data(), text.size());
  // Saved at once because closing the file may overwrite errno.
  int cause = errno;
  platform::closeFile(fd);
  if (!written || !replaceInstallationFile(temp, target)) {
    // The write succeeded, so the replace is what failed and its errno is the cause. It is taken
    // before deleteFile can change it.
    if (written) cause = errno;
    platform::deleteFile(temp);
    error = "cannot write " + target + " (" + std::strerror(cause) + ")";
    return false;
  }
  return true;
}

std::string keyText(const Ed25519PublicKey& key) { return formatPublicKey(key); }

// A default-constructed Refusal has code 0 and means the copy was accepted. An empty why means
// there is nothing left for the caller to log.
struct Refusal {
  int code = 0;
  std::string why;
  bool torn = false;  // a trusted key's signature over another text: maybe a pair caught mid-publish
};

// The checks of one server's copy, in the order that says the most: a
// copy nobody trusted signed is refused before its content is believed.
Refusal judge(const std::string& manifestText, const std::string& signatureText, const TrustSettings& trust,
              int64_t now, ReleaseManifest& manifest, Ed25519PublicKey& signer) {
  // signer is filled here even for copies that are refused, since the messages below name the key.
  // manifest is written only after every check has passed.
  switch (verifyManifestSignature(manifestText, signatureText, trust.keys, &signer)) {
    case SignatureCheck::kValid:
      break;
    case SignatureCheck::kMalformed:
      return {failure::kManifestNotTrusted, "its signature file is malformed"};
    case SignatureCheck::kUntrustedKey:
      return {failure::kManifestNotTrusted,
              "it is signed by " + keyText(signer) + ", which is not in sign.public_keys"};
    case SignatureCheck::kInvalid:
      // The only outcome marked torn: the file names a trusted key, so a manifest and signature
      // from two different releases are possible and another fetch may help.
      return {failure::kManifestNotTrusted,
              "its signature does not verify with " + keyText(signer) + " (altered or damaged)", true};
  }
  std::string why;
  std::optional<ReleaseManifest> parsed = parseManifest(manifestText, &why);
  if (!parsed) return {failure::kManifestNotTrusted, "it is signed but unreadable: " + why};
  // The tolerance allows for a launcher clock that runs ahead. With expires 1000 and a tolerance
  // of 600, a now of 1600 is still accepted and 1601 is refused.
  if (parsed->expires + trust.clockToleranceSeconds < now) {
    return {failure::kManifestExpired, "it expired at " + formatUtcTime(parsed->expires) + " (now " +
                                           formatUtcTime(now) + ", tolerance " +
                                           std::to_string(trust.clockToleranceSeconds) + " s)"};
  }
  // An expiry too far ahead is refused under the same code. It also catches a launcher clock set
  // far back, which would otherwise keep an old manifest valid. The tolerance is not applied here.
  if (parsed->expires - now > kMaxManifestValiditySeconds) {
    return {failure::kManifestExpired, "it expires at " + formatUtcTime(parsed->expires) + ", more than " +
                                           std::to_string(kMaxManifestValidityDays) + " days after now (" +
                                           formatUtcTime(now) + ")"};
  }
  uint64_t accepted = storedSerial();
  // An equal serial passes, because every later run normally fetches the manifest it has already
  // accepted. With 7 stored, 7 and 8 pass and 6 is refused.
  if (parsed->serial < accepted) {
    return {failure::kManifestRolledBack, "its serial " + std::to_string(parsed->serial) + " is lower than " +
                                              std::to_string(accepted) +
                                              ", which this installation has accepted"};
  }
  manifest = std::move(*parsed);
  return {};
}

// Logs and returns the code in one step, so the checks can return its result directly. signedEntry
// uses it for the log line alone.
int notListed(std::string_view serverPath, EngineSink& sink) {
  sink.appendLogA("release check fail : " + std::string(serverPath) +
                  " : not listed in the release manifest");
  return failure::kFileNotAsSigned;
}

std::string fileName(std::string_view serverPath) {
  size_t slash = serverPath.rfind('/');
  return std::string(slash == std::string_view::npos ? serverPath : serverPath.substr(slash + 1));
}

}  // namespace

TrustSettings trustFromSettings() {
  const OperatorSettings& settings = OperatorSettings::instance();
  TrustSettings trust;
  // Signed mode follows the setting's text, not the keys read from it. If every entry is
  // malformed, keys is empty but the mode stays on, so each manifest is refused instead of the
  // checks being switched off.
  trust.signedReleases = !settings.signPublicKeys.empty();
  trust.keys = parsePublicKeyList(settings.signPublicKeys, &trust.rejected);
  trust.clockToleranceSeconds = settings.signClockToleranceSeconds;
  return trust;
}

int64_t currentUtcSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string indexServerPath() { return "Update/Files/pure/urlinfo_new.ini"; }
std::string fileListServerPath() { return "Update/Files/pure/FileInfo.dat"; }
std::string programServerPath(std::wstring_view name) {
  return "Update/Files_2/pure/" + platform::toUtf8(name);
}
std::string downloadServerPath(std::wstring_view name) { return "pds/" + platform::toUtf8(name); }
std::string installedFileServerPath(std::wstring_view name) { return "pds/Real/" + platform::toUtf8(name); }

// Tries the primary and then the secondary, with up to two attempts each, and stops at the first
// accepted copy. manifest and server are left untouched unless the result is 0.
int fetchTrustedManifest(const FetchContext& fetch, const TrustSettings& trust, EngineSink& sink,
                         ReleaseManifest& manifest, int64_t now, int* server) {
  for (const std::string& entry : trust.rejected) {
    sink.appendLogA("sign.public_keys : \"" + entry + "\" is not a public key (ed25519:<64 hex digits>)");
  }
  createDirectories(workPath(L"launcher/update"));
  const std::wstring manifestFile = workPath(L"launcher/update/release.manifest");
  const std::wstring signatureFile = workPath(L"launcher/update/release.manifest.sig");
  UrlPair manifestUrls = urlInfoUrls(platform::widen(fileName(kManifestPath)));
  UrlPair signatureUrls = urlInfoUrls(platform::widen(fileName(kSignaturePath)));
  auto cleanUp = [&] {
    std::remove(platform::narrow(manifestFile).c_str());
    std::remove(platform::narrow(signatureFile).c_str());
  };

  // Holds the result if no server is accepted. It starts as unavailable and is replaced once a
  // server's copy has been refused.
  Refusal last{failure::kManifestUnavailable, ""};
  const std::wstring servers[][2] = {{manifestUrls.primary, signatureUrls.primary},
                                     {manifestUrls.secondary, signatureUrls.secondary}};
  // One server's copy, fetched and judged: code 0 when accepted (candidate
  // and signer filled), else the refusal for the caller to log; a copy that
  // did not arrive is kManifestUnavailable with no why (the fetch logged it).
  auto tryServer = [&](size_t i, ReleaseManifest& candidate, Ed25519PublicKey& signer) -> Refusal {
    // A copy of the context, so the size limits set for these two small files do not reach the
    // caller's later downloads.
    FetchContext limited = fetch;
    limited.maxBytes = kMaxManifestBytes;
    const std::string url = platform::narrow(servers[i][0]);
    if (!downloadFile(limited, servers[i][0], manifestFile)) {
      cleanUp();
      return {failure::kManifestUnavailable, ""};
    }
    limited.maxBytes = kMaxSignatureBytes;
    if (!downloadFile(limited, servers[i][1], signatureFile)) {
      cleanUp();
      return {failure::kManifestUnavailable, ""};
    }
    std::optional<std::string> manifestText =
        readSmallFile(platform::narrow(manifestFile), kMaxManifestBytes);
    std::optional<std::string> signatureText =
        readSmallFile(platform::narrow(signatureFile), kMaxSignatureBytes);
    // Both texts are in memory by now, so the files can go before judging, whatever the verdict.
    cleanUp();
    if (!manifestText || !signatureText) {
      // Keeps the last refusal's code: nothing was judged.
      sink.appendLogA("release manifest refused : " + url + " : the downloaded files could not be read back");
      return {last.code, "", false};
    }
    return judge(*manifestText, *signatureText, trust, now, candidate, signer);
  };

  for (size_t i = 0; i < 2; ++i) {
    // With both addresses the same, a second round would only ask the same server again.
    if (i == 1 && servers[1][0] == servers[0][0]) break;
    const std::string url = platform::narrow(servers[i][0]);
    Ed25519PublicKey signer{};
    ReleaseManifest candidate;
    Refusal outcome;
    // A torn pair is fetched once more: the operator's tool renames the
    // manifest and then its signature, so the next pair is whole.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Checked before every attempt, so a shutdown also prevents the repeated fetch. A null
      // running flag means the caller has no way to stop the fetch.
      if (fetch.running != nullptr && fetch.running->load() == 0) return last.code;
      outcome = tryServer(i, candidate, signer);
      if (!outcome.torn || attempt == 1) break;
      sink.appendLogA("release manifest fetched again : " + url + " : " + outcome.why);
    }
    // Leaves last alone, so a real refusal outlives a server that delivered nothing. If the
    // primary's copy had expired and the secondary does not answer, the result is
    // kManifestExpired.
    if (outcome.code == failure::kManifestUnavailable && outcome.why.empty()) continue;
    last = outcome;
    if (last.code != 0) {
      if (!last.why.empty()) sink.appendLogA("release manifest refused : " + url + " : " + last.why);
      continue;
    }
    std::string error;
    // The file is written only when the serial rises, so accepting the same release again costs no
    // write. A failed save is logged and the manifest is still accepted.
    if (candidate.serial > storedSerial() && !storeSerial(candidate.serial, error)) {
      // The manifest is sound; only the rollback guard of later starts is
      // weaker until the serial can be written.
      sink.appendLogA("release serial not saved : " + error);
    }
    sink.appendLogA("release manifest : serial " + std::to_string(candidate.serial) + ", expires " +
                    formatUtcTime(candidate.expires) + ", signed by " + keyText(signer));
    manifest = std::move(candidate);
    if (server != nullptr) *server = static_cast<int>(i);
    return 0;
  }
  // Logged only when no copy was refused, as refusals have their own lines, and not when the fetch
  // was stopped by a shutdown.
  if (last.code == failure::kManifestUnavailable &&
      (fetch.running == nullptr || fetch.running->load() != 0)) {
    sink.appendLogA(
        "release manifest unavailable : neither update server delivered release.manifest and its signature");
  }
  return last.code;
}

// The null result has already been logged. Passing it on to checkListedFile or checkListedDigests
// would log the same path a second time.
const SignedFile* signedEntry(const ReleaseManifest& manifest, std::string_view serverPath,
                              EngineSink& sink) {
  const SignedFile* entry = manifest.find(serverPath);
  if (entry == nullptr) notListed(serverPath, sink);
  return entry;
}

int checkListedDigests(const SignedFile* listed, std::string_view serverPath, const FileDigests& digests,
                       EngineSink& sink) {
  if (listed == nullptr) return notListed(serverPath, sink);
  std::string why = signedMismatch(*listed, digests);
  if (why.empty()) return 0;
  sink.appendLogA("release check fail : " + std::string(serverPath) + " : " + why);
  return failure::kFileNotAsSigned;
}

std::string signedMismatch(const SignedFile& listed, const FileDigests& digests) {
  // Size comes first because it gives the plainer message. The SHA-256 values are compared only
  // for equal sizes.
  if (digests.size != listed.size)
    return std::to_string(digests.size) + " bytes, the release manifest lists " + std::to_string(listed.size);
  if (digests.sha256 != listed.sha256)
    return "SHA-256 " + sha256Hex(digests.sha256) + ", the release manifest lists " +
           sha256Hex(listed.sha256);
  return {};
}

int checkListedFile(const SignedFile* listed, std::string_view serverPath, const std::string& localPath,
                    EngineSink& sink) {
  if (listed == nullptr) return notListed(serverPath, sink);
  // Reading stops one byte past the listed size: that is enough to refuse it.
  const uint64_t limit = std::max<uint64_t>(listed->size, 1);
  FileDigests digests;
  if (!digestFile(localPath, kDigestSha256, digests, limit)) {
    // A size of exactly limit + 1 marks a file that was too long, as opposed to one that failed to
    // read. For a listed size of 100, that is 101 bytes.
    if (digests.size == limit + 1) return refuseCutOff(serverPath, listed->size, sink);
    sink.appendLogA("release check fail : " + std::string(serverPath) + " : " + localPath +
                    " cannot be read");
    return failure::kFileNotAsSigned;
  }
  return checkListedDigests(listed, serverPath, digests, sink);
}

int checkSignedDigests(const ReleaseManifest& manifest, std::string_view serverPath,
                       const FileDigests& digests, EngineSink& sink) {
  return checkListedDigests(manifest.find(serverPath), serverPath, digests, sink);
}

int checkSignedFile(const ReleaseManifest& manifest, std::string_view serverPath,
                    const std::string& localPath, EngineSink& sink) {
  return checkListedFile(manifest.find(serverPath), serverPath, localPath, sink);
}

std::string cutOffReason(uint64_t listedSize, uint64_t cutAt) {
  // With 500 listed and a cut at 500, the file exceeds its entry. With a cut at 300, the
  // launcher's own bound was reached first, so the text gives both numbers.
  if (cutAt >= listedSize)
    return "longer than the " + std::to_string(listedSize) + " bytes the release manifest lists";
  return "longer than the " + std::to_string(cutAt) +
         " bytes the launcher takes of it (the release manifest lists " + std::to_string(listedSize) + ")";
}

int refuseCutOff(std::string_view serverPath, uint64_t listedSize, EngineSink& sink) {
  // Passing the listed size as the cut selects the first wording of cutOffReason.
  return refuseCutOff(serverPath, listedSize, listedSize, sink);
}

int refuseCutOff(std::string_view serverPath, uint64_t listedSize, uint64_t cutAt, EngineSink& sink) {
  sink.appendLogA("release check fail : " + std::string(serverPath) + " : " +
                  cutOffReason(listedSize, cutAt));
  return failure::kFileNotAsSigned;
}

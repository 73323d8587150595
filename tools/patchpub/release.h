// One new version published into a server folder tree laid out as the
// launcher's default URLs expect:
//   pds/<archive>, pds/<archive>.torrent     the patch and its torrent (web
//                                            seed under the base URL)
//   pds/Real/...                             the full installation's files
//   Update/Files/pure/urlinfo_new.ini        the update index
//   Update/Files/pure/FileInfo.dat           the integrity check's file list
//   Update/Files_2/pure/<program>, launcher.cfg   the self-updated program
//                                            and its clone list (optional)
// Everything is checked before anything is written; each file appears
// whole (temporary name, then rename); the index is written after the files
// it names, so it never names a file that is not there yet. A delta
// release (--delta) makes the archive from the difference with pds/Real/
// before pds/Real/ is updated. A signed
// release then writes release.files, the manifest and its signature
// (release_manifest_writer.h).
#ifndef LAUNCHER_TOOLS_PATCHPUB_RELEASE_H
#define LAUNCHER_TOOLS_PATCHPUB_RELEASE_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "delta_writer.h"
#include "progress.h"
#include "release_manifest_writer.h"

namespace publish {

struct ReleaseRequest {
  int version = 0;
  std::filesystem::path folder;      // the files this version changes
  std::filesystem::path serverRoot;  // the server folder tree
  std::filesystem::path publicKey;
  std::string baseUrl;                // the server's base address, e.g. http://127.0.0.1:8080
  std::string program;                // path in folder of the self-updated program; empty: none
  std::string archiveType = "zip";    // zip, 7z, tar.zst, tar.gz, tar.xz
  std::vector<std::string> trackers;  // announce URLs for the torrent, each its own tier
  std::array<uint8_t, 4> mask{};
  // signing.key; empty: no manifest is written, which a tree that already
  // has one refuses (its manifest would no longer match the index).
  std::filesystem::path signingKey;
  int expiresDays = kDefaultExpiryDays;  // the manifest's validity, 1 to kMaxExpiryDays
  // The archive holds only what changed since the previous version, whose
  // full installation pds/Real/ must hold (delta_writer.h); pds/Real/ is
  // still updated with the whole files.
  bool delta = false;
  DeltaOptions deltaOptions;
};

// With request.delta, deltaFiles (when given) receives what became of each
// file of the folder.
bool publishRelease(const ReleaseRequest& request, std::string* error, const StepProgress& progress = {},
                    std::vector<DeltaFile>* deltaFiles = nullptr);

std::string archiveNameFor(int version, const std::string& archiveType);

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_RELEASE_H

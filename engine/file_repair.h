// Fetching files whole from the full installation on the server (pds/Real/)
// in place of installed ones, verified before they replace anything: the
// operator's file list (FileInfo.dat) gives each file's CRC-32 and size,
// and in signed mode the installation list release.files its SHA-256 and
// size. Shared by the file check (its repairs) and the patch cycle (the
// targets a delta archive could not patch).
//
// Called on the file-check thread and on the logic thread, never at once
// (the engine holds file checks back until the update has ended). Nothing
// here keeps state between calls; the files written go through
// installation_writes.h.
#ifndef LAUNCHER_ENGINE_FILE_REPAIR_H
#define LAUNCHER_ENGINE_FILE_REPAIR_H

#include <cstdint>
#include <optional>
#include <string>

#include "engine/file_list.h"
#include "engine/http_fetch.h"
#include "engine/inflate_file.h"
#include "engine/release_manifest.h"

class EngineSink;

// A listed file that is missing or differs, in the order it was found.
struct BadFile {
  std::wstring name;  // the processed name of the list
  FileInfoValue expected;
  // False for a name leading outside the installation: it was logged and is
  // counted, but nothing is opened, written or downloaded for it.
  bool insideInstallation = true;
};

// The caps on the operator's file list, each far above a real list and far
// below what harms the player's machine (docs/file-check.md gives the
// figures). The defaults are the launcher's; tests lower them to stay small.
struct FileListLimits {
  // FileInfo.dat as it is downloaded, when no signed listing gives its size.
  uint64_t maxDownloadBytes = kMaxFileListBytes;
  // The unpacked list, in proportion to the download.
  InflateLimits unpacked;
  // The records read from the unpacked list.
  size_t maxRecords = kMaxFileListRecords;
};

// Fetches FileInfo.dat from the urlinfo servers into launcher/, unpacks it
// with context.mask and reads it into map; the downloaded and unpacked
// files are removed either way. Signed (context.manifest set), the download
// must match its entry in the manifest. Returns 0, or the failure code with
// its cause logged (the file check's codes 10, 11, 18, or 9 for a disk that
// is full): docs/file-check.md gives every line. reading says how the list
// ended (kStopped when context.running cleared: the map is incomplete).
int fetchFileList(const FetchContext& context, EngineSink& handler, const FileListLimits& limits,
                  FileInfoMap& map, FileListReading& reading);

// Signed mode: the list of every file of the full installation, fetched
// from the urlinfo servers (cut off at its listed size, never above
// kMaxInstallationListBytes), checked against the
// manifest and read. Nullopt, with code set (kFileNotAsSigned for a list
// that is not as signed, else kRepairFailed) and the cause logged, when it
// cannot be used: then no file may be fetched whole.
std::optional<SignedFiles> fetchInstallationList(const FetchContext& context, EngineSink& handler, int& code);

enum class Repair { kDone, kFailed, kNotAsSigned };

// Downloads bad.name again from the file-check path (pds/Real/ unless
// data/internal.txt names another) into a new file beside the installed
// one (creating missing folders), cut off at the size the file list gives
// (bad.expected.largestSize; signed, also at the installation list's size,
// the smaller holding: a cut-off at the installation list's is kNotAsSigned,
// at the file list's kFailed), and replaces the installed file by a
// durable move only with content that matches bad.expected (CRC, and the
// size unless the name was listed twice) and, with installation, its entry
// there; otherwise the installed file stays as it was. kNotAsSigned when
// the installation list does not hold it or the download is not as listed
// ("release check fail : ..." logged). bad.name must have passed
// InstallationBounds::contains.
Repair repairFile(const FetchContext& context, const BadFile& bad, const SignedFiles* installation,
                  EngineSink& handler);

#endif  // LAUNCHER_ENGINE_FILE_REPAIR_H

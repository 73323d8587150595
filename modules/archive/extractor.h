// One extraction run: reads an archive with libarchive and writes the
// entries that match the mask into the destination folder through
// libarchive's disk writer, applying the entry rules, reporting progress
// and stopping between blocks when cancelled.
//
// Called by ExtractEx on the caller's thread. Runs share nothing but the
// cancel flag they are given, so several may run at once.
#ifndef LAUNCHER_MODULES_ARCHIVE_EXTRACTOR_H
#define LAUNCHER_MODULES_ARCHIVE_EXTRACTOR_H

#include <atomic>
#include <string>

#include "launcher/archive_module.h"

namespace archive_module {

struct ExtractionJob {
  std::string archivePath;
  std::string destination;
  std::string mask;
  ArchiveProgressCallback progress = nullptr;  // may be null: no reports
  void* userData = nullptr;                    // first argument of progress
};

// Returns an ARCHIVE_ result code. Checks cancelled before every header and
// every data block.
int runExtraction(const ExtractionJob& job, const std::atomic<bool>& cancelled);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_EXTRACTOR_H

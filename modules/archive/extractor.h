// One extraction run: reads an archive with libarchive, names in UTF-8
// (name_locale.h), and writes the entries that match the mask into the
// destination folder through the DiskWriter (disk_writer.h), applying the
// entry rules (entry_rules.h) and the archive's budget (unpack_budget.h),
// reporting progress and stopping between blocks when cancelled.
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

// Returns an ARCHIVE_ result code: ARCHIVE_ERROR_UNSAFE_ENTRY also for an
// archive over its budget or with a sparse entry, ARCHIVE_ERROR_CORRUPT
// also for an entry whose data does not fill the size its header gives.
// Checks cancelled before every header and every data block.
int runExtraction(const ExtractionJob& job, const std::atomic<bool>& cancelled);

}  // namespace archive_module

#endif  // LAUNCHER_MODULES_ARCHIVE_EXTRACTOR_H

// The file integrity check: on the player's request, fetches the operator's
// file list, compares every listed file of the installation (the current
// directory) with the size and CRC-32 recorded for it, logs each one that is
// missing or differs, downloads those again through a verified replacement,
// and tells the UI when it is done.
//
// runFileCheck runs on the file-check thread that the engine's checkFiles
// starts; the engine must outlive it (its destruction clears the running
// flag and waits for the thread). The check owns a few worker threads for
// the checksums and joins them before it returns; every UI call comes from
// the calling thread, in order, with counts that only grow. Two checks never
// run at once: the engine refuses a second one (logic_thread.h).
#ifndef LAUNCHER_ENGINE_FILE_CHECK_H
#define LAUNCHER_ENGINE_FILE_CHECK_H

#include <atomic>
#include <string>
#include <vector>

#include "engine/file_list.h"
#include "engine/file_repair.h"
#include "engine/http_fetch.h"
#include "engine/release_trust.h"

class EngineSink;

// How many files are checked at once by default: reading several files at a
// time keeps the cores and the storage busy, a few are enough to saturate
// either.
unsigned fileCheckWorkers();

// Checks every entry of map against the installation with `workers` threads
// (at least one), stopping before the next entry once *running clears (a
// null running never stops). For each entry, in the order results arrive:
// the log line of a bad file, then setStepText("<examined> / <total>"),
// setCurrentProgress(examined, total) and setTotalProgress(examined, total +
// bad files so far). Bad files are appended to repairList. Returns the
// number of entries examined.
size_t checkInstalledFiles(const FileInfoMap& map, const std::atomic<int>* running, EngineSink& handler,
                           std::vector<BadFile>& repairList, unsigned workers = fileCheckWorkers());

// The whole check: progress reset and "FILE_CHECK_START.", the list fetched
// from the urlinfo path, unpacked with context.mask and read, the files
// checked, each bad file repaired, "total count : N", and the end status;
// every path ends with the end status, then both bars full and
// setGameReady(1). The end status is "UPDATE_COMPLETE." only when every
// listed file was examined and is good or was repaired; otherwise, each
// after a log line that says why:
//   - "UPDATE_ERROR.code : 10" (kFileListUnavailable): the list could not be
//     fetched from either server ("file list unavailable : ...");
//   - "UPDATE_ERROR.code : 11" (kFileListUnusable): it could not be unpacked
//     (wrong mask, corrupt or cut-short DEFLATE, output not written), the
//     unpacked text is no list in the sense of isFileList, or it passes one
//     of the caps of limits: a download longer than maxDownloadBytes
//     (unsigned mode), an unpacked list above unpacked.capFor(the
//     download's size), more than maxRecords records ("file list unusable :
//     ...", naming the cap; the partial download and unpacked list are
//     removed);
//   - "UPDATE_ERROR.code : 12" (kRepairFailed): at least one bad file could
//     not be repaired, names outside the installation included; after
//     "total count : N" comes "repair result : R repaired, F failed";
//   - "UPDATE_ERROR." without a code: the engine stopped the check before
//     every file was examined ("file check stopped : ...") and every bad
//     file found was repaired.
//
// A repair downloads from the file-check path into a new file beside the
// installed one (creating missing folders), cut off at the size the list
// gives (a longer download fails and is deleted), and only a download whose
// CRC and size match the list replaces the installed file, by a durable move;
// otherwise the installed file stays as it was and "updafe fail : " is
// logged.
//
// Signed mode (trust.signedReleases): the check first fetches and judges its
// own release manifest (a failure ends it with that code: 14 to 17), the
// file list must match its entry ("UPDATE_ERROR.code : 18" otherwise), and
// before the first repair the installation list release.files is fetched
// and checked; each repair download must match its entry there too, else
// it replaces nothing and the check ends with code 18.
void runFileCheck(const FetchContext& context, EngineSink& handler, const TrustSettings& trust = {},
                  const FileListLimits& limits = {});

#endif  // LAUNCHER_ENGINE_FILE_CHECK_H

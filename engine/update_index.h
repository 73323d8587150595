// The update index "urlinfo_new.ini": which patch versions the servers
// offer. readUpdateIndex is the engine's second queued task (logic thread);
// readUpdateIndexFile is its reading half, also used by the operator tool.
#ifndef LAUNCHER_ENGINE_UPDATE_INDEX_H
#define LAUNCHER_ENGINE_UPDATE_INDEX_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/http_fetch.h"
#include "engine/update_index_entry.h"

class EngineSink;

// The task: fetches "urlinfo_new.ini" from the update servers into
// "launcher/update/", reads it into entries and latestVersion, and deletes
// it. True when the file was fetched and read; false, with the status
// "UPDATE_ERROR.code : 5" (launcher::failure::kIndexUnavailable), when
// neither server delivered it (each server's cause is logged, see
// downloadFile, then "urlinfo download fail : ...") or what arrived is no
// update index ("urlinfo unusable : ..."). A delivery that failed with the
// disk nearly full ends with the disk's line and "UPDATE_ERROR.code : 9"
// instead. At shutdown it returns false without a status.
bool readUpdateIndex(const FetchContext& fetch, EngineSink& handler, std::vector<UpdateIndexEntry>& entries,
                     int32_t& latestVersion);

// Reads a fetched index file into entries (appended, then the whole list
// stable-sorted by version) and raises latestVersion to the highest version
// read. Logs the separator lines and one "Urlinfo torrent url : " line per
// entry through handler (may be null). A file that cannot be opened or is
// rejected by the INI reader adds nothing and returns false.
//
// Only the sections the file holds, numbered 1 to "updateindex", are read;
// a run of missing numbers between them adds one empty version-0 entry
// (which every patch cycle passes over), however long the run. A huge count
// or section number costs no more than the sections that are there.
bool readUpdateIndexFile(const std::string& narrowPath, EngineSink* handler,
                         std::vector<UpdateIndexEntry>& entries, int32_t& latestVersion);

#endif  // LAUNCHER_ENGINE_UPDATE_INDEX_H

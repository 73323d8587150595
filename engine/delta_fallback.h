// The fallback of a delta archive: the targets whose installed content was
// not the base a patch was made against (a damaged, modified or missing
// file) are left as they were by the archive module, which names them in
// the side file <archive path>.unpatched (include/launcher/delta_archive.h,
// docs/archive-module.md). Each is fetched whole from the full installation
// on the server, as the file check repairs a file (engine/file_repair.h).
//
// Called by the patch cycle on the logic thread, after an extraction that
// succeeded and before the version is recorded. Stateless.
#ifndef LAUNCHER_ENGINE_DELTA_FALLBACK_H
#define LAUNCHER_ENGINE_DELTA_FALLBACK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/http_fetch.h"

class EngineSink;

// The longest side file read: one line per patch of the archive, whose
// manifest is itself bounded (kDeltaMaxManifestBytes).
inline constexpr uint64_t kMaxUnpatchedListBytes = uint64_t{16} << 20;

// The targets of a side file's text: UTF-8, one relative path with '/'
// separators per line, each line ended by '\n'; a name listed twice counts
// once. Nullopt, with why set, for text that is no such list (not UTF-8, a
// last line without its '\n', an empty line, a NUL, a carriage return or a
// backslash). Names are not judged here: see fetchUnpatchedTargets.
std::optional<std::vector<std::wstring>> parseUnpatchedList(const std::string& text, std::string* why);

// What became of the targets of one side file.
enum class FallbackEnd {
  kNothingToDo,  // no side file: every base matched
  kFetched,      // every target fetched whole and in place; the side file is gone
  kFailed,       // at least one target could not be fetched; code says why
  kShutdown,     // the engine stopped the fallback; the side file stays
};

struct FallbackOutcome {
  FallbackEnd end = FallbackEnd::kNothingToDo;
  int code = 0;  // kFailed: a failure code of launcher/status.h
};

// Reads sideFile (at most kMaxUnpatchedListBytes) and fetches every target
// it names whole through repairFile, verified against the operator's file
// list and, when fetch.manifest is set, the installation list release.files.
// A name that is absolute, holds a "." or ".." component, or leads through
// a symbolic link out of the installation is never opened or fetched: it
// counts as failed. A target that already is the listed file (a run that
// stopped before the record patched or fetched it) is not fetched again.
// Logs "delta fallback : N files ... fetched whole" first, one line per
// target ("delta fallback : <name> fetched whole (<size> bytes)", "delta
// fallback : <name> already as listed" or "delta fallback fail : <name>
// (<why>)") and "delta fallback : R fetched, A already as listed, F failed"
// last. Only when every target is in place is sideFile deleted.
//
// Failure codes: kRepairFailed (a target not listed, outside, or whose
// download failed or did not match the list; a side file that cannot be
// read or is no list), kFileNotAsSigned (a target or release.files not as
// signed), kNotEnoughSpace (a write failed on a full disk), and the file
// list's own codes (fetchFileList: 10, 11, 18).
FallbackOutcome fetchUnpatchedTargets(const FetchContext& fetch, const std::string& sideFile, EngineSink& ui);

#endif  // LAUNCHER_ENGINE_DELTA_FALLBACK_H

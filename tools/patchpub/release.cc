/*
 * Publishes one version into a server tree. publishRelease checks the request, builds the archive,
 * its torrent and its sealed index entry under pds/, and then merges the folder into pds/Real/.
 * The files launchers fetch by a fixed name are prepared beside their targets and collected in a
 * list, whose order is the order of the renames. An unsigned release renames them itself, while a
 * signed one hands the list to signServerTree, which adds its own files and does the renaming. The
 * merge has to follow the archive, because a delta is computed against the old content of
 * pds/Real/.
 */
#include "release.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <set>

#include "archive_writer.h"
#include "atomic_file.h"
#include "clone_list.h"
#include "delta_writer.h"
#include "file_list_writer.h"
#include "keys.h"
#include "release_manifest_writer.h"
#include "signing_key.h"
#include "torrent_maker.h"
#include "update_index_writer.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

// Copies every file of from into to, each through a temporary name; adds
// each one's path relative to to, with prefix, to copied.
bool mergeInto(const fs::path& from, const fs::path& to, const std::string& prefix,
               std::set<std::string>& copied, std::string* error) {
  std::error_code ec;
  // The error_code overloads do not throw: a failed step of the walk leaves ec set, which ends the
  // loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
      if (ec) break;
      continue;
    }
    // What is neither a folder nor a regular file, such as a socket, is skipped without an error.
    if (!it->is_regular_file()) continue;
    fs::create_directories(target.parent_path(), ec);
    fs::path temporary = temporaryFor(target);
    fs::copy_file(it->path(), temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      // This reuses ec, so the message below cannot quote the reason for the failed copy.
      fs::remove(temporary, ec);
      if (error != nullptr) *error = "cannot copy " + it->path().string() + " into " + to.string();
      return false;
    }
    // The source's permissions go on the temporary file, before it takes the target's name.
    fs::permissions(temporary, fs::status(it->path()).permissions(), ec);
    if (!commitFile(temporary, target, error)) return false;
    // With prefix "pds/Real/", a target data/a.pak under to is recorded as "pds/Real/data/a.pak".
    // That is the spelling listSignedFolder gives its keys, so signing can look the file up and
    // hash it afresh.
    copied.insert(prefix + fs::relative(target, to).generic_string());
  }
  // Reached with ec set by a failed step of the walk or by a folder that could not be created.
  // Files merged before that stay in place.
  if (ec) {
    if (error != nullptr) *error = "cannot copy " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Creates the folder when it is missing, so a call can change the tree. Adding or renaming files
// in a folder takes both write and search permission, hence the two access bits.
bool writableFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// What the manifest of the tree after this release will list must pass
// isSignedPath, and the files the index keeps naming must be there: checked
// before anything is written, since the manifest is written last.
bool checkSignable(const ReleaseRequest& request, const std::vector<PublishedEntry>& entries,
                   std::string* error) {
  // The serial is thrown away here: the call only proves that the existing manifest can be read
  // and followed. signServerTree works it out again.
  uint64_t serial = 0;
  if (!nextManifestSerial(request.serverRoot, serial, error)) return false;
  std::map<std::string, fs::path> files;
  if (!listSignedFolder(request.folder, "pds/Real/", files, error) ||
      !listSignedFolder(request.serverRoot / "pds/Real", "pds/Real/", files, error) ||
      !listSignedFolder(request.serverRoot / "Update/Files_2/pure", "Update/Files_2/pure/", files, error))
    return false;
  if (!request.program.empty() && !isSignedPath("Update/Files_2/pure/" + request.program)) {
    if (error != nullptr) *error = "cannot sign the program name \"" + printablePath(request.program) + "\"";
    return false;
  }
  // An entry of the version being published is left out, because its archive and torrent may not
  // exist yet. The other entries stay in the index and must have their files.
  std::vector<PublishedEntry> kept;
  for (const PublishedEntry& entry : entries) {
    if (entry.version != request.version) kept.push_back(entry);
  }
  std::set<std::string> named;
  if (!indexedPaths(kept, named, error)) return false;
  for (const std::string& path : named) {
    std::error_code ec;
    if (!fs::is_regular_file(request.serverRoot / path, ec)) {
      if (error != nullptr)
        *error = "the index names " + path + ", which is not in " + request.serverRoot.string();
      return false;
    }
  }
  return true;
}

}  // namespace

// Version 12 with type "tar.zst" gives "patch-12.tar.zst". The name is also what
// archiveFormatKnown judges the type by, and what the index entry carries.
std::string archiveNameFor(int version, const std::string& archiveType) {
  return "patch-" + std::to_string(version) + "." + archiveType;
}

bool publishRelease(const ReleaseRequest& request, std::string* error, const StepProgress& progress,
                    std::vector<DeltaFile>* deltaFiles) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  // Binds a step name to the caller's callback. Without a callback it returns an empty ProgressFn,
  // and the lambda copies both captures because it outlives this call's name argument.
  auto step = [&](const std::string& name) -> ProgressFn {
    if (!progress) return {};
    return [progress, name](uint64_t done, uint64_t total) { progress(name, done, total); };
  };
  std::error_code ec;

  // Every check first: a refused release writes nothing.
  if (request.version <= 0) return fail("the version must be a positive number");
  if (!fs::is_directory(request.folder, ec)) return fail("not a folder: " + request.folder.string());
  if (request.baseUrl.rfind("http://", 0) != 0 && request.baseUrl.rfind("https://", 0) != 0)
    return fail("--base-url must begin with http:// or https://");
  for (const std::string& tracker : request.trackers) {
    std::string problem = trackerUrlProblem(tracker);
    if (!problem.empty()) return fail(problem);
  }
  std::string archiveName = archiveNameFor(request.version, request.archiveType);
  if (!archiveFormatKnown(archiveName)) return fail("unknown archive type: " + request.archiveType);
  std::string publicKeyDer;
  if (!loadPublicKeyFile(request.publicKey, publicKeyDer, error)) return false;
  const bool signing = !request.signingKey.empty();
  SigningKey signingKey;
  if (signing) {
    if (request.expiresDays < 1 || request.expiresDays > kMaxExpiryDays)
      return fail("the expiry must be from 1 to " + std::to_string(kMaxExpiryDays) + " days");
    if (!loadSigningKey(request.signingKey, signingKey, error)) return false;
  }
  fs::path programFile;
  if (!request.program.empty()) {
    if (request.program.find('/') != std::string::npos)
      return fail("--program names a file at the top of the folder (the launcher keeps it there)");
    programFile = request.folder / request.program;
    if (!fs::is_regular_file(programFile, ec)) return fail("program file not found: " + programFile.string());
  }
  fs::path pds = request.serverRoot / "pds";
  fs::path real = pds / "Real";
  fs::path pure = request.serverRoot / "Update/Files/pure";
  fs::path pure2 = request.serverRoot / "Update/Files_2/pure";
  fs::path indexPath = pure / "urlinfo_new.ini";
  std::vector<PublishedEntry> entries;
  // A server root that does not exist yet is a first release: entries stays empty and newest stays
  // 0.
  if (fs::exists(request.serverRoot, ec) && !readPublishedIndex(indexPath, entries, error)) return false;
  int newest = 0;
  for (const PublishedEntry& entry : entries) newest = std::max(newest, entry.version);
  // An equal version passes, which republishes it. With 3 and 5 in the index, 4 is refused, 5 is
  // published again and 6 is new; only a delta refuses 5 as well.
  if (request.version < newest)
    return fail("version " + std::to_string(request.version) +
                " is lower than the newest one in the index (" + std::to_string(newest) + ")");
  if (request.delta) {
    // pds/Real/ holds the newest published version; a delta against it is
    // one for the next version only.
    if (newest == 0 || !fs::is_directory(real, ec))
      return fail("--delta needs the previous version's full installation in " + real.string() +
                  ", and there is none (publish the first version without --delta)");
    if (request.version == newest)
      return fail("--delta compares with " + real.string() + ", which already holds version " +
                  std::to_string(newest) + "; publish it again without --delta, or as a new version");
    if (request.deltaOptions.maxWindowLog < kDeltaMinWindowLog ||
        request.deltaOptions.maxWindowLog > kDeltaMaxWindowLog)
      return fail("the delta window limit must be from " + std::to_string(kDeltaMinWindowLog) + " to " +
                  std::to_string(kDeltaMaxWindowLog));
    if (request.deltaOptions.level < 1 || request.deltaOptions.level > ZSTD_maxCLevel())
      return fail("the delta level must be from 1 to " + std::to_string(ZSTD_maxCLevel()));
  }
  if (signing && !checkSignable(request, entries, error)) return false;
  // The manifest records the index's size and hash, so replacing the index without signing would
  // make the two disagree.
  if (!signing && fs::exists(request.serverRoot / kManifestPath, ec))
    return fail(
        "the server tree has a signed manifest, which this release would leave stale; give --signing-key");
  // These calls create missing folders, so they come after the checks of the request.
  for (const fs::path& folder : {request.serverRoot, pds, real, pure}) {
    if (!writableFolder(folder)) return fail("cannot write to " + folder.string());
  }

  // Trailing slashes go, so that adding "/pds/" below leaves a single one.
  std::string baseUrl = request.baseUrl;
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  fs::path archive = pds / archiveName;
  std::vector<DeltaFile> files;
  // real must still hold the previous version here; after mergeInto the delta would compare the
  // new files with themselves.
  if (request.delta ? !writeDeltaArchive(request.folder, real, archive, request.deltaOptions, files, error,
                                         step("delta archive"))
                    : !writeArchive(request.folder, archive, error, step("archive")))
    return false;
  if (deltaFiles != nullptr) *deltaFiles = files;
  std::string torrentName = archiveName + ".torrent";
  if (!writeTorrent(archive, {baseUrl + "/pds/" + archiveName}, pds / torrentName, error, step("torrent"),
                    request.trackers))
    return false;
  PublishedEntry entry;
  entry.version = request.version;
  // Both names are relative to pds/; indexedPaths puts "pds/" before them to find the files in the
  // tree.
  entry.torrentUrl = torrentName;
  entry.fileUrl = archiveName;
  if (!sealFile(archive, publicKeyDer, entry.validation, error)) return false;

  std::set<std::string> copied;
  if (!mergeInto(request.folder, real, "pds/Real/", copied, error)) return false;
  // The files launchers fetch by a fixed name wait under temporary names
  // until the release is whole (and, signed, hashed and signed): then they
  // are renamed in one short run, the index last but for the manifest.
  std::vector<std::pair<std::string, fs::path>> staged;
  // Removes what was staged and returns false, so that callers can return its result. A staged
  // name that was never written, or was already renamed, is simply not there to remove. The
  // archive, the torrent and the merged files stay.
  auto discard = [&] {
    for (const auto& [target, file] : staged) fs::remove(file, ec);
    return false;
  };
  // Records the pair before the caller writes the file, so discard also covers a write that fails
  // halfway. The order of the calls sets the order of the renames: file list, program, clone list,
  // index.
  auto stage = [&](const fs::path& target) {
    staged.emplace_back(fs::relative(target, request.serverRoot).generic_string(), stagedFor(target));
    return staged.back().second;
  };
  // Listed from real after the merge, so the files that this version leaves unchanged are
  // included.
  if (!writeFileList(real, stage(pure / "FileInfo.dat"), request.mask, error, step("file list")))
    return discard();
  if (!programFile.empty()) {
    if (!writableFolder(pure2)) {
      discard();
      return fail("cannot write to " + pure2.string());
    }
    // The copy goes through a temporary of its own, so the staged name holds a whole file before
    // it is sealed.
    fs::path published = stage(pure2 / programFile.filename());
    fs::path temporary = temporaryFor(published);
    fs::copy_file(programFile, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec || !commitFile(temporary, published, error)) {
      discard();
      return fail("cannot copy " + programFile.string());
    }
    std::string check;
    if (!sealFile(published, publicKeyDer, check, error)) return discard();
    // The clone list names the program with a leading slash: "launcher.exe" becomes
    // "/launcher.exe".
    std::string name = "/" + fs::path(request.program).generic_string();
    if (!writeCloneList(stage(pure2 / "launcher.cfg"), {{name, check}}, error)) return discard();
  }
  putEntry(entries, entry);
  if (!writeFileAtomically(stage(indexPath), publishedIndexText(entries), error)) return discard();
  // When a rename fails, discard removes the files still waiting; those already renamed stay in
  // place.
  if (!signing) return commitStaged(request.serverRoot, staged, error) || discard();
  SignOptions options;
  options.expiresDays = request.expiresDays;
  options.written = std::move(copied);
  // A copy, not a move: discard still needs staged if signing fails.
  options.staged = staged;
  std::string why;
  if (!signServerTree(request.serverRoot, signingKey, options, &why, progress)) {
    discard();
    // Before its renames the tree still serves the previous release whole;
    // a rename that failed may have left part of this one in place.
    return fail("the release is not complete: " + why + " (publish it again)");
  }
  return true;
}

}  // namespace publish

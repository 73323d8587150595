// The launcher's vocabulary towards a UI module: the status words it sends
// through setStatus, the failure codes that may follow "UPDATE_ERROR.", the
// reasons of shouldStop and the questions of askUser. A UI module needs
// nothing else of the launcher to understand what it is told; this header
// has no dependencies beyond the standard library.
//
// Header-only constants and pure functions; any thread.
//
// How an update reads to a UI: "READY_UPDATE." first, then for each version
// "DOWNLOADING.", "ARRANGEMENT." and "EXTRACTING"; a file check starts with
// "FILE_CHECK_START.". A run of the update tasks ends with either
// "UPDATE_COMPLETE." (setGameReady(1) comes just before it) or a status that
// begins with "UPDATE_ERROR." (the game is not made ready). A file check
// ends the same way, and calls setGameReady(1) after its last status either
// way. No end is sent when the launcher closes mid-update, nor when the UI
// answers shouldStop(kReasonTooOld) with stop (askUser(kQuestionTooOld)
// comes instead).
//
// "UPDATE_ERROR." may carry a detail directly after the dot: "code : N",
// with N one of the failure codes below, e.g. "UPDATE_ERROR.code : 4". A UI
// treats any status that begins with "UPDATE_ERROR." as the end of a failed
// update, whatever follows, and shows a code it does not know as a number.
#ifndef LAUNCHER_STATUS_H
#define LAUNCHER_STATUS_H

#include <string>
#include <string_view>

namespace launcher {

namespace status {
// Looking for updates: the update index is being fetched.
inline constexpr const wchar_t* kReadyUpdate = L"READY_UPDATE.";
// A patch archive is downloading; show the transfer's progress and rate.
inline constexpr const wchar_t* kDownloading = L"DOWNLOADING.";
// The downloaded archive is being verified against its sealed digest.
inline constexpr const wchar_t* kArrangement = L"ARRANGEMENT.";
// The archive is being unpacked into the installation. No final period.
inline constexpr const wchar_t* kExtracting = L"EXTRACTING";
// A check of the installed files (and repair of damaged ones) has begun.
inline constexpr const wchar_t* kFileCheckStart = L"FILE_CHECK_START.";
// The game is current and may be played.
inline constexpr const wchar_t* kUpdateComplete = L"UPDATE_COMPLETE.";
// The update or the file check failed; may be followed by a failure detail.
inline constexpr const wchar_t* kUpdateError = L"UPDATE_ERROR.";
// What precedes the number in a failure detail: "UPDATE_ERROR.code : 4".
inline constexpr const wchar_t* kFailureCodePrefix = L"code : ";
}  // namespace status

// The failure codes of "UPDATE_ERROR.code : N". An "UPDATE_ERROR." without a
// code is a failure no code names; the log explains it. Later launchers may
// add codes: a UI shows one it does not know as its number.
namespace failure {
// The archive's seal in the update index is not Base64: the index is
// damaged. Show: the update's seal is damaged.
inline constexpr int kSealNotBase64 = 1;
// The seal does not open with this installation's key (wrong or missing
// seal.private_key). Show: the update's seal could not be verified.
inline constexpr int kSealNotOpened = 2;
// The downloaded archive could not be read to compute its digest.
// Show: the downloaded update could not be read.
inline constexpr int kArchiveUnreadable = 3;
// The archive's digest differs from the sealed one: damaged or forged in
// transit. Show: the downloaded update is damaged.
inline constexpr int kDigestMismatch = 4;
// Neither update server delivered the update index. Show: the update
// servers could not be reached.
inline constexpr int kIndexUnavailable = 5;
// A version's torrent file could not be fetched from either server.
// Show: the update could not be downloaded.
inline constexpr int kTorrentFileUnavailable = 6;
// A version's archive arrived neither through the swarm nor over HTTP.
// Show: the update could not be downloaded.
inline constexpr int kArchiveUnavailable = 7;
// The installed version could not be recorded (launcher/version.cfg); the
// next start applies the version again. Show: the update could not be saved.
inline constexpr int kRecordNotWritten = 8;
// The disk holding the installation is too full for the next step; the log
// says how much is needed and free. Show: not enough disk space.
inline constexpr int kNotEnoughSpace = 9;
// The file check's list (FileInfo.dat) could not be fetched from either
// server. Show: the list of game files could not be downloaded.
inline constexpr int kFileListUnavailable = 10;
// The file list arrived but cannot be used (wrong mask, damaged, not a
// list). Show: the list of game files is damaged.
inline constexpr int kFileListUnusable = 11;
// The file check found damaged files and could not repair them all, or an
// update could not fetch whole a file its delta archive could not patch;
// the log names each one. Show: some game files could not be repaired.
inline constexpr int kRepairFailed = 12;
// The installation folder cannot be written (a read-only file system, no
// permission); the log names the folder and the reason. Show: the game
// folder cannot be written.
inline constexpr int kInstallationNotWritable = 13;
// Signed releases (an installation whose operator signs them): neither
// update server delivered the release manifest and its signature. Show: the
// update servers could not be reached.
inline constexpr int kManifestUnavailable = 14;
// The release manifest is not signed by a key this installation trusts, or
// is damaged. Show: the update is not signed by the game's publisher.
inline constexpr int kManifestNotTrusted = 15;
// The release manifest has expired: a server is handing out an old,
// frozen release; or it expires more than 400 days ahead, which would let
// a server freeze installations on it that long. Show: the update servers
// are out of date.
inline constexpr int kManifestExpired = 16;
// The release manifest is older than one this installation has already
// accepted (a rollback). Show: the update servers offer an older release.
inline constexpr int kManifestRolledBack = 17;
// A fetched file (index, torrent, archive, file list, repair, program file)
// does not match the signed release manifest, is not listed in it, or is
// longer than listed; the log names the file and the check. Nothing of it
// was used. Show: a downloaded file is not the publisher's.
inline constexpr int kFileNotAsSigned = 18;
// Unpacking failed: kExtractionFailed alone when the archive module is
// missing, else kExtractionFailed + the module's ARCHIVE_ERROR_ code
// (launcher/archive_module.h), e.g. 23 for a corrupt archive, 24 for an
// entry that could not be written, 25 for an entry refused as unsafe. The
// log names the entry where the module said which. Show: the update could
// not be installed.
inline constexpr int kExtractionFailed = 20;
// The highest code of unpacking: kExtractionFailed + the highest
// ARCHIVE_ERROR_ code a module may report.
inline constexpr int kExtractionFailedLast = 29;
}  // namespace failure

// Answer of askUser() that means yes; any other answer means no.
inline constexpr int kAskUserYes = 0x4000;

// Questions passed to askUser().
// Another launcher of this user runs: end it? Yes ends it, no ends this one.
inline constexpr int kQuestionEndOtherLauncher = 0;
// The installation is older than every patch on offer and cannot be brought
// up to date; the answer is not used (show a notice: reinstall the game).
inline constexpr int kQuestionTooOld = 1;

// Reasons passed to shouldStop(). A nonzero answer means stop.
// The installation is older than every patch on offer: stop the update?
// Stopping leads to kQuestionTooOld; going on tries the patches anyway.
inline constexpr int kReasonTooOld = 0;
// Asked once at start-up, before anything else runs: stop the launcher?
inline constexpr int kReasonStartup = 1;

// True when status ends an update or a file check, successfully or not.
inline bool endsUpdate(std::wstring_view statusText) {
  return statusText == status::kUpdateComplete || statusText.starts_with(status::kUpdateError);
}

// "UPDATE_ERROR.code : N", the status that ends a failure with its code.
inline std::wstring failureStatus(int code) {
  return std::wstring(status::kUpdateError) + status::kFailureCodePrefix + std::to_wstring(code);
}

// The N of "UPDATE_ERROR.code : N" (spaces around the detail are allowed);
// 0 for any other status, and for a number that is missing, not decimal or
// out of range.
inline int failureCode(std::wstring_view statusText) {
  constexpr std::wstring_view error(status::kUpdateError);
  constexpr std::wstring_view prefix(status::kFailureCodePrefix);
  if (!statusText.starts_with(error)) return 0;
  std::wstring_view rest = statusText.substr(error.size());
  while (!rest.empty() && rest.front() == L' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == L' ') rest.remove_suffix(1);
  if (!rest.starts_with(prefix)) return 0;
  rest.remove_prefix(prefix.size());
  if (rest.empty() || rest.size() > 9) return 0;
  int code = 0;
  for (wchar_t c : rest) {
    if (c < L'0' || c > L'9') return 0;
    code = code * 10 + static_cast<int>(c - L'0');
  }
  return code;
}

}  // namespace launcher

// Module sources written before the namespace name these unqualified.
using launcher::kAskUserYes;
using launcher::kQuestionEndOtherLauncher;
using launcher::kQuestionTooOld;
using launcher::kReasonStartup;
using launcher::kReasonTooOld;

#endif  // LAUNCHER_STATUS_H

// The status words the update engine sends through setStatus. The UI module
// maps them to its own texts; some are sent with a detail appended
// ("UPDATE_ERROR." followed directly by "code : 2"). Read-only, any thread.
#ifndef LAUNCHER_SHELL_STATUS_WORDS_H
#define LAUNCHER_SHELL_STATUS_WORDS_H

namespace status {
inline constexpr const wchar_t* kReadyUpdate = L"READY_UPDATE.";
inline constexpr const wchar_t* kDownloading = L"DOWNLOADING.";
inline constexpr const wchar_t* kArrangement = L"ARRANGEMENT.";
inline constexpr const wchar_t* kExtracting = L"EXTRACTING";  // no final period
inline constexpr const wchar_t* kFileCheckStart = L"FILE_CHECK_START.";
inline constexpr const wchar_t* kUpdateComplete = L"UPDATE_COMPLETE.";
inline constexpr const wchar_t* kUpdateError = L"UPDATE_ERROR.";
}  // namespace status

#endif  // LAUNCHER_SHELL_STATUS_WORDS_H

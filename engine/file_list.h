// The operator's file list of the integrity check, once unpacked: a sequence
// of records, each a 2-byte name length, the name, then 16 bytes (crc, size
// and 8 bytes the check does not use), all little-endian. This file owns
// reading such a file into a FileInfoMap and turning a record's name into
// the name the check works with.
//
// Called by the file check (file-check thread). Stateless; any thread.
#ifndef LAUNCHER_ENGINE_FILE_LIST_H
#define LAUNCHER_ENGINE_FILE_LIST_H

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// The longest name a record may carry; a longer one ends the list.
inline constexpr size_t kMaxFileListName = 259;

struct FileInfoValue {
  uint32_t crc = 0;   // CRC-32 register value without the final inversion
  uint32_t size = 0;  // 0 when the name was listed more than once
  std::array<uint8_t, 8> extra{};
  // The name was listed before: size was set to 0 and says nothing.
  bool repeated = false;
};

// Keyed by the processed name (processFileListName).
using FileInfoMap = std::unordered_map<std::wstring, FileInfoValue>;

// Backslashes become slashes, the narrow text is widened, then the first
// "sa/" (wherever it stands) is removed.
std::wstring processFileListName(std::string_view recorded);

// Reads the records of the file at path into map while *running is set (a
// null running never stops). The list ends at a name length of 0, at a
// length above kMaxFileListName, at the end of the file, and at a record cut
// short (which is dropped). A name seen before gets the later record with
// its size set to 0. False when the file cannot be opened (map untouched).
bool readFileList(const std::string& path, const std::atomic<int>* running, FileInfoMap& map);

#endif  // LAUNCHER_ENGINE_FILE_LIST_H

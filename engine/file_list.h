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

// The most records readFileList takes by default. Each becomes an entry of
// the map (a few hundred bytes with its name) and a file to examine; a
// million is dozens of times the files of a large installation and keeps
// the map, with the unpacked list's own size cap (inflate_file.h), to a few
// hundred MB at worst.
inline constexpr size_t kMaxFileListRecords = 1'000'000;

struct FileInfoValue {
  uint32_t crc = 0;   // CRC-32 register value without the final inversion
  uint32_t size = 0;  // 0 when the name was listed more than once
  std::array<uint8_t, 8> extra{};
  // The name was listed before: size was set to 0 and says nothing.
  bool repeated = false;
  // The largest size any record of the name lists (size itself for a name
  // listed once): no download of the file may be longer.
  uint32_t largestSize = 0;
};

// Keyed by the processed name (processFileListName).
using FileInfoMap = std::unordered_map<std::wstring, FileInfoValue>;

// Backslashes become slashes, the narrow text is widened, then the first
// "sa/" (wherever it stands) is removed.
std::wstring processFileListName(std::string_view recorded);

// Why readFileList stopped reading.
enum class FileListEnd {
  kEndOfFile,       // the file ended where a record would begin
  kZeroLength,      // a name length of 0: the list's own end mark
  kNameTooLong,     // a name length above kMaxFileListName
  kCutShort,        // the file ended inside a record, which was dropped
  kStopped,         // *running cleared
  kTooManyRecords,  // a complete record followed the maxRecords-th one: the list is refused
};

// What readFileList saw, for telling a list from a file that is none.
struct FileListReading {
  size_t records = 0;  // complete records read, repeated names included
  FileListEnd end = FileListEnd::kEndOfFile;
  size_t tooLongName = 0;  // the name length that ended the list, for kNameTooLong
};

// Reads the records of the file at path into map while *running is set (a
// null running never stops). The list ends at a name length of 0, at a
// length above kMaxFileListName, at the end of the file, and at a record cut
// short (which is dropped). A name seen before gets the later record with
// its size set to 0 (and largestSize the largest of their sizes). False
// when the file cannot be opened (map untouched).
// When reading is given, it receives how many records were read and why the
// reading stopped.
//
// At most maxRecords records are read (repeated names count each time): a
// further complete record ends the reading with kTooManyRecords, and the
// caller must not use the list, which is cut short.
bool readFileList(const std::string& path, const std::atomic<int>* running, FileInfoMap& map,
                  FileListReading* reading = nullptr, size_t maxRecords = kMaxFileListRecords);

// True when what readFileList read is a file list: at least one complete
// record, or the end mark (a name length of 0) as the very first field,
// which is the empty list the publishing tool writes for an empty folder.
// An empty text, a first name length above kMaxFileListName or a first
// record cut short is no list: that is what a wrong mask or a damaged upload
// unpacks to, and reading it as "nothing listed" would call every
// installation good. A reading that was stopped says nothing either way and
// counts as a list. A reading that ended at kTooManyRecords is refused by
// the caller for its size, whatever this says.
bool isFileList(const FileListReading& reading);

#endif  // LAUNCHER_ENGINE_FILE_LIST_H

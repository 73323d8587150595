/*
 * Turns the unpacked list into map entries, one record at a time. Each pass of the loop checks the
 * name length before it reads the name, folds the name into a key, then merges the record with any
 * entry already under that key. The reason the loop ended travels separately from the return
 * value, so a caller needs both that and isFileList to judge the result.
 */
#include "engine/file_list.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/file_io.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"

namespace {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Bytes 78 56 34 12 give 0x12345678 on any host. Each byte is widened before its shift, so a high
// top byte never reaches the sign bit of an int.
uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool keepReading(const std::atomic<int>* running) { return running == nullptr || running->load() != 0; }

}  // namespace

std::wstring processFileListName(std::string_view recorded) {
  std::string name(recorded);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::wstring wide = platform::widen(name);
  // "data\sa\x.txt" ends as "data/x.txt". The search needs the slashes already converted, and two
  // different recorded names can end as one key.
  size_t prefix = wide.find(L"sa/");
  if (prefix != std::wstring::npos) wide.erase(prefix, 3);
  return wide;
}

bool readFileList(const std::string& path, const std::atomic<int>* running, FileInfoMap& map,
                  FileListReading* reading, size_t maxRecords) {
  // A FIFO or device in the list's place is refused without a wait.
  platform::RegularFile opened = platform::openRegularFile(path);
  if (!opened) return false;
  std::unique_ptr<std::FILE, FileClose> file(platform::openStream(opened.descriptor(), "rb"));
  if (!file) return false;
  opened.release();  // the stream closes it now
  FileListReading seen;
  // Every break below sets its own reason, so this one survives only when the loop condition ends
  // the reading.
  seen.end = FileListEnd::kStopped;
  // One small read per field, as the records are laid out; the stream's
  // buffer makes them cheap.
  char name[kMaxFileListName];
  while (keepReading(running)) {
    unsigned char length[2];
    size_t got = std::fread(length, 1, sizeof length, file.get());
    if (got != sizeof length) {
      seen.end = got == 0 ? FileListEnd::kEndOfFile : FileListEnd::kCutShort;
      break;
    }
    // Bytes 03 01 give 259, the longest name the buffer holds.
    size_t nameLength = static_cast<size_t>(length[0]) | static_cast<size_t>(length[1]) << 8;
    if (nameLength == 0) {
      seen.end = FileListEnd::kZeroLength;
      break;
    }
    if (nameLength > kMaxFileListName) {
      seen.end = FileListEnd::kNameTooLong;
      seen.tooLongName = nameLength;
      break;
    }
    unsigned char fields[16];
    if (std::fread(name, 1, nameLength, file.get()) != nameLength ||
        std::fread(fields, 1, sizeof fields, file.get()) != sizeof fields) {
      seen.end = FileListEnd::kCutShort;
      break;
    }
    // Only a whole record beyond the cap ends the list so: a list of
    // exactly maxRecords records is whole, whatever follows them.
    if (seen.records == maxRecords) {
      seen.end = FileListEnd::kTooManyRecords;
      break;
    }

    FileInfoValue value;
    value.crc = littleEndian32(fields);
    value.size = littleEndian32(fields + 4);
    std::copy(fields + 8, fields + 16, value.extra.begin());
    value.largestSize = value.size;
    std::wstring key = processFileListName(std::string_view(name, nameLength));
    // Sizes 100, 300, 200 under one key leave largestSize 300 and the last record's crc. Entries
    // the caller left in map count as earlier ones too.
    if (auto earlier = map.find(key); earlier != map.end()) {
      value.largestSize = std::max(value.largestSize, earlier->second.largestSize);
      value.size = 0;
      value.repeated = true;
    }
    map[key] = value;
    ++seen.records;
  }
  if (reading != nullptr) *reading = seen;
  return true;
}

bool isFileList(const FileListReading& reading) {
  return reading.records > 0 || reading.end == FileListEnd::kZeroLength ||
         reading.end == FileListEnd::kStopped;
}

/*
 * Describes the files of a folder in a compact binary list and writes it compressed.
 * buildFileRecords collects and sorts the paths, then appends one record per file with its
 * checksum and size. maskedDeflate compresses the finished stream and masks its start, and
 * writeFileList joins both and stores the result atomically. The list is built fully in memory, so
 * a failing file leaves the existing output untouched.
 */
#include "file_list_writer.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "atomic_file.h"
#include "engine/crc32.h"
#include "platform/text_encoding.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

// Three bytes for the "sa/" prefix plus 256 for the relative path.
constexpr size_t kMaxNameBytes = 259;

// Lowest byte first: 0x0102 in 2 bytes is written as 02 01.
void putLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

bool buildFileRecords(const fs::path& folder, std::string& records, std::string* error,
                      const ProgressFn& progress) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("not a folder: " + folder.string());
  std::vector<fs::path> files;
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files.push_back(it->path());
    total += it->file_size();
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  // Sorted because directory iteration has no defined order; the same folder then gives the same
  // records.
  std::sort(files.begin(), files.end());

  buildCrcTable();
  records.clear();
  uint64_t done = 0;
  for (const fs::path& file : files) {
    std::string name = "sa/" + fs::relative(file, folder).generic_string();
    if (name.size() > kMaxNameBytes) return fail("name longer than 256 bytes: " + name.substr(3));
    uint32_t size = 0;
    uint32_t crc = 0;
    if (fileCrc(platform::widen(file.string()), size, crc) != 0) return fail("cannot read " + file.string());
    // The record has only 32 bits for the size, so a larger file is refused instead of being
    // listed with a cut-off value.
    if (fs::file_size(file, ec) > UINT32_MAX) return fail("file of 4 GiB or more: " + file.string());
    // "a.txt" becomes "sa/a.txt", 8 bytes, and its record takes 2 + 8 + 4 + 4 + 8 = 26 bytes.
    putLe(records, name.size(), 2);
    records += name;
    putLe(records, crc, 4);
    putLe(records, size, 4);
    putLe(records, 0, 8);
    done += size;
    if (progress) progress(done, total);
  }
  // A real name has at least the prefix, so length 0 can only mean the end. An empty folder yields
  // just these two bytes.
  putLe(records, 0, 2);
  return true;
}

std::string maskedDeflate(const std::string& data, const std::array<uint8_t, 4>& mask) {
  z_stream stream{};
  // Negative window bits select raw DEFLATE, without the zlib header and checksum.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible result, so a single deflate call with Z_FINISH has
  // enough room.
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Masking comes after compression and changes no lengths; XOR with the same four bytes restores
  // the stream.
  for (size_t i = 0; i < 4 && i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i]);
  return out;
}

bool writeFileList(const fs::path& folder, const fs::path& output, const std::array<uint8_t, 4>& mask,
                   std::string* error, const ProgressFn& progress) {
  std::string records;
  if (!buildFileRecords(folder, records, error, progress)) return false;
  return writeFileAtomically(output, maskedDeflate(records, mask), error);
}

}  // namespace publish

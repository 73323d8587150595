// Building the operator's file list the way it is served, for the file-check
// tests: records (2-byte name length, name, crc, size, 8 unused bytes, all
// little-endian), compressed as raw DEFLATE, first four bytes masked. The
// CRC values come from zlib, independently of the launcher's own code.
#ifndef LAUNCHER_TESTS_FILE_CHECK_FILE_LIST_FIXTURE_H
#define LAUNCHER_TESTS_FILE_CHECK_FILE_LIST_FIXTURE_H

#include <zlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct ListRecord {
  std::string name;
  uint32_t crc = 0;
  uint32_t size = 0;
};

// The list's form of a CRC: the usual CRC-32 without its final inversion.
inline uint32_t listCrc(const std::string& content) {
  return ~static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

// The record that matches content.
inline ListRecord recordFor(const std::string& name, const std::string& content) {
  return {name, listCrc(content), static_cast<uint32_t>(content.size())};
}

inline void putLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// The records, without a terminating record.
inline std::string encodeRecords(const std::vector<ListRecord>& records) {
  std::string out;
  for (const ListRecord& record : records) {
    putLittleEndian(out, static_cast<uint32_t>(record.name.size()), 2);
    out += record.name;
    putLittleEndian(out, record.crc, 4);
    putLittleEndian(out, record.size, 4);
    out.append("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  }
  return out;
}

// The encoded record, times times over: a list that deflates far better
// than real names do.
inline std::string repeatRecords(const ListRecord& record, size_t times) {
  const std::string one = encodeRecords({record});
  std::string out;
  out.reserve(one.size() * times);
  for (size_t i = 0; i < times; ++i) out += one;
  return out;
}

inline std::string maskedDeflate(const std::string& plain, const std::array<uint8_t, 4>& mask) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  for (size_t i = 0; i < mask.size() && i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i]);
  return out;
}

#endif  // LAUNCHER_TESTS_FILE_CHECK_FILE_LIST_FIXTURE_H

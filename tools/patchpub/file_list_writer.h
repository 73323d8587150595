// The integrity check's file list of an installation folder: one record per
// file (u16 name length, name, u32 CRC register without final inversion, u32
// size, 8 zero bytes; little-endian), a zero length at the end, compressed as
// raw DEFLATE with its first four bytes XOR-ed with the mask.
//
// Every name is written as "sa/" followed by the path relative to the folder
// with "/" separators: the launcher removes the first "sa/" of each name, so
// the prefix keeps names that themselves contain "sa/" (such as "visa/x")
// intact.
#ifndef LAUNCHER_TOOLS_PATCHPUB_FILE_LIST_WRITER_H
#define LAUNCHER_TOOLS_PATCHPUB_FILE_LIST_WRITER_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "archive_writer.h"

namespace publish {

// The inflated record stream of folder (for tests and for writeFileList).
bool buildFileRecords(const std::filesystem::path& folder, std::string& records, std::string* error,
                      const ProgressFn& progress = {});

// Raw DEFLATE of data with the first four bytes masked.
std::string maskedDeflate(const std::string& data, const std::array<uint8_t, 4>& mask);

bool writeFileList(const std::filesystem::path& folder, const std::filesystem::path& output,
                   const std::array<uint8_t, 4>& mask, std::string* error, const ProgressFn& progress = {});

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_FILE_LIST_WRITER_H

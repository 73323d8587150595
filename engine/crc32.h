// CRC-32 values of installed files, in the form the operator's file list
// stores them: the reflected CRC-32 of polynomial 0xEDB88320 (as in zlib and
// PNG) started at 0xFFFFFFFF and read out without the final inversion, so a
// value is the bitwise complement of the usual CRC-32 ("123456789" gives
// 0x340BC6D9, an empty file 0xFFFFFFFF).
//
// The lookup table is process-wide. buildCrcTable fills it once (the engine's
// constructor calls it; later calls, from any thread, wait for the first and
// change nothing); afterwards it is only read. crcUpdate feeds bytes one
// table lookup at a time. fileCrc does not use the table: the file check runs
// over whole installations, so it uses the machine's carry-less multiply
// CRC-32 code, which gives the same value more than an order of magnitude
// faster.
//
// Callers: the file integrity check (file-check thread), tests and tools.
// Every function is safe on any thread once buildCrcTable has returned.
#ifndef LAUNCHER_ENGINE_CRC32_H
#define LAUNCHER_ENGINE_CRC32_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

void buildCrcTable();
// The table buildCrcTable filled (all zero before).
const std::array<uint32_t, 256>& crcTable();

// crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8) for each byte. Needs the table.
void crcUpdate(uint32_t& crc, const unsigned char* bytes, size_t count);

// Results of fileCrc.
inline constexpr int kFileCrcDone = 0;
// The file's folder exists but the file does not.
inline constexpr int kFileCrcNotFound = 1;
// Anything else: a missing folder, a path through a file, a folder instead of
// a file, no permission, a read error.
inline constexpr int kFileCrcOtherError = 2;

// Sets crc to kCrcStart, then on success size to the low 32 bits of the
// file's size and crc to the value of the whole content. size is untouched
// when the file cannot be opened.
int fileCrc(const std::wstring& path, uint32_t& size, uint32_t& crc);

#endif  // LAUNCHER_ENGINE_CRC32_H

/*
 * Known values pin the byte-wise CRC-32 register first, and that register then serves as the
 * reference for fileCrc on contents that have no published value. The fixture builds the lookup
 * table before each test, ahead of any use of it. The file tests also fix what fileCrc leaves in
 * its two outputs when a file cannot be opened.
 */
#include "engine/crc32.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "support/temp_install.h"

namespace {

// Returns the raw register, so empty input gives kCrcStart back unchanged.
uint32_t crcOf(const std::string& bytes) {
  uint32_t crc = kCrcStart;
  crcUpdate(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return crc;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// run and a failure can be repeated.
std::string pseudoRandom(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class Crc32Test : public ::testing::Test {
 protected:
  void SetUp() override { buildCrcTable(); }
  TempInstall install;
};

// Entry 128 is the polynomial itself: its single bit is shifted down seven times without a change,
// and the eighth step shifts it out and folds the polynomial into zero.
TEST_F(Crc32Test, TableHoldsTheReflectedPolynomial) {
  const auto& table = crcTable();
  EXPECT_EQ(table[0], 0x00000000u);
  EXPECT_EQ(table[1], 0x77073096u);
  EXPECT_EQ(table[128], 0xEDB88320u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);
}

// The register without the final inversion: the complement of the usual
// CRC-32 check values.
struct KnownCrc {
  std::string text;
  uint32_t value;
};
// For "123456789" the usual check value is 0xCBF43926, and its complement is 0x340BC6D9.
const KnownCrc kKnown[] = {
    {"", 0xFFFFFFFFu},
    {"123456789", 0x340BC6D9u},
    {"abc", 0xCADBBE3Du},
};

TEST_F(Crc32Test, RegisterAndFileGiveTheKnownValues) {
  for (const KnownCrc& known : kKnown) {
    SCOPED_TRACE(known.text);
    EXPECT_EQ(crcOf(known.text), known.value);
    install.write("data/known.bin", known.text);
    // Both outputs start at values that no row expects, so an output left unset fails the check.
    uint32_t size = 0xDEADBEEF;
    uint32_t crc = 0;
    ASSERT_EQ(fileCrc(install.path("data/known.bin").wstring(), size, crc), kFileCrcDone);
    EXPECT_EQ(size, known.text.size());
    EXPECT_EQ(crc, known.value);
  }
}

// fileCrc reads in large blocks through another implementation; sizes around
// the block and vector widths must give the byte-wise register.
TEST_F(Crc32Test, FileMatchesByteWiseRegisterAcrossBlockBoundaries) {
  const size_t sizes[] = {
      1, 15, 16, 63, 64, 65, 4095, (1u << 20) - 1, 1u << 20, (1u << 20) + 7, (3u << 20) + 1};
  uint32_t seed = 1;
  for (size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    std::string content = pseudoRandom(bytes, seed++);
    install.write("data/random.bin", content);
    uint32_t size = 0;
    uint32_t crc = 0;
    ASSERT_EQ(fileCrc(install.path("data/random.bin").wstring(), size, crc), kFileCrcDone);
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(crc, crcOf(content));
  }
}

// Only a missing last name in an existing folder counts as not found. A missing parent, a file
// used as a folder and a folder itself are all other errors. The register is still reset to its
// start value in each case, while the size keeps the caller's 77.
TEST_F(Crc32Test, OpenFailuresTellAMissingFileFromOtherErrors) {
  install.write("data/present.bin", "x");
  ::mkdir(install.path("data/folder").c_str(), 0755);
  struct Case {
    const char* relative;
    int result;
  };
  const Case cases[] = {
      {"data/absent.bin", kFileCrcNotFound},
      {"nofolder/absent.bin", kFileCrcOtherError},
      {"data/present.bin/below.bin", kFileCrcOtherError},
      {"data/folder", kFileCrcOtherError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    uint32_t size = 77;
    uint32_t crc = 0;
    EXPECT_EQ(fileCrc(install.path(c.relative).wstring(), size, crc), c.result);
    EXPECT_EQ(size, 77u) << "size is set only for an opened file";
    EXPECT_EQ(crc, kCrcStart);
  }
}

}  // namespace

/*
 * Checks digestFile against known SHA-1 and SHA-256 values, its size limit, its refusals and what
 * it leaves running. The tests repeat each case for the three entries of kEveryKind, so a path
 * that works for one digest alone can't hide a fault in the other or in both together. Files are
 * made in a TempInstall, while /proc/self/maps and /dev/zero stand for inputs whose reported size
 * says nothing useful. The expected digests of generated content come from one-shot hashing of the
 * same bytes in memory.
 */
#include "engine/file_digests.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/seal_for_tests.h"
#include "support/temp_install.h"
#include "support/thread_count.h"

namespace {

constexpr unsigned kEveryKind[] = {kDigestSha1, kDigestSha256, kDigestBoth};

// Upper-case hex, the form the expected digests below are written in.
std::string hexOf(const uint8_t* bytes, size_t count) {
  std::string hex;
  // The encoder owns the sink and deletes it; the sink only refers to hex, which therefore has to
  // outlive the encoder.
  CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), true);
  encoder.Put(bytes, count);
  encoder.MessageEnd();
  return hex;
}

std::string sha256HexForTest(const std::string& content) {
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const uint8_t*>(content.data()),
                                     content.size());
  return hexOf(digest, sizeof digest);
}

// Pseudo-random bytes, so that a block hashed twice or out of order changes the digest.
std::string noise(size_t size) {
  // The fixed seed gives the same bytes on each run, and a shorter result is a prefix of a longer
  // one.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Counts the entries of /proc/self/fd without "." and "..". The descriptor that opendir itself
// holds is counted too, so the number is meaningful only against another result of this function.
// Returns -1 when the folder can't be opened.
int openDescriptors() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = ::readdir(fds))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(fds);
  return count;
}

TEST(DigestFile, GivesKnownDigestsForEveryKind) {
  TempInstall install;
  struct Case {
    const char* name;
    std::string content;
    std::string sha1;
    std::string sha256;
  };
  const std::string uneven = noise((3u << 20) + 5);  // more than the ring holds, not whole blocks
  const std::string whole = noise(2u << 20);         // the end falls on a block boundary
  const Case cases[] = {
      {"empty", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D",
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"3 MiB + 5", uneven, sha1HexForTest(uneven), sha256HexForTest(uneven)},
      {"2 MiB", whole, sha1HexForTest(whole), sha256HexForTest(whole)},
  };
  for (const Case& c : cases) {
    install.write("file.bin", c.content);
    for (unsigned kinds : kEveryKind) {
      SCOPED_TRACE(std::string(c.name) + ", kinds " + std::to_string(kinds));
      FileDigests digests;
      ASSERT_TRUE(digestFile(install.path("file.bin").string(), kinds, digests));
      EXPECT_EQ(digests.size, c.content.size());
      // A kind that was not asked for must leave its field untouched: sha1Hex empty, and the 32
      // bytes of sha256 zero, which is 64 digits in hex.
      EXPECT_EQ(digests.sha1Hex, (kinds & kDigestSha1) != 0 ? c.sha1 : "");
      EXPECT_EQ(hexOf(digests.sha256.data(), digests.sha256.size()),
                (kinds & kDigestSha256) != 0 ? c.sha256 : std::string(64, '0'));
    }
  }
}

// A limit of 0 means none. Past a limit the size reported is the limit plus one, not the true
// length: /proc/self/maps with limit 100 gives 101.
TEST(DigestFile, FailsPastMaxSizeWithTheSizeOneOver) {
  TempInstall install;
  const uint64_t big = (2u << 20) + 1;
  install.write("small.bin", "abc");
  install.write("big.bin", noise(big));
  struct Case {
    std::string path;
    uint64_t maxSize;
    bool ok;
    uint64_t size;
  };
  const Case cases[] = {
      {install.path("small.bin").string(), 3, true, 3},
      {install.path("small.bin").string(), 2, false, 3},
      {install.path("big.bin").string(), big, true, big},
      {install.path("big.bin").string(), big - 1, false, big},
      {install.path("big.bin").string(), 0, true, big},
      // A kernel file says 0 for its size, whatever it holds: the reads
      // themselves must stop.
      {"/proc/self/maps", 100, false, 101},
      // A device is no file to digest: refused before a read, and a read of
      // it would never end.
      {"/dev/zero", (1u << 20) + 7, false, 0},
  };
  for (const Case& c : cases) {
    for (unsigned kinds : kEveryKind) {
      SCOPED_TRACE(c.path + " limit " + std::to_string(c.maxSize) + ", kinds " + std::to_string(kinds));
      FileDigests digests;
      EXPECT_EQ(digestFile(c.path, kinds, digests, c.maxSize), c.ok);
      EXPECT_EQ(digests.size, c.size);
    }
  }
}

TEST(DigestFile, FailsOnAMissingFileAndAFolder) {
  TempInstall install;
  for (const std::string& path : {install.path("absent.bin").string(), install.root().string()}) {
    for (unsigned kinds : kEveryKind) {
      SCOPED_TRACE(path + ", kinds " + std::to_string(kinds));
      FileDigests digests;
      EXPECT_FALSE(digestFile(path, kinds, digests));
      EXPECT_EQ(digests.size, 0u);
    }
  }
}

TEST(DigestFile, LeavesNoThreadOrDescriptorBehind) {
  TempInstall install;
  install.write("file.bin", noise((1u << 20) + 3));
  const int threads = threadCount();
  const int descriptors = openDescriptors();
  // Two failed counts of -1 would compare equal at the end, so the starting counts must be real
  // ones.
  ASSERT_GT(threads, 0);
  ASSERT_GT(descriptors, 0);
  struct Case {
    std::string path;
    uint64_t maxSize;
  };
  const Case cases[] = {
      {install.path("file.bin").string(), 0},  // read to the end
      {install.path("file.bin").string(), 5},  // refused before a read
      {"/proc/self/maps", 100},                // stopped by its reads
      {"/dev/zero", (1u << 20) + 7},           // a device: refused
      {install.root().string(), 0},            // a folder
  };
  for (const Case& c : cases) {
    for (unsigned kinds : kEveryKind) {
      FileDigests digests;
      // The result is ignored on purpose: four of the five cases fail, and each early way out has
      // to clean up as the full read does.
      digestFile(c.path, kinds, digests, c.maxSize);
    }
  }
  EXPECT_EQ(threadCountDownTo(threads), threads);
  EXPECT_EQ(openDescriptors(), descriptors);
}

}  // namespace

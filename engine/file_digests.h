// Digests of one file from one read: the SHA-1 of the sealed digest and the
// SHA-256 of the release manifest, and the file's size. When both digests
// are asked for, each block is read once and the two hashes run on two
// threads of this call over the same buffers, so the check of a signed
// archive costs about as much as the slower hash alone rather than the sum.
//
// Stateless; any thread (the logic and file-check threads). The threads a
// call starts are joined before it returns; when they cannot be started, the
// call hashes on its own thread instead, with the same result. A single kind
// is hashed on the calling thread. Nothing here throws.
#ifndef LAUNCHER_ENGINE_FILE_DIGESTS_H
#define LAUNCHER_ENGINE_FILE_DIGESTS_H

#include <array>
#include <cstdint>
#include <string>

struct FileDigests {
  std::string sha1Hex;               // 40 upper-case hexadecimal characters, when asked for
  std::array<uint8_t, 32> sha256{};  // when asked for
  uint64_t size = 0;                 // bytes read: the file's size on success
};

enum DigestKinds : unsigned {
  kDigestSha1 = 1,
  kDigestSha256 = 2,
  kDigestBoth = kDigestSha1 | kDigestSha256,
};

// Reads the file at path to its end once and fills the digests asked for and
// size. False (out unspecified) when the file cannot be opened or a read
// fails before the end. A file longer than maxSize is not read to its end:
// false as well, with size set to maxSize + 1, so a caller can say why
// (0 means no limit).
bool digestFile(const std::string& path, unsigned kinds, FileDigests& out, uint64_t maxSize = 0);

#endif  // LAUNCHER_ENGINE_FILE_DIGESTS_H

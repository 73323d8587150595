/*
 * A sealed digest is the upper-case SHA-1 hex of a file, encrypted with an RSA public key and
 * written as Base64. Opening it runs the other way: base64Decode, then rsaDecrypt with the loaded
 * private key, then a comparison with the file's own digest. The tests check each step alone and
 * then the whole path, which returns 0 or a failure code. The loaded key is shared by the whole
 * process, so the fixture loads it again before each test, and a test may unload or replace it
 * freely.
 */
#include "engine/sealed_digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/file_digests.h"
#include "launcher/status.h"
#include "support/seal_for_tests.h"
#include "support/temp_install.h"

namespace {

// Two key pairs made for this run; the second stands for "another key".
class SealedDigestTest : public ::testing::Test {
 protected:
  // Making RSA keys is slow, so both pairs are made once for the suite and only read by the tests.
  static void SetUpTestSuite() {
    ours = new TestKeyPair(generateTestKeyPair());
    other = new TestKeyPair(generateTestKeyPair());
  }
  static void TearDownTestSuite() {
    delete ours;
    delete other;
    // Unloads the key, so that tests running later in the same process do not inherit it.
    loadPrivateKey("");
  }
  // A failed assertion here keeps the test body from running, so no test goes on without the key
  // it expects.
  void SetUp() override { ASSERT_TRUE(loadPrivateKey(ours->privateKeyHex)); }

  static TestKeyPair* ours;
  static TestKeyPair* other;
  TempInstall install;
};
TestKeyPair* SealedDigestTest::ours = nullptr;
TestKeyPair* SealedDigestTest::other = nullptr;

// The inner cast is needed because tolower is undefined for negative values, which a plain char
// may hold.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(SealedDigestTest, FileDigestGivesKnownUpperCaseHex) {
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      // More than two read blocks, not a multiple of one.
      {std::string((2u << 20) + 3, 'z'), sha1HexForTest(std::string((2u << 20) + 3, 'z'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    install.write("file.bin", c.content);
    std::string digest;
    ASSERT_TRUE(fileDigestHex(install.path("file.bin").string(), digest));
    EXPECT_EQ(digest, c.digest);
  }
}

// The same string is used for both calls and has to be still empty after them, so a failure never
// leaves a partial digest.
TEST_F(SealedDigestTest, FileDigestOfAMissingFileFails) {
  std::string digest;
  EXPECT_FALSE(fileDigestHex(install.path("absent.bin").string(), digest));
  EXPECT_FALSE(fileDigestHex(install.root().string(), digest)) << "a folder cannot be read";
  EXPECT_EQ(digest, "");
}

// Decoding never reports an error here: text without a single valid character gives success and no
// bytes. A broken seal is therefore noticed only at decryption. Padding is optional: the six
// characters of "YWJjZA" carry 36 bits, which make four bytes, and the last four bits are dropped.
TEST_F(SealedDigestTest, Base64SkipsCharactersOutsideTheAlphabet) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"YWJj", "abc"},    {"YW\nJj\r\n", "abc"}, {"YWJjZA==", "abcd"},
      {"YWJjZA", "abcd"}, {" Y W J j ", "abc"},  {"!!**", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes;
    EXPECT_TRUE(base64Decode(c.text, bytes));
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST_F(SealedDigestTest, DecryptionOpensOnlyCiphertextsForTheLoadedKey) {
  const std::string digest = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  std::string good = encryptForTest(ours->publicKey, digest);
  // Changing one bit in the middle keeps the length, so the ciphertext has to be refused by the
  // padding check and not by its size.
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  struct Case {
    const char* name;
    std::string cipher;
    bool opens;
  };
  // RSA accepts only numbers below the modulus. Bytes that are all ones, at full length, exceed
  // any modulus of that length. Whatever the reason for a refusal, the output has to stay empty.
  const Case cases[] = {
      {"for our key", good, true},
      {"for another key", encryptForTest(other->publicKey, digest), false},
      {"one bit changed", flipped, false},
      {"one byte short", good.substr(1), false},
      {"all ones, out of range", std::string(good.size(), '\xFF'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain;
    EXPECT_EQ(rsaDecrypt(c.cipher, plain), c.opens);
    EXPECT_EQ(plain, c.opens ? digest : "");
  }
}

TEST_F(SealedDigestTest, SealedTextWithLineBreaksOpens) {
  const std::string digest = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
  std::string sealed = sealForTest(ours->publicKey, digest);
  std::string wrapped;
  // Lines of 64 characters with CRLF endings imitate a seal kept in a text file. For the last line
  // substr returns just what is left.
  for (size_t i = 0; i < sealed.size(); i += 64) wrapped += sealed.substr(i, 64) + "\r\n";
  std::string cipher;
  std::string plain;
  ASSERT_TRUE(base64Decode(wrapped, cipher));
  ASSERT_TRUE(rsaDecrypt(cipher, plain));
  EXPECT_EQ(plain, digest);
}

// A seal that opens but holds something else is a mismatch, and one that cannot be opened has its
// own code. The comparison is exact, so the same digest in lower case does not match. An empty
// digest never matches, not even a seal of empty text; otherwise a caller that failed to compute a
// digest could pass.
TEST_F(SealedDigestTest, SealAgainstDigestMatchesOnlyTheSealedDigest) {
  const std::string digest = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  const std::string sealed = sealForTest(ours->publicKey, digest);
  struct Case {
    const char* name;
    std::string sealed;
    std::string sha1Hex;
    int code;
  };
  const Case cases[] = {
      {"the sealed digest", sealed, digest, 0},
      {"in lower case", sealed, lower(digest), launcher::failure::kDigestMismatch},
      {"another digest", sealed, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
       launcher::failure::kDigestMismatch},
      {"no digest", sealed, "", launcher::failure::kDigestMismatch},
      {"an empty seal for no digest", sealForTest(ours->publicKey, ""), "",
       launcher::failure::kDigestMismatch},
      {"sealed for another key", sealForTest(other->publicKey, digest), digest,
       launcher::failure::kSealNotOpened},
      {"no seal", "", digest, launcher::failure::kSealNotOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkSealAgainstDigest(c.sealed, c.sha1Hex), c.code);
  }
  // This comes after the loop because it removes the key the rows above need. The seal that gave 0
  // before must now fail as not opened.
  EXPECT_FALSE(loadPrivateKey(""));
  EXPECT_EQ(checkSealAgainstDigest(sealed, digest), launcher::failure::kSealNotOpened) << "no key loaded";
}

// A caller with the digests of one read gets the answer of the check that reads the file itself.
TEST_F(SealedDigestTest, SealAgainstDigestAgreesWithTheFileCheck) {
  const std::string content((1u << 20) + 11, 'q');
  install.write("archive.bin", content);
  const std::string path = install.path("archive.bin").string();
  // The seals and the expected results below are matched by position: the right digest, a wrong
  // digest under the right key, and the right digest under another key.
  const std::string seals[] = {sealForTest(ours->publicKey, sha1HexForTest(content)),
                               sealForTest(ours->publicKey, sha1HexForTest("other")),
                               sealForTest(other->publicKey, sha1HexForTest(content))};
  const int expected[] = {0, launcher::failure::kDigestMismatch, launcher::failure::kSealNotOpened};
  FileDigests digests;
  // One read gives the digest used for every seal, while checkSealedFile is given the path and
  // works from the file. Both have to return the same code for each seal.
  ASSERT_TRUE(digestFile(path, kDigestBoth, digests));
  for (size_t i = 0; i < std::size(seals); ++i) {
    SCOPED_TRACE(i);
    std::string digest;
    EXPECT_EQ(checkSealedFile(seals[i], path, digest), expected[i]);
    EXPECT_EQ(checkSealAgainstDigest(seals[i], digests.sha1Hex), expected[i]);
  }
}

TEST_F(SealedDigestTest, KeyLoadsFromEitherCaseAndRejectsAnythingElse) {
  EXPECT_TRUE(loadPrivateKey(lower(ours->privateKeyHex)));
  std::string cipher = encryptForTest(ours->publicKey, "X");
  std::string plain;
  EXPECT_TRUE(rsaDecrypt(cipher, plain));
  EXPECT_EQ(plain, "X");

  std::string publicHex;
  // This is well-formed hex of a well-formed key, so it is refused only because it is not a
  // private key. The source pumps all its data at once and owns the encoder and sink attached to
  // it.
  CryptoPP::StringSource(other->publicKeyDer, true,
                         new CryptoPP::HexEncoder(new CryptoPP::StringSink(publicHex)));
  // Empty, not hex, a truncated key, a public key.
  const std::string rejected[] = {"", "not hex at all", ours->privateKeyHex.substr(0, 200), publicHex};
  for (const std::string& hex : rejected) {
    SCOPED_TRACE(hex.substr(0, 20));
    EXPECT_FALSE(loadPrivateKey(hex));
    plain.clear();
    EXPECT_FALSE(rsaDecrypt(cipher, plain)) << "a failed load leaves no key behind";
  }
}

// An empty key is reported by the load's return value and stops nothing by itself. A caller that
// ignores it meets the failure at the first decryption, with an empty output.
TEST_F(SealedDigestTest, MissingKeyFailsAtDecryption) {
  std::string cipher = encryptForTest(ours->publicKey, "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_FALSE(loadPrivateKey(""));
  std::string plain;
  EXPECT_FALSE(rsaDecrypt(cipher, plain));
  EXPECT_EQ(plain, "");
}

// The operator's recipe in docs/sealed-digests.md: the digest is sealed with
// the openssl command line tool and the key is converted with it.
TEST_F(SealedDigestTest, DigestSealedWithOpensslToolOpens) {
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
  install.write("public.der", ours->publicKeyDer);
  install.write("digest.txt", "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // The files are named without a folder, so the command relies on the install's root being the
  // working directory. The padding options have to match what rsaDecrypt expects: OAEP with SHA-1
  // for both the digest and the mask. The -A option writes the Base64 on a single line.
  std::string command =
      "openssl pkeyutl -encrypt -pubin -keyform DER -inkey public.der -pkeyopt rsa_padding_mode:oaep "
      "-pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in digest.txt | openssl base64 -A > sealed.txt";
  // The shell reports the status of the last command in a pipeline, so a failed encryption would
  // not show here but below, as a ciphertext that does not open.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string cipher;
  std::string plain;
  ASSERT_TRUE(base64Decode(install.read("sealed.txt"), cipher));
  ASSERT_TRUE(rsaDecrypt(cipher, plain));
  EXPECT_EQ(plain, "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

}  // namespace

#include "token/launch_cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text.push_back(static_cast<char>(value));
  return text;
}

// RFC 6229, section 2, 40-bit key 0x0102030405: keystream at offsets 0,
// 16 and 240.
TEST(LaunchCipher, KeystreamMatchesRfc6229) {
  Rc4Keystream keystream(bytes({0x01, 0x02, 0x03, 0x04, 0x05}));
  std::string stream;
  for (int i = 0; i < 256; ++i) stream.push_back(static_cast<char>(keystream.next()));
  EXPECT_EQ(lowerHex(stream.substr(0, 16)), "b2396305f03dc027ccc3524a0a1118a8");
  EXPECT_EQ(lowerHex(stream.substr(16, 16)), "6982944f18fc82d589c403a47a0d0919");
  EXPECT_EQ(lowerHex(stream.substr(240, 16)), "28cb1132c96ce286421dcaadb8b69eae");
}

// The widely published RC4 examples; none of them has a plain byte equal
// to its keystream byte, so the sealed form is plain RC4.
TEST(LaunchCipher, SealsPublishedExamplesLikeRc4) {
  struct Case {
    std::string key;
    std::string plain;
    std::string hex;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const Case& c : cases) {
    std::string sealed;
    ASSERT_TRUE(sealLaunchText(c.plain, c.key, sealed));
    EXPECT_EQ(lowerHex(sealed), c.hex) << c.key;
  }
}

// Where XOR would give zero, the plain byte stands for itself.
TEST(LaunchCipher, PlainByteEqualToKeystreamByteIsKept) {
  const std::string key = bytes({0x01, 0x02, 0x03, 0x04, 0x05});
  // Keystream b2 39 63 ...: the first and third plain bytes equal theirs.
  const std::string plain = bytes({0xb2, 'A', 0x63});
  std::string sealed;
  ASSERT_TRUE(sealLaunchText(plain, key, sealed));
  EXPECT_EQ(lowerHex(sealed), "b2" + lowerHex(bytes({'A' ^ 0x39})) + "63");
  EXPECT_EQ(sealed.find('\0'), std::string::npos);
}

TEST(LaunchCipher, EmptyKeyIsRefused) {
  std::string sealed = "stale";
  EXPECT_FALSE(sealLaunchText("user-1/202401010000", "", sealed));
  EXPECT_TRUE(sealed.empty());
}

// The opener is pinned by the same published examples, so the game-start
// tests that open real tokens with it do not check the seal against itself.
TEST(LaunchCipher, OpensPublishedExamplesAndTheKeptByte) {
  std::string plain;
  ASSERT_TRUE(openLaunchToken("bbf316e8d940af0ad3", "Key", plain));
  EXPECT_EQ(plain, "Plaintext");
  ASSERT_TRUE(openLaunchToken("45A01F645FC35B383552544B9BF5", "Secret", plain));
  EXPECT_EQ(plain, "Attack at dawn");
  const std::string key = bytes({0x01, 0x02, 0x03, 0x04, 0x05});
  ASSERT_TRUE(openLaunchToken("b2" + lowerHex(bytes({'A' ^ 0x39})) + "63", key, plain));
  EXPECT_EQ(plain, bytes({0xb2, 'A', 0x63}));
}

TEST(LaunchCipher, OpenerRefusesWhatIsNoToken) {
  const struct {
    const char* hex;
    const char* key;
  } cases[] = {{"bbf316", ""}, {"bbf31", "Key"}, {"bbf3zz", "Key"}, {"bb f316", "Key"}};
  for (const auto& c : cases) {
    std::string plain = "stale";
    EXPECT_FALSE(openLaunchToken(c.hex, c.key, plain)) << c.hex;
    EXPECT_TRUE(plain.empty()) << c.hex;
  }
}

TEST(LaunchCipher, LowerHexWritesEveryByteValue) {
  EXPECT_EQ(lowerHex(bytes({0x00, 0x0f, 0xa0, 0xff})), "000fa0ff");
  EXPECT_EQ(lowerHex(""), "");
}

}  // namespace

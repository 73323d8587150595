// The public key text, the list of trusted keys and the verification of the
// detached signature file, against RFC 8032's keys and signatures made with
// patchpub's signing key.
#include "engine/release_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "known_keys.h"
#include "tools/patchpub/signing_key.h"

namespace {

// Signs the message and writes the result in the form the verifier reads: key text, one blank, 128
// hex digits, line end. The check is an EXPECT because an ASSERT cannot return from a function
// that has a return value; after a failed signing the text is built all the same, from whatever
// the signature then holds.
std::string signatureFile(const publish::SigningKey& key, const std::string& message) {
  Ed25519Signature signature{};
  std::string error;
  EXPECT_TRUE(key.sign(message, signature, &error)) << error;
  return formatSignatureFile(key.publicKey(), signature);
}

// Raises just the letters a to f, the ones hex digits use. Callers cut off the eight characters of
// "ed25519:" first and put them back unchanged, because the prefix has to stay in lower case.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The tests take this text as plain bytes to sign, so its line ends count as much as its words.
// "serial 3" is searched for below, so it must stay in the text.
const std::string kManifest =
    "release-manifest 1\n"
    "serial 3\n"
    "expires 2026-12-28T08:51:00Z\n"
    "file 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad pds/patch-3.zip\n";

TEST(PublicKeyText, ReadsEitherCaseWithBlanksAndWritesLowerCase) {
  std::optional<Ed25519PublicKey> key = parsePublicKey(kPublicA);
  ASSERT_TRUE(key);
  // The first and last byte are compared with literal values because a round trip through
  // formatPublicKey alone would not notice a mistake that reading and writing share, such as
  // swapped digits or reversed bytes.
  EXPECT_EQ((*key)[0], 0xD7);
  EXPECT_EQ((*key)[31], 0x1A);
  EXPECT_EQ(formatPublicKey(*key), kPublicA);
  // Blanks, tabs and line ends around the whole text are dropped, so a key pasted with its CR LF
  // is still read. One between the prefix and the digits is refused below.
  EXPECT_EQ(parsePublicKey(" \t" + kPublicA + "\r\n"), key);
  EXPECT_EQ(parsePublicKey("ed25519:" + upper(kPublicA.substr(8))), key);
  // Each text breaks one rule of the form. The one ending in "g" has the right length of 64, so it
  // is refused for its last digit and not for its size.
  const std::string refused[] = {
      "",
      kPublicA.substr(8),                       // no prefix
      "ED25519:" + kPublicA.substr(8),          // the prefix is lower case
      "ed25519 " + kPublicA.substr(8),          // a blank for the colon
      kPublicA.substr(0, kPublicA.size() - 1),  // 63 digits
      kPublicA + "0",                           // 65 digits
      "ed25519:" + std::string(63, '0') + "g",
      "ed25519: " + kPublicA.substr(8),  // a blank inside
      "ed25519-private:" + kSeedA,       // the private key's text
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parsePublicKey(text)) << "\"" << text << "\"";
  }
}

TEST(PublicKeyList, KeepsEachKeyOnceAndNamesTheRejectedEntries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;  // as formatPublicKey writes them
    // Expected without the blanks around them. Empty entries between separators belong in neither
    // list.
    std::vector<std::string> rejected;
  };
  // The second case lists B, A and then B again in upper case. The result is B, A: a repeat is
  // recognised by the key's bytes, not by its spelling, and the first place in the list is kept.
  const Case cases[] = {
      {"two keys, an empty entry and one that is no key",
       kPublicA + ", " + kPublicB + ",,bad",
       {kPublicA, kPublicB},
       {"bad"}},
      {"a repeated key, also in the other case, counts once",
       kPublicB + "," + kPublicA + " , ed25519:" + upper(kPublicB.substr(8)),
       {kPublicB, kPublicA},
       {}},
      {"rejected entries are trimmed, in order",
       "  short ,ed25519:12, " + kPublicA,
       {kPublicA},
       {"short", "ed25519:12"}},
      {"empty", "", {}, {}},
      {"only separators and blanks", " , ,\t,", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rejected;
    std::vector<std::string> keys;
    // The range expression is evaluated once, so the list is parsed and rejected is filled before
    // the first key is formatted.
    for (const Ed25519PublicKey& key : parsePublicKeyList(c.text, &rejected))
      keys.push_back(formatPublicKey(key));
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(rejected, c.rejected);
    // A caller that does not want the rejected entries may pass null; the keys found must be the
    // same in number.
    EXPECT_EQ(parsePublicKeyList(c.text, nullptr).size(), c.keys.size());
  }
}

// The signature of the manifest example of docs/release-manifest.md, made
// apart from this code: the verifier alone, against a fixed answer.
TEST(ManifestSignature, VerifiesAKnownAnswer) {
  // These bytes must stay exactly as they were signed; a changed blank or line end makes the fixed
  // signature below fail.
  const std::string manifest =
      "release-manifest 1\n"
      "serial 3\n"
      "expires 2026-12-28T08:51:00Z\n"
      "file 108 5c18bb32fcb506e654db6cb1331743512016f403f91b2c0e266c34caad1cb42c "
      "Update/Files/pure/release.files\n"
      "file 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad pds/patch-3.zip\n";
  const std::string signature = kPublicA +
                                " 43e0eabd9540f97dbe9f17dd23b5ec5f54a38fa4e6de5ecf18784fe4edd79a62"
                                "34f3b861565704e0c8a0a8f92e8034fe47bea83e9f04a2bc6ecd010c31381c05\n";
  const Ed25519PublicKey key = *parsePublicKey(kPublicA);
  Ed25519PublicKey signer{};
  EXPECT_EQ(verifyManifestSignature(manifest, signature, {key}, &signer), SignatureCheck::kValid);
  EXPECT_EQ(signer, key);
  // Dropping the final line end is enough to fail, so the signature covers the file byte for byte,
  // with no trimming beforehand. The signer argument may be left out.
  EXPECT_EQ(verifyManifestSignature(manifest.substr(0, manifest.size() - 1), signature, {key}),
            SignatureCheck::kInvalid);
}

TEST(ManifestSignature, TrustComesFromTheConfiguredKeysAlone) {
  const publish::SigningKey a = keyOf(kSeedA);
  const publish::SigningKey b = keyOf(kSeedB);
  // The seeds must yield the published keys first. Otherwise the later comparisons with kPublicA
  // would say nothing about the key that really signed.
  ASSERT_EQ(formatPublicKey(a.publicKey()), kPublicA);
  ASSERT_EQ(formatPublicKey(b.publicKey()), kPublicB);
  const std::string signedByA = signatureFile(a, kManifest);
  // With a key text of 8 + 64 = 72 characters this is 72 + 1 + 128 + 1 = 202. The offsets used
  // below rely on that layout.
  ASSERT_EQ(signedByA.size(), kPublicA.size() + 1 + 128 + 1);
  const std::string signatureHex = signedByA.substr(kPublicA.size() + 1, 128);

  std::string alteredManifest = kManifest;
  // "serial " is seven characters long, so + 7 lands on the digit. Serial 3 becomes 4 and the
  // length stays the same.
  alteredManifest[alteredManifest.find("serial 3") + 7] = '4';
  std::string alteredSignature = signedByA;
  // Position 72 + 1 + 40 = 113 of the file, which is the first digit of the signature's byte 20.
  // The replacement differs from the old digit and is still hex, so the file stays well formed and
  // the answer must be kInvalid, not kMalformed.
  char& digit = alteredSignature[kPublicA.size() + 1 + 40];
  digit = digit == '0' ? '1' : '0';
  // B's signature under A's name: the named key decides which key verifies.
  const std::string bAsA = kPublicA + " " + signatureFile(b, kManifest).substr(kPublicB.size() + 1);

  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    std::vector<Ed25519PublicKey> trusted;
    SignatureCheck result;
  };
  // The results fall into an order: a file not in the exact form is kMalformed, a well-formed one
  // naming a key outside the trusted list is kUntrustedKey, and one whose trusted key does not fit
  // the bytes is kInvalid. The form is stricter than parsePublicKey: a key in upper case or a
  // blank at the front, accepted there, is malformed here. In the case with B's signature under
  // A's name both keys are trusted, so trying every trusted key in turn would wrongly succeed.
  const Case cases[] = {
      {"signed by the trusted key", kManifest, signedByA, {a.publicKey()}, SignatureCheck::kValid},
      {"the signer listed second",
       kManifest,
       signedByA,
       {b.publicKey(), a.publicKey()},
       SignatureCheck::kValid},
      {"only another key is trusted", kManifest, signedByA, {b.publicKey()}, SignatureCheck::kUntrustedKey},
      {"no key is trusted: nothing verifies", kManifest, signedByA, {}, SignatureCheck::kUntrustedKey},
      {"one byte of the manifest changed",
       alteredManifest,
       signedByA,
       {a.publicKey()},
       SignatureCheck::kInvalid},
      {"a line added to the manifest",
       kManifest + "note x\n",
       signedByA,
       {a.publicKey()},
       SignatureCheck::kInvalid},
      {"one hex digit of the signature changed",
       kManifest,
       alteredSignature,
       {a.publicKey()},
       SignatureCheck::kInvalid},
      {"another key's signature under the trusted key's name",
       kManifest,
       bAsA,
       {a.publicKey(), b.publicKey()},
       SignatureCheck::kInvalid},
      {"empty", kManifest, "", {a.publicKey()}, SignatureCheck::kMalformed},
      {"no line end",
       kManifest,
       signedByA.substr(0, signedByA.size() - 1),
       {a.publicKey()},
       SignatureCheck::kMalformed},
      {"CR LF",
       kManifest,
       signedByA.substr(0, signedByA.size() - 1) + "\r\n",
       {a.publicKey()},
       SignatureCheck::kMalformed},
      {"two lines", kManifest, signedByA + "\n", {a.publicKey()}, SignatureCheck::kMalformed},
      {"two blanks",
       kManifest,
       kPublicA + "  " + signatureHex + "\n",
       {a.publicKey()},
       SignatureCheck::kMalformed},
      {"a leading blank", kManifest, " " + signedByA, {a.publicKey()}, SignatureCheck::kMalformed},
      {"the key in upper case",
       kManifest,
       "ed25519:" + upper(kPublicA.substr(8)) + " " + signatureHex + "\n",
       {a.publicKey()},
       SignatureCheck::kMalformed},
      {"no key prefix",
       kManifest,
       kPublicA.substr(8) + " " + signatureHex + "\n",
       {a.publicKey()},
       SignatureCheck::kMalformed},
      {"a short signature",
       kManifest,
       kPublicA + " " + signatureHex.substr(1) + "\n",
       {a.publicKey()},
       SignatureCheck::kMalformed},
      {"a long signature",
       kManifest,
       kPublicA + " " + signatureHex + "0\n",
       {a.publicKey()},
       SignatureCheck::kMalformed},
      {"no signature", kManifest, kPublicA + "\n", {a.publicKey()}, SignatureCheck::kMalformed},
      {"garbage", kManifest, "<html>not found</html>\n", {a.publicKey()}, SignatureCheck::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ed25519PublicKey signer{};
    EXPECT_EQ(verifyManifestSignature(c.manifest, c.signature, c.trusted, &signer), c.result);
    // The signer is also filled in for kUntrustedKey and kInvalid, so a caller can name the key in
    // its message. It is therefore no proof of who signed; that takes kValid.
    if (c.result != SignatureCheck::kMalformed) {
      EXPECT_EQ(formatPublicKey(signer), kPublicA) << "the named key is reported";
    } else {
      EXPECT_EQ(signer, Ed25519PublicKey{}) << "nothing is reported from a malformed file";
    }
  }
}

}  // namespace

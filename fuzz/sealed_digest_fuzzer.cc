// Fuzz target: sealed digests, the index's "validation" text and the
// clone list's "check" text. The bytes go through base64Decode and
// rsaDecrypt (and the whole check, checkSealAgainstDigest) with a fixed RSA
// key, then through loadPrivateKey as the hex text of a key, as
// operator.cfg carries it; the fixed key is loaded again afterwards, so no
// input sees another's key.
//
// The fixed key is generated once per process from a constant seed, so it is
// the same in every run and the committed seeds hold seals that open with it.
// 1024 bits, not an operator's usual size: the decryption is the same code
// for every size, and the smaller key lets the fuzzer try several times as
// many inputs.
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/oaep.h>
#include <cryptopp/queue.h>
#include <cryptopp/randpool.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/sealed_digest.h"
#include "fuzz/fuzz_support.h"
#include "launcher/status.h"

namespace {

constexpr unsigned kKeyBits = 1024;
constexpr char kKeySeed[] = "launcher fuzz sealed-digest key";

struct FixedKey {
  std::string privateKeyHex;  // PKCS#8 PrivateKeyInfo DER, upper-case hex
  CryptoPP::RSA::PublicKey publicKey;
};

// A deterministic generator: the same seed gives the same bytes (the
// library's newer pools mix in the time).
CryptoPP::OldRandomPool seededPool(const std::string& seed) {
  CryptoPP::OldRandomPool pool;
  pool.IncorporateEntropy(reinterpret_cast<const CryptoPP::byte*>(seed.data()), seed.size());
  return pool;
}

FixedKey makeFixedKey() {
  CryptoPP::OldRandomPool pool = seededPool(kKeySeed);
  CryptoPP::RSA::PrivateKey key;
  key.GenerateRandomWithKeySize(pool, kKeyBits);
  FixedKey fixed;
  CryptoPP::ByteQueue der;
  key.Save(der);
  CryptoPP::HexEncoder hex(new CryptoPP::StringSink(fixed.privateKeyHex), true);
  der.CopyTo(hex);
  hex.MessageEnd();
  fixed.publicKey = CryptoPP::RSA::PublicKey(key);
  return fixed;
}

const FixedKey& fixedKey() {
  static const FixedKey key = [] {
    FixedKey made = makeFixedKey();
    FUZZ_CHECK(loadPrivateKey(made.privateKeyHex));
    return made;
  }();
  return key;
}

// RSAES-OAEP-SHA1 of plain for the fixed key, padded from a pool seeded
// with plain, so the same input always gives the same ciphertext.
std::string sealFor(const std::string& plain) {
  CryptoPP::OldRandomPool pool = seededPool(plain);
  CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor encryptor(fixedKey().publicKey);
  std::string cipher;
  CryptoPP::StringSource(plain, true,
                         new CryptoPP::PK_EncryptorFilter(pool, encryptor, new CryptoPP::StringSink(cipher)));
  return cipher;
}

std::string upperHex(const std::string& bytes) {
  std::string hex;
  CryptoPP::StringSource(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FixedKey& key = fixedKey();
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string cipher;
  FUZZ_CHECK(base64Decode(text, cipher));  // every text decodes
  std::string plain;
  const bool opened = rsaDecrypt(cipher, plain);
  const int check = checkSealAgainstDigest(text, plain);
  FUZZ_CHECK(check == (opened ? (plain.size() == 40 ? 0 : launcher::failure::kDigestMismatch)
                              : launcher::failure::kSealNotOpened));
  // No seal matches a caller that has no digest to give.
  FUZZ_CHECK(checkSealAgainstDigest(text, "") != 0);

  // The raw bytes as a ciphertext, as a seal decodes to.
  std::string rawPlain;
  (void)rsaDecrypt(text, rawPlain);

  // What the operator seals, the launcher opens: the decoded bytes as a
  // plaintext, when they fit one.
  CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor encryptor(key.publicKey);
  if (cipher.size() <= encryptor.FixedMaxPlaintextLength()) {
    std::string roundTrip;
    FUZZ_CHECK(rsaDecrypt(sealFor(cipher), roundTrip));
    FUZZ_CHECK(roundTrip == cipher);
  }

  // The bytes as a key; whatever they are, the fixed key loads again.
  (void)loadPrivateKey(upperHex(text));
  FUZZ_CHECK(loadPrivateKey(key.privateKeyHex));
  return 0;
}

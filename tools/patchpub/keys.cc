/*
 * Makes RSA key pairs as hexadecimal DER text, reads public keys back, and seals a file's digest
 * under a public key. A key is hexadecimal text on disk and raw DER bytes in memory:
 * loadPublicKeyFile decodes and checks it, and the DER it returns is what sealText and sealFile
 * take. The calls share no state; where one needs key objects or a random pool it builds its own.
 * Failures come back as false with a message in error, which may be null, and Crypto++ exceptions
 * from making keys or sealing are turned into that form.
 */
#include "keys.h"

#include <cryptopp/base64.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cctype>

#include "atomic_file.h"
#include "engine/sealed_digest.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

// Each filter made with new is owned by the one it is attached to, and the chain by source, so
// nothing is deleted here. The true after the input pumps all of it in the constructor, which is
// why hex is complete on the next line.
std::string hexEncode(const std::string& bytes) {
  std::string hex;
  CryptoPP::StringSource source(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
  return hex;
}

// Hex text with white space (line ends) allowed around and inside.
bool hexDecode(const std::string& text, std::string& bytes) {
  std::string compact;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // HexDecoder skips characters that are not digits, so stray text has to be refused here or it
    // would vanish unnoticed.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    compact += c;
  }
  // Two digits make one byte: "30 82" is compacted to 3082 and gives two bytes, while an odd count
  // cannot be split into bytes.
  if (compact.empty() || compact.size() % 2 != 0) return false;
  CryptoPP::StringSource source(compact, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
  return true;
}

// Tells whether der parses as a Key and passes its validation at level 1. Load throws on malformed
// DER, and that counts as a plain no.
template <typename Key>
bool loads(const std::string& der) {
  try {
    Key key;
    CryptoPP::StringSource source(der, true);
    key.Load(source);
    CryptoPP::AutoSeededRandomPool rng;
    return key.Validate(rng, 1);
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

}  // namespace

bool generateKeyPair(unsigned bits, KeyPairText& keys, std::string* error) {
  if (bits < 1024 || bits > 16384) {
    if (error != nullptr) *error = "key size must be from 1024 to 16384 bits";
    return false;
  }
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey privateKey;
    privateKey.GenerateRandomWithKeySize(rng, bits);
    CryptoPP::RSA::PublicKey publicKey(privateKey);
    std::string privateDer;
    std::string publicDer;
    CryptoPP::StringSink privateSink(privateDer);
    privateKey.Save(privateSink);  // PKCS#8 PrivateKeyInfo
    CryptoPP::StringSink publicSink(publicDer);
    publicKey.Save(publicSink);  // X.509 SubjectPublicKeyInfo
    keys.privateKeyHex = hexEncode(privateDer);
    keys.publicKeyHex = hexEncode(publicDer);
    return true;
  } catch (const CryptoPP::Exception& e) {
    if (error != nullptr) *error = std::string("key generation failed: ") + e.what();
    return false;
  }
}

bool writeKeyPair(const fs::path& folder, const KeyPairText& keys, std::string* error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The result of creating the folder is not looked at: what counts is that a folder is there
  // afterwards, so an existing one passes and a file of that name does not.
  if (!fs::is_directory(folder, ec)) {
    if (error != nullptr) *error = "not a folder: " + folder.string();
    return false;
  }
  if (!writeFileAtomically(folder / "private.key", keys.privateKeyHex + "\n", error,
                           fs::perms::owner_read | fs::perms::owner_write)) {
    return false;
  }
  return writeFileAtomically(folder / "public.key", keys.publicKeyHex + "\n", error);
}

bool loadPublicKeyFile(const fs::path& path, std::string& publicKeyDer, std::string* error) {
  bool ok = false;
  std::string text = readWholeFile(path, &ok);
  if (!ok) {
    if (error != nullptr) *error = "cannot read key file " + path.string();
    return false;
  }
  std::string der;
  if (!hexDecode(text, der)) {
    if (error != nullptr) *error = path.string() + " is not a key file (expected hexadecimal text)";
    return false;
  }
  // The output is set only once the key has loaded and validated. The second attempt, as a private
  // key, serves only to word the message and is skipped when nobody asked for one.
  if (loads<CryptoPP::RSA::PublicKey>(der)) {
    publicKeyDer = der;
    return true;
  }
  if (error != nullptr) {
    *error = loads<CryptoPP::RSA::PrivateKey>(der)
                 ? path.string() + " holds a private key; give the public key (public.key) for sealing"
                 : path.string() + " does not hold an RSA public key";
  }
  return false;
}

bool fileSha1Hex(const fs::path& path, std::string& digest, std::string* error) {
  digest.clear();
  if (!fileDigestHex(path.string(), digest)) {
    if (error != nullptr) *error = "cannot read " + path.string();
    return false;
  }
  return true;
}

bool sealText(const std::string& publicKeyDer, const std::string& text, std::string& sealedBase64,
              std::string* error) {
  try {
    CryptoPP::RSA::PublicKey key;
    CryptoPP::StringSource keySource(publicKeyDer, true);
    key.Load(keySource);
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(key);
    // OAEP with SHA-1 takes 42 bytes of the modulus: a 1024-bit key leaves 128 - 42 = 86 bytes,
    // enough for the 40 characters of a hexadecimal SHA-1.
    if (text.size() > encryptor.FixedMaxPlaintextLength()) {
      if (error != nullptr) *error = "key too small for the digest";
      return false;
    }
    // OAEP mixes in random bytes, so sealing the same text twice gives different results; sealed
    // digests cannot be compared with each other for equality.
    CryptoPP::AutoSeededRandomPool rng;
    std::string cipher;
    CryptoPP::StringSource source(
        text, true, new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(cipher)));
    sealedBase64.clear();
    // The false turns off the encoder's line breaks, so the sealed text is a single line.
    CryptoPP::StringSource encode(cipher, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(sealedBase64), false));
    return true;
  } catch (const CryptoPP::Exception& e) {
    if (error != nullptr) *error = std::string("sealing failed: ") + e.what();
    return false;
  }
}

bool sealFile(const fs::path& file, const std::string& publicKeyDer, std::string& sealedBase64,
              std::string* error) {
  std::string digest;
  if (!fileSha1Hex(file, digest, error)) return false;
  return sealText(publicKeyDer, digest, sealedBase64, error);
}

}  // namespace publish

// Sealing helpers for tests only: RSA key pairs generated at run time and
// digests sealed the way the operator seals them (RSAES-OAEP with SHA-1,
// Base64). Header-only so that only the test programs that include it link
// Crypto++. No key is stored anywhere.
#ifndef LAUNCHER_TESTS_SUPPORT_SEAL_FOR_TESTS_H
#define LAUNCHER_TESTS_SUPPORT_SEAL_FOR_TESTS_H

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <string>

struct TestKeyPair {
  std::string privateKeyHex;  // PKCS#8 PrivateKeyInfo DER, upper-case hex
  CryptoPP::RSA::PublicKey publicKey;
  std::string publicKeyDer;  // SubjectPublicKeyInfo DER
};

inline TestKeyPair generateTestKeyPair(unsigned bits = 3072) {
  CryptoPP::AutoSeededRandomPool random;
  CryptoPP::RSA::PrivateKey key;
  key.GenerateRandomWithKeySize(random, bits);
  TestKeyPair pair;
  CryptoPP::ByteQueue der;
  key.Save(der);
  CryptoPP::HexEncoder hex(new CryptoPP::StringSink(pair.privateKeyHex), true);
  der.CopyTo(hex);
  hex.MessageEnd();
  pair.publicKey = CryptoPP::RSA::PublicKey(key);
  CryptoPP::StringSink publicDer(pair.publicKeyDer);
  pair.publicKey.Save(publicDer);
  return pair;
}

// Raw RSAES-OAEP-SHA1 ciphertext of plaintext.
inline std::string encryptForTest(const CryptoPP::RSA::PublicKey& key, const std::string& plaintext) {
  CryptoPP::AutoSeededRandomPool random;
  CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Encryptor encryptor(key);
  std::string cipher;
  CryptoPP::StringSource(
      plaintext, true, new CryptoPP::PK_EncryptorFilter(random, encryptor, new CryptoPP::StringSink(cipher)));
  return cipher;
}

// Standard Base64 without line breaks.
inline std::string base64ForTest(const std::string& bytes) {
  std::string text;
  CryptoPP::StringSource(bytes, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return text;
}

inline std::string sealForTest(const CryptoPP::RSA::PublicKey& key, const std::string& plaintext) {
  return base64ForTest(encryptForTest(key, plaintext));
}

// Upper-case hex SHA-1 of content, through the library's own pipeline.
inline std::string sha1HexForTest(const std::string& content) {
  std::string hex;
  CryptoPP::SHA1 hash;
  CryptoPP::StringSource(
      content, true,
      new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true)));
  return hex;
}

#endif  // LAUNCHER_TESTS_SUPPORT_SEAL_FOR_TESTS_H

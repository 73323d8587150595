#include "engine/sealed_digest.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <optional>

#include "engine/file_digests.h"
#include "launcher/status.h"

namespace {

// The process-wide key; see the header for why it needs no lock.
std::optional<CryptoPP::RSA::PrivateKey> privateKey;

}  // namespace

bool loadPrivateKey(const std::string& hex) {
  privateKey.reset();
  try {
    std::string der;
    CryptoPP::StringSource decode(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(der)));
    if (der.empty()) return false;
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::StringSource source(der, true);
    key.Load(source);
    privateKey.emplace(std::move(key));
    return true;
  } catch (const std::exception&) {
    privateKey.reset();
    return false;
  }
}

bool fileDigestHex(const std::string& path, std::string& digest) {
  FileDigests digests;
  if (!digestFile(path, kDigestSha1, digests)) return false;
  digest += digests.sha1Hex;
  return true;
}

namespace {

// The digest sealed in sealedBase64, or the failure code of the step that failed.
int openSeal(const std::string& sealedBase64, std::string& sealed) {
  std::string cipher;
  if (!base64Decode(sealedBase64, cipher)) return launcher::failure::kSealNotBase64;
  if (!rsaDecrypt(cipher, sealed)) return launcher::failure::kSealNotOpened;
  return 0;
}

// Only a whole digest can match: a seal of an empty or short text must not
// pass for a caller that has no SHA-1 to give.
bool matches(const std::string& sealed, const std::string& sha1Hex) {
  return sha1Hex.size() == 2 * CryptoPP::SHA1::DIGESTSIZE && sha1Hex == sealed;
}

}  // namespace

bool base64Decode(const std::string& text, std::string& bytes) {
  try {
    std::string decoded;
    CryptoPP::StringSource decode(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(decoded)));
    bytes += decoded;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool rsaDecrypt(const std::string& cipher, std::string& plain) {
  if (!privateKey) return false;
  try {
    // The generator blinds the private-key operation; the decryptor holds its
    // own copy of the key, so concurrent calls share nothing mutable.
    CryptoPP::AutoSeededRandomPool random;
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor decryptor(*privateKey);
    if (cipher.size() != decryptor.FixedCiphertextLength()) return false;
    CryptoPP::SecByteBlock out(decryptor.MaxPlaintextLength(cipher.size()));
    CryptoPP::DecodingResult result =
        decryptor.Decrypt(random, reinterpret_cast<const CryptoPP::byte*>(cipher.data()), cipher.size(), out);
    if (!result.isValidCoding) return false;
    plain.append(reinterpret_cast<const char*>(out.data()), result.messageLength);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int checkSealAgainstDigest(const std::string& sealedBase64, const std::string& sha1Hex) {
  std::string sealed;
  if (int failure = openSeal(sealedBase64, sealed); failure != 0) return failure;
  return matches(sealed, sha1Hex) ? 0 : launcher::failure::kDigestMismatch;
}

int checkSealedFile(const std::string& sealedBase64, const std::string& path, std::string& digest) {
  digest.clear();
  // The seal first: a seal that cannot be opened fails without reading the file.
  std::string sealed;
  if (int failure = openSeal(sealedBase64, sealed); failure != 0) return failure;
  if (!fileDigestHex(path, digest)) return launcher::failure::kArchiveUnreadable;
  return matches(sealed, digest) ? 0 : launcher::failure::kDigestMismatch;
}

#include "engine/sealed_digest.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "launcher/status.h"

namespace {

// The process-wide key; see the header for why it needs no lock.
std::optional<CryptoPP::RSA::PrivateKey> privateKey;

// 1 MiB reads stay ahead of the hash without holding the file in memory;
// the hash pipeline of the library is about half as fast as this loop.
constexpr size_t kDigestBlock = 1024 * 1024;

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool complete = false;
  std::string hex;
  try {
    std::unique_ptr<CryptoPP::byte[]> buffer(new CryptoPP::byte[kDigestBlock]);
    CryptoPP::SHA1 hash;
    for (;;) {
      ssize_t got = ::read(fd, buffer.get(), kDigestBlock);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        complete = got == 0;
        break;
      }
      hash.Update(buffer.get(), static_cast<size_t>(got));
    }
    if (complete) {
      CryptoPP::byte value[CryptoPP::SHA1::DIGESTSIZE];
      hash.Final(value);
      CryptoPP::StringSource encode(value, sizeof value, true,
                                    new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
    }
  } catch (const std::exception&) {
    complete = false;
  }
  ::close(fd);
  if (!complete || hex.size() != 2 * CryptoPP::SHA1::DIGESTSIZE) return false;
  digest += hex;
  return true;
}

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

int checkSealedFile(const std::string& sealedBase64, const std::string& path, std::string& digest) {
  digest.clear();
  std::string cipher;
  if (!base64Decode(sealedBase64, cipher)) return launcher::failure::kSealNotBase64;
  std::string plain;
  if (!rsaDecrypt(cipher, plain)) return launcher::failure::kSealNotOpened;
  if (!fileDigestHex(path, digest)) return launcher::failure::kArchiveUnreadable;
  if (digest != plain) return launcher::failure::kDigestMismatch;
  return 0;
}

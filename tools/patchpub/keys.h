// Key pairs and sealed digests for the operator. The private key is the
// hexadecimal text of its PKCS#8 PrivateKeyInfo DER (what the launcher's
// seal.private_key setting holds); the public key is the hexadecimal text of
// its X.509 SubjectPublicKeyInfo DER. A sealed digest is the Base64 text of
// the RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label) ciphertext of a file's
// upper-case hexadecimal SHA-1, which the launcher opens with its private key.
#ifndef LAUNCHER_TOOLS_PATCHPUB_KEYS_H
#define LAUNCHER_TOOLS_PATCHPUB_KEYS_H

#include <filesystem>
#include <string>

namespace publish {

struct KeyPairText {
  std::string privateKeyHex;
  std::string publicKeyHex;
};

// A new RSA key pair of the given modulus size (at least 1024 bits).
bool generateKeyPair(unsigned bits, KeyPairText& keys, std::string* error);

// Writes private.key (owner-only) and public.key into folder.
bool writeKeyPair(const std::filesystem::path& folder, const KeyPairText& keys, std::string* error);

// Reads a public key file; refuses a private key or anything else with a
// message that says what the file holds.
bool loadPublicKeyFile(const std::filesystem::path& path, std::string& publicKeyDer, std::string* error);

// Upper-case hexadecimal SHA-1 of the file.
bool fileSha1Hex(const std::filesystem::path& path, std::string& digest, std::string* error);

// Seals a text (the digest) for the holder of the private key.
bool sealText(const std::string& publicKeyDer, const std::string& text, std::string& sealedBase64,
              std::string* error);

// The sealed digest of a file.
bool sealFile(const std::filesystem::path& file, const std::string& publicKeyDer, std::string& sealedBase64,
              std::string* error);

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_KEYS_H

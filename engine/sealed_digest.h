// Sealed digests: the operator publishes, for a file, the RSAES-OAEP
// (SHA-1, MGF1-SHA-1, empty label) ciphertext of the file's SHA-1 digest
// written as 40 upper-case hexadecimal characters, in Base64. The launcher
// opens it with its private key and compares it with the digest it computes.
// This file owns the building blocks: the process-wide private key, the
// SHA-1 file digest (through digestFile, engine/file_digests.h), Base64
// decoding and the decryption, and the two forms of the whole check: of a
// file, and of a digest a caller already has.
//
// The private key is a setting of the installation (hexadecimal PKCS#8
// PrivateKeyInfo in launcher/operator.cfg), never part of the program.
//
// Threads: the key object is written only by loadPrivateKey, which the
// engine's constructor calls on the main thread before it starts the logic
// thread and before the UI is started (so before a file-check thread can
// exist); tests call it only while no decryption runs. After that it is only
// read, and every decryption works on its own copy of it with its own random
// generator, so the logic and file-check threads need no lock. Every other
// function keeps no state. Nothing here throws.
#ifndef LAUNCHER_ENGINE_SEALED_DIGEST_H
#define LAUNCHER_ENGINE_SEALED_DIGEST_H

#include <string>

// Loads OperatorSettings::instance().privateKeyHex.
bool loadPrivateKey();
// Decodes hexadecimal (either case) PKCS#8 PrivateKeyInfo DER of an RSA key
// into the key object. Any failure, an empty text included, leaves the key
// object empty and returns false: every later rsaDecrypt then fails.
bool loadPrivateKey(const std::string& hex);

// Appends the SHA-1 of the file's whole content as 40 upper-case hex
// characters to digest. False (digest untouched) when the file cannot be
// opened or read to its end. One read on the calling thread.
bool fileDigestHex(const std::string& path, std::string& digest);

// Appends the bytes of standard-alphabet Base64 text to bytes. Characters
// outside the alphabet (padding, line breaks, blanks) are skipped and trailing
// bits that fill no byte are dropped, so every text decodes; false only on an
// internal failure.
bool base64Decode(const std::string& text, std::string& bytes);

// Appends the plaintext of an RSAES-OAEP ciphertext made for the loaded key.
// False for a ciphertext of the wrong length, out of range or failing the
// OAEP check, and when no key is loaded.
bool rsaDecrypt(const std::string& cipher, std::string& plain);

// The whole check of a file against its sealed digest, as every caller
// makes it: 0 when the SHA-1 of the file at path equals the digest sealed
// in sealedBase64, else the failure code (launcher/status.h) of the first
// step that failed: kSealNotBase64, kSealNotOpened (no key, or not sealed
// for it), kArchiveUnreadable (the file cannot be read), kDigestMismatch.
// digest receives the file's digest whenever it could be computed, so a
// caller can log it.
int checkSealedFile(const std::string& sealedBase64, const std::string& path, std::string& digest);

// The same check for a caller that already has the file's SHA-1 (from
// digestFile, with the SHA-256 of the same read), so the file is not read a
// second time: 0 when the digest sealed in sealedBase64 equals sha1Hex (40
// upper-case hex characters; anything else never matches), else
// kSealNotBase64, kSealNotOpened or kDigestMismatch, as checkSealedFile.
int checkSealAgainstDigest(const std::string& sealedBase64, const std::string& sha1Hex);

#endif  // LAUNCHER_ENGINE_SEALED_DIGEST_H

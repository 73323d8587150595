/*
 * Creates, stores, loads and uses the Ed25519 key that signs release manifests. A SigningKey
 * starts without a key; generate and loadSigningKey both obtain a seed and pass it to fromSeed,
 * which derives the public key and marks the object as made. sign and writeSigningKeyPair refuse a
 * key that was not made. The seed is the secret, so the buffers that hold it or its hexadecimal
 * text are overwritten after use. The private file is created once and not replaced, whereas the
 * public file can be derived from it again.
 */
#include "signing_key.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/xed25519.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "atomic_file.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrivatePrefix = "ed25519-private:";
constexpr std::string_view kHexDigits = "0123456789abcdef";
// The key line is 80 characters; this leaves room for blanks and a CRLF,
// and keeps a large file given by mistake from being read whole.
constexpr uintmax_t kMaxKeyFileBytes = 256;

bool setError(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// The string's bytes are overwritten before it is released.
struct WipedString {
  std::string text;
  // Covers the current size() bytes only. A buffer the string gave up while growing would escape
  // this, so set the capacity before adding secret text.
  ~WipedString() { CryptoPP::SecureWipeBuffer(text.data(), text.size()); }
};

// The result points into the argument, which must outlive it. Text made only of blanks gives an
// empty view.
std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Both letter cases are accepted, though writeSigningKeyPair writes lower case. The -1 lets
// callers tell a bad digit from the value 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// At most limit + 1 bytes of file, so a caller can tell a file that is too
// large. False when it cannot be read.
bool readSmallFile(const fs::path& file, uintmax_t limit, std::string& text, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return setError(error, "cannot read key file " + file.string() + ": not a file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return setError(error, "cannot read key file " + file.string() + ": " + std::strerror(errno));
  // One byte beyond the limit is requested so that size() > limit reveals a larger file: a
  // 300-byte file yields 257 bytes against a limit of 256.
  text.assign(static_cast<size_t>(limit) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end early sets eof and fail but not bad, so a short file is no error; gcount
  // gives its real length.
  if (in.bad()) return setError(error, "cannot read key file " + file.string());
  text.resize(static_cast<size_t>(in.gcount()));
  return true;
}

// Creates target with mode 0600 from the first byte on and never replaces
// an existing file: the content goes into a fresh temporary file (O_EXCL,
// so a stale one with a wider mode is never reused), which is then linked
// to target (link fails when target exists). Where the file system has no
// hard links the temporary file is renamed instead, after the check above.
bool writeSecretFile(const fs::path& target, const std::string& contents, std::string* error) {
  fs::path temporary = temporaryFor(target);
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return setError(error, "cannot write " + target.string() + ": " + std::strerror(errno));
  size_t written = 0;
  bool ok = true;
  // write may take only part of the data, so the loop goes on from what was written. An
  // interrupted call is repeated; any other result of 0 or less ends the loop as a failure.
  while (ok && written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  // The umask can remove bits from the mode given to open, and fchmod sets exactly 0600. fsync
  // comes before the link, so the content is flushed before the final name appears.
  ok = ok && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  // Kept now because close and unlink may change errno before the message is built.
  int savedErrno = errno;
  ok = ::close(fd) == 0 && ok;
  // After a successful link the file has two names, and the unlink at the end removes the
  // temporary one. After the rename fallback that name is already gone and the unlink does
  // nothing.
  if (ok && ::link(temporary.c_str(), target.c_str()) != 0) {
    savedErrno = errno;
    ok = (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP) &&
         ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok && savedErrno == EEXIST) {
      ::unlink(temporary.c_str());
      return setError(error, target.string() + " already exists");
    }
    if (!ok) savedErrno = errno;
  }
  ::unlink(temporary.c_str());
  if (!ok) return setError(error, "cannot write " + target.string() + ": " + std::strerror(savedErrno));
  return true;
}

}  // namespace

SigningKey::SigningKey() = default;

SigningKey::~SigningKey() { CryptoPP::SecureWipeBuffer(seed_.data(), seed_.size()); }

bool SigningKey::generate(SigningKey& key, std::string* error) {
  Ed25519Seed seed{};
  try {
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(seed.data(), seed.size());
  } catch (const CryptoPP::Exception& e) {
    return setError(error, std::string("key generation failed: ") + e.what());
  }
  // The result is held back so that the local seed can be wiped first; on success key has its own
  // copy.
  bool made = fromSeed(seed, key, error);
  CryptoPP::SecureWipeBuffer(seed.data(), seed.size());
  return made;
}

// The only place that sets made_, and it does so last: a failure before that leaves key unchanged
// as far as its seed and its made state go.
bool SigningKey::fromSeed(const Ed25519Seed& seed, SigningKey& key, std::string* error) {
  try {
    CryptoPP::ed25519::Signer signer(seed.data());
    // A cast to a reference throws std::bad_cast when the type does not match, which the
    // std::exception handler below turns into an error message.
    const auto& privateKey = dynamic_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
    std::memcpy(key.publicKey_.data(), privateKey.GetPublicKeyBytePtr(), key.publicKey_.size());
    key.seed_ = seed;
    key.made_ = true;
    return true;
  } catch (const std::exception& e) {
    return setError(error, std::string("cannot make the Ed25519 key: ") + e.what());
  }
}

bool SigningKey::sign(std::string_view message, Ed25519Signature& signature, std::string* error) const {
  // Without this check, a default-constructed key would sign with bytes that came from no
  // generator or key file.
  if (!made_) return setError(error, "signing failed: no key was loaded");
  try {
    CryptoPP::ed25519::Signer signer(seed_.data());
    // Ed25519 signatures are deterministic: the library draws nothing from
    // the generator, so the null one is enough.
    size_t length =
        signer.SignMessage(CryptoPP::NullRNG(), reinterpret_cast<const CryptoPP::byte*>(message.data()),
                           message.size(), signature.data());
    if (length != signature.size()) return setError(error, "signing failed: unexpected signature length");
    return true;
  } catch (const std::exception& e) {
    return setError(error, std::string("signing failed: ") + e.what());
  }
}

bool writeSigningKeyPair(const fs::path& folder, const SigningKey& key, std::string* error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return setError(error, "not a folder: " + folder.string());
  if (!key.made_) return setError(error, "no key to write");
  fs::path privatePath = folder / kSigningKeyName;
  // symlink_status makes a dangling link count as existing too. This check gives the clearer
  // message early; the link call in writeSecretFile still catches a file created in the meantime.
  if (fs::exists(fs::symlink_status(privatePath, ec)))
    return setError(error,
                    privatePath.string() + " already exists (a key that is replaced cannot be had back)");
  WipedString line;
  // Reserves the full 81 bytes (16 for the prefix, 64 digits, a line feed), so that appending does
  // not reallocate and leave part of the key in a freed buffer.
  line.text.reserve(kPrivatePrefix.size() + 2 * key.seed_.size() + 1);
  line.text = kPrivatePrefix;
  for (uint8_t byte : key.seed_) {
    // High half first, as loadSigningKey expects: the byte 0xA3 becomes "a3".
    line.text += kHexDigits[byte >> 4];
    line.text += kHexDigits[byte & 0xF];
  }
  line.text += '\n';
  if (!writeSecretFile(privatePath, line.text, error)) return false;
  return writeFileAtomically(folder / kSigningPublicKeyName, formatPublicKey(key.publicKey()) + "\n", error);
}

// Reads the line writeSigningKeyPair writes, allowing blanks around it. The messages name the file
// and the expected form but never quote the content, which may be secret.
bool loadSigningKey(const fs::path& file, SigningKey& key, std::string* error) {
  WipedString contents;
  if (!readSmallFile(file, kMaxKeyFileBytes, contents.text, error)) return false;
  if (contents.text.size() > kMaxKeyFileBytes)
    return setError(error, file.string() + " is too large to be a signing key (" + kSigningKeyName +
                               " is one line of 80 characters)");
  std::string_view text = trim(contents.text);
  if (text.substr(0, kPrivatePrefix.size()) != kPrivatePrefix) {
    // Handing over the public file is an easy mix-up, so it gets its own message.
    if (parsePublicKey(text))
      return setError(error, file.string() + " holds a public key; give the private signing key (" +
                                 kSigningKeyName + ")");
    return setError(error, file.string() + " is not a signing key (it does not begin with \"" +
                               std::string(kPrivatePrefix) + "\")");
  }
  text.remove_prefix(kPrivatePrefix.size());
  Ed25519Seed seed{};
  // The exact length is required first, which keeps text[2 * i + 1] in range. The loop stops at
  // the first bad digit; "a3" gives 10 * 16 + 3 = 163.
  bool hex = text.size() == 2 * seed.size();
  for (size_t i = 0; hex && i < seed.size(); ++i) {
    int high = hexValue(text[2 * i]);
    int low = hexValue(text[2 * i + 1]);
    hex = high >= 0 && low >= 0;
    seed[i] = static_cast<uint8_t>(high * 16 + low);
  }
  if (!hex) {
    // The digits decoded so far may belong to a real key with a typing error, so they are wiped as
    // well.
    CryptoPP::SecureWipeBuffer(seed.data(), seed.size());
    return setError(error, file.string() + " is not a signing key (expected 64 hexadecimal digits after \"" +
                               std::string(kPrivatePrefix) + "\")");
  }
  bool made = SigningKey::fromSeed(seed, key, error);
  CryptoPP::SecureWipeBuffer(seed.data(), seed.size());
  return made;
}

// key is assigned only on success, so a caller's earlier value survives a failure.
bool loadSigningPublicKey(const fs::path& file, Ed25519PublicKey& key, std::string* error) {
  std::string text;
  if (!readSmallFile(file, kMaxKeyFileBytes, text, error)) return false;
  if (text.size() > kMaxKeyFileBytes)
    return setError(error,
                    file.string() + " is too large to be a public key (" + kSigningPublicKeyName + ")");
  std::optional<Ed25519PublicKey> parsed = parsePublicKey(text);
  if (!parsed) {
    if (trim(text).substr(0, kPrivatePrefix.size()) == kPrivatePrefix) {
      // This string is not a WipedString because a public key is no secret, so a private key given
      // by mistake has to be wiped by hand.
      CryptoPP::SecureWipeBuffer(text.data(), text.size());
      return setError(
          error, file.string() + " holds a private key; give the public key (" + kSigningPublicKeyName + ")");
    }
    return setError(error,
                    file.string() + " is not a public key (expected \"ed25519:\" and 64 hexadecimal digits)");
  }
  key = *parsed;
  return true;
}

}  // namespace publish

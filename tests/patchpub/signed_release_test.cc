// Signed releases: what patchpub signs is read back and verified by the
// engine's own parsers and verifier, and every size and SHA-256 in it is
// computed here again from the files themselves.
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/release_manifest.h"
#include "engine/release_signature.h"
#include "patchpub_tool.h"
#include "support/file_contents.h"
#include "support/temp_install.h"
#include "tools/patchpub/keys.h"
#include "tools/patchpub/release.h"
#include "tools/patchpub/release_manifest_writer.h"
#include "tools/patchpub/signing_key.h"

namespace fs = std::filesystem;
using namespace publish;

namespace {

// One day in seconds, the unit in which the tests compare expiry times with std::time.
constexpr int64_t kDay = 24 * 60 * 60;
const std::string kIndex = "Update/Files/pure/urlinfo_new.ini";
const std::string kFileList = "Update/Files/pure/FileInfo.dat";

Sha256 sha256(const std::string& bytes) {
  // Crypto++ is called directly here, so the expected hashes do not come from the publishing code
  // under test. CalculateDigest writes 32 bytes, which digest must have room for.
  Sha256 digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  return digest;
}

// The entry a list must hold for the file at root/path, from its bytes.
SignedFile entryOf(const fs::path& root, const std::string& path) {
  std::string bytes = slurp(root / path);
  return SignedFile{bytes.size(), sha256(bytes)};
}

// Returns the paths in the order in which the container holds them. The expected lists in the
// tests are written in byte order, where "Update" comes before "pds" because 'U' is 0x55 and 'p'
// is 0x70.
std::vector<std::string> keysOf(const SignedFiles& files) {
  std::vector<std::string> keys;
  for (const auto& [path, file] : files) keys.push_back(path);
  return keys;
}

// Gives each test a folder with two key pairs: an RSA pair, whose public half a release needs for
// its seals, and an Ed25519 pair that signs the manifest. The helpers publish into one server
// folder and read the results back with the engine's parsers.
class SignedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyPairText rsa;
    std::string error;
    // No test in this program opens an RSA seal, so the pair just has to be one that a release
    // accepts.
    ASSERT_TRUE(generateKeyPair(1024, rsa, &error)) << error;
    ASSERT_TRUE(writeKeyPair(install_.root() / "keys", rsa, &error)) << error;
    ToolResult made = patchpub({"signkey", "-o", (install_.root() / "signing").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_TRUE(loadSigningKey(signingKey(), key_, &error)) << error;
    // publicKey_ is read from the .pub file and not derived from key_. Checks against it therefore
    // also show that the published file belongs to the signing key.
    std::optional<Ed25519PublicKey> pub = parsePublicKey(slurp(install_.root() / "signing/signing.pub"));
    ASSERT_TRUE(pub.has_value());
    publicKey_ = *pub;
  }

  fs::path server() const { return install_.root() / "server"; }
  fs::path signingKey() const { return install_.root() / "signing/signing.key"; }
  fs::path rsaPublicKey() const { return install_.root() / "keys/public.key"; }

  ToolResult release(int version, const fs::path& folder, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "release",      std::to_string(version), folder.string(), "--server",          server().string(),
        "--public-key", rsaPublicKey().string(), "--base-url",    "http://127.0.0.1:9"};
    args.insert(args.end(), extra.begin(), extra.end());
    return patchpub(args);
  }

  ToolResult signedRelease(int version, const fs::path& folder, std::vector<std::string> extra = {}) {
    // The vector is taken by value, so the insertion does not touch the caller's list. The signing
    // key goes in front of the test's own options.
    extra.insert(extra.begin(), {"--signing-key", signingKey().string()});
    return release(version, folder, extra);
  }

  // The signing key is left to the caller, since the tests re-sign with the current key, with a
  // new key and with a previous key beside it.
  ToolResult resign(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"resign", "--server", server().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return patchpub(args);
  }

  ReleaseManifest manifestOf(const fs::path& root) const {
    std::string why;
    std::optional<ReleaseManifest> manifest = parseManifest(slurp(root / kManifestPath), &why);
    // ASSERT macros work only in functions that return void, so a failed parse is recorded with
    // EXPECT. The empty manifest returned in that case lets the test go on to its own checks
    // without reading an empty optional.
    EXPECT_TRUE(manifest.has_value()) << why;
    return manifest.value_or(ReleaseManifest{});
  }

  SignedFiles installationListOf(const fs::path& root) const {
    std::string why;
    std::optional<SignedFiles> files = parseInstallationList(slurp(root / kInstallationListPath), &why);
    // As in manifestOf, a list that does not parse marks the test as failed and continues as an
    // empty list.
    EXPECT_TRUE(files.has_value()) << why;
    return files.value_or(SignedFiles{});
  }

  SignatureCheck signatureOf(const fs::path& root, const std::vector<Ed25519PublicKey>& trusted) const {
    // The signature covers the bytes of the manifest as they stand on disk, so the file is passed
    // on as read and not parsed and formatted again. The trusted keys are a parameter so that a
    // test can ask about a key that did not sign.
    return verifyManifestSignature(slurp(root / kManifestPath), slurp(root / kSignaturePath), trusted);
  }

  TempInstall install_;
  SigningKey key_;
  Ed25519PublicKey publicKey_{};
};

TEST(SigningKey, KnownAnswer) {
  // RFC 8032, section 7.1, TEST 1: the empty message.
  const std::string seedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  TempInstall install;
  writeFile(install.root() / "signing.key", "ed25519-private:" + seedHex + "\n");
  SigningKey key;
  std::string error;
  ASSERT_TRUE(loadSigningKey(install.root() / "signing.key", key, &error)) << error;
  // The file holds just the 32-byte seed. The public key is derived from it, so matching the known
  // value checks both the reading of the digits and the derivation.
  EXPECT_EQ(formatPublicKey(key.publicKey()),
            "ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Ed25519Signature signature{};
  // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes each
  // time. That is what makes a comparison with fixed text possible.
  ASSERT_TRUE(key.sign("", signature, &error)) << error;
  EXPECT_EQ(
      formatSignatureFile(key.publicKey(), signature),
      "ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a "
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
      "bf5f0595bbe24655141438e7a100b\n");
  EXPECT_EQ(verifyManifestSignature("", formatSignatureFile(key.publicKey(), signature), {key.publicKey()}),
            SignatureCheck::kValid);
  // Key and signature are the same as before and only the message differs, so the answer must be
  // kInvalid and not a complaint about the key.
  EXPECT_EQ(verifyManifestSignature("x", formatSignatureFile(key.publicKey(), signature), {key.publicKey()}),
            SignatureCheck::kInvalid);
}

// The example of docs/release-manifest.md, signed by the key above; the
// signature was computed apart from Crypto++.
TEST(SigningKey, SignedManifestKnownAnswer) {
  Ed25519Seed seed{};
  const std::string seedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Two digits make one byte: for i = 1 the substring starts at 2 and is "61", which gives 0x61 or
  // 97.
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<uint8_t>(std::stoi(seedHex.substr(2 * i, 2), nullptr, 16));
  SigningKey key;
  std::string error;
  ASSERT_TRUE(SigningKey::fromSeed(seed, key, &error)) << error;
  const std::string list =
      "release-files 1\n"
      "file 5 8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8 pds/Real/data/a.txt\n";
  EXPECT_EQ(formatInstallationList({{"pds/Real/data/a.txt", SignedFile{5, sha256("alpha")}}}), list);
  ReleaseManifest manifest;
  manifest.serial = 3;
  manifest.expires = parseUtcTime("2026-12-28T08:51:00Z").value();
  // The archive is inserted before the installation list, yet the expected text has the list
  // first. Lines follow the order of the paths, not the order of insertion, so the same contents
  // always give the same bytes to sign.
  manifest.files["pds/patch-3.zip"] = SignedFile{3, sha256("abc")};
  // The manifest holds the size and hash of the list, so its signature covers the list as well.
  // The first line of the list has 16 bytes and the second 92, which is the 108 in the expected
  // text.
  manifest.files[kInstallationListPath] = SignedFile{list.size(), sha256(list)};
  TempInstall install;
  ASSERT_TRUE(writeSignedManifest(install.root(), manifest, key, &error)) << error;
  EXPECT_EQ(slurp(install.root() / kManifestPath),
            "release-manifest 1\n"
            "serial 3\n"
            "expires 2026-12-28T08:51:00Z\n"
            "file 108 5c18bb32fcb506e654db6cb1331743512016f403f91b2c0e266c34caad1cb42c "
            "Update/Files/pure/release.files\n"
            "file 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad pds/patch-3.zip\n");
  EXPECT_EQ(slurp(install.root() / kSignaturePath),
            "ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a "
            "43e0eabd9540f97dbe9f17dd23b5ec5f54a38fa4e6de5ecf18784fe4edd79a62"
            "34f3b861565704e0c8a0a8f92e8034fe47bea83e9f04a2bc6ecd010c31381c05\n");
}

TEST(SigningKey, LoadRefusesWhatIsNoSigningKey) {
  const std::string hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // The same seed in upper case. It has to load and lead to the same public key as the lower-case
  // form.
  const std::string upper = "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    const char* why;                      // part of the error; null: loads
  };
  // Each refused case has its own fault and must be reported for it. The oversized file starts
  // with a valid key line of 81 bytes and adds 300, so its size of 381 is what must stop it. In
  // the "not hex" case the text still has 64 characters, so counting them is not enough.
  const Case cases[] = {
      {"the key", "ed25519-private:" + hex + "\n", nullptr},
      {"upper case, CRLF, blanks", "  ed25519-private:" + upper + "\r\n", nullptr},
      {"no file", std::nullopt, "cannot read"},
      {"too large", "ed25519-private:" + hex + "\n" + std::string(300, '#'), "too large"},
      {"the public key", "ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\n",
       "holds a public key"},
      {"another prefix", "ed448-private:" + hex + "\n", "does not begin with"},
      {"not hex", "ed25519-private:" + hex.substr(0, 63) + "g\n", "64 hexadecimal digits"},
      {"too short", "ed25519-private:" + hex.substr(0, 62) + "\n", "64 hexadecimal digits"},
      {"two keys", "ed25519-private:" + hex + "\ned25519-private:" + hex + "\n", "64 hexadecimal digits"},
  };
  TempInstall install;
  for (const Case& c : cases) {
    fs::path file = install.root() / "signing.key";
    // The file of the previous case must go first, or the case without a file would find it and
    // load something.
    fs::remove(file);
    if (c.contents) writeFile(file, *c.contents);
    SigningKey key;
    std::string error;
    bool loaded = loadSigningKey(file, key, &error);
    EXPECT_EQ(loaded, c.why == nullptr) << c.name << ": " << error;
    if (c.why == nullptr) {
      // Blanks, letter case and line ends around the digits must not change the key, so each file
      // that loads gives the same public key.
      EXPECT_EQ(formatPublicKey(key.publicKey()),
                "ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
          << c.name;
    } else {
      EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
      // An error message may end up in a log, so it must not repeat the secret digits of the file
      // it refuses.
      EXPECT_EQ(error.find(hex), std::string::npos) << c.name;
    }
  }
}

TEST_F(SignedReleaseTest, SignkeyWritesOwnerOnlyKeyAndItsPublicKey) {
  fs::path folder = install_.root() / "signing";
  struct stat info {};
  ASSERT_EQ(::stat((folder / "signing.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string secret = slurp(folder / "signing.key");
  // The prefix "ed25519-private:" has 16 characters, the seed 64 digits and the line end 1, which
  // makes 81.
  ASSERT_EQ(secret.size(), 81u);
  EXPECT_EQ(secret.rfind("ed25519-private:", 0), 0u);
  EXPECT_EQ(slurp(folder / "signing.pub"), formatPublicKey(key_.publicKey()) + "\n");
  EXPECT_EQ(publicKey_, key_.publicKey());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  // Comparing the whole set of names also catches a temporary file left behind after the keys were
  // written.
  EXPECT_EQ(names, (std::set<std::string>{"signing.key", "signing.pub"}));

  // A second key into the same folder would lose the first.
  ToolResult again = patchpub({"signkey", "-o", folder.string()});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  // A nonzero exit code alone would not show that the first key survived the refused run, so its
  // contents are compared too.
  EXPECT_EQ(slurp(folder / "signing.key"), secret);

  ToolResult other = patchpub({"signkey", "-o", (install_.root() / "other").string()});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  // The output is the two paths, the private key's first, one on each line.
  EXPECT_EQ(other.out, (install_.root() / "other/signing.key").string() + "\n" +
                           (install_.root() / "other/signing.pub").string() + "\n");
  std::string otherSecret = slurp(install_.root() / "other/signing.key");
  EXPECT_NE(otherSecret, secret);
  // Skipping the 16 characters of the prefix leaves the bare 64 digits. Searching for the whole
  // line would miss a seed printed without its prefix or line end.
  EXPECT_EQ(other.out.find(otherSecret.substr(16, 64)), std::string::npos);
  EXPECT_EQ(other.err.find(otherSecret.substr(16, 64)), std::string::npos);
}

TEST_F(SignedReleaseTest, SignedReleaseListsEveryServedFile) {
  fs::path folder = install_.root() / "v1";
  // The folder mixes a nested path, a name with a blank, a file of 0 bytes and a program, so the
  // lists have to cope with each of these.
  writeFile(folder / "data/a.txt", "alpha");
  writeFile(folder / "data/with space.txt", std::string(5000, 's'));
  writeFile(folder / "empty", "");
  writeFile(folder / "varno.exe", "program");
  // The tool reads the clock somewhere between these two times. The expiry must therefore lie
  // between before plus 7 days and after plus 7 days, however long the run takes; 7 days is the
  // default without --expires.
  std::time_t before = std::time(nullptr);
  ToolResult result = signedRelease(1, folder, {"--program", "varno.exe"});
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(result.exitCode, 0) << result.err;

  ReleaseManifest manifest = manifestOf(server());
  EXPECT_EQ(manifest.serial, 1u);
  EXPECT_GE(manifest.expires, before + 7 * kDay);
  EXPECT_LE(manifest.expires, after + 7 * kDay);
  // The files under pds/Real are not in the manifest. They are in release.files, whose size and
  // hash the manifest holds, so one signature reaches both lists. The manifest and its signature
  // do not list themselves.
  const std::vector<std::string> expected = {
      "Update/Files/pure/FileInfo.dat",    "Update/Files/pure/release.files",
      "Update/Files/pure/urlinfo_new.ini", "Update/Files_2/pure/launcher.cfg",
      "Update/Files_2/pure/varno.exe",     "pds/patch-1.zip",
      "pds/patch-1.zip.torrent",
  };
  EXPECT_EQ(keysOf(manifest.files), expected);
  for (const std::string& path : expected) EXPECT_EQ(manifest.files[path], entryOf(server(), path)) << path;

  SignedFiles installation = installationListOf(server());
  EXPECT_EQ(keysOf(installation),
            (std::vector<std::string>{"pds/Real/data/a.txt", "pds/Real/data/with space.txt", "pds/Real/empty",
                                      "pds/Real/varno.exe"}));
  for (const auto& [path, file] : installation) EXPECT_EQ(file, entryOf(server(), path)) << path;
  // The loop above compares the list with the server's copies. This line compares an entry with
  // the bytes that went into the release, so a wrong copy with a matching hash would still be
  // noticed.
  EXPECT_EQ(installation["pds/Real/data/a.txt"], (SignedFile{5, sha256("alpha")}));

  EXPECT_EQ(signatureOf(server(), {publicKey_}), SignatureCheck::kValid);
  SigningKey other;
  std::string error;
  ASSERT_TRUE(SigningKey::generate(other, &error)) << error;
  // The signature itself is sound but made by a key that is not in the trusted list, which must be
  // told apart from a damaged signature.
  EXPECT_EQ(signatureOf(server(), {other.publicKey()}), SignatureCheck::kUntrustedKey);
  std::string text = slurp(server() / kManifestPath);
  // Changes one letter from 's' to 'S' and leaves the length alone, so the check has to notice a
  // single changed byte.
  text[text.find("serial 1")] = 'S';
  EXPECT_EQ(verifyManifestSignature(text, slurp(server() / kSignaturePath), {publicKey_}),
            SignatureCheck::kInvalid);
}

TEST_F(SignedReleaseTest, SecondReleaseRaisesSerialAndRehashesWhatItCopied) {
  // b.txt is in the first release only. It must still be in the installation list after the
  // second, because the list describes the merged folder and not the latest input.
  writeFile(install_.root() / "v1/data/a.txt", "alpha");
  writeFile(install_.root() / "v1/data/b.txt", "bravo");
  ASSERT_EQ(signedRelease(1, install_.root() / "v1").exitCode, 0);
  // The same size: only knowing that the release copied it tells the change.
  writeFile(install_.root() / "v2/data/a.txt", "ALPHA");
  std::time_t before = std::time(nullptr);
  ToolResult second = signedRelease(2, install_.root() / "v2", {"--expires", "30"});
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(second.exitCode, 0) << second.err;

  ReleaseManifest manifest = manifestOf(server());
  EXPECT_EQ(manifest.serial, 2u);
  EXPECT_GE(manifest.expires, before + 30 * kDay);
  EXPECT_LE(manifest.expires, after + 30 * kDay);
  // The patches of version 1 stay on the server, so the manifest of version 2 has to list them
  // next to its own.
  for (const char* path :
       {"pds/patch-1.zip", "pds/patch-1.zip.torrent", "pds/patch-2.zip", "pds/patch-2.zip.torrent"})
    EXPECT_EQ(manifest.files[path], entryOf(server(), path)) << path;
  SignedFiles installation = installationListOf(server());
  EXPECT_EQ(installation["pds/Real/data/a.txt"], (SignedFile{5, sha256("ALPHA")}));
  EXPECT_EQ(installation["pds/Real/data/b.txt"], (SignedFile{5, sha256("bravo")}));
  // The installation list was rewritten with the new hash of a.txt, so the manifest must hold the
  // hash of the new list. A leftover entry would break the chain from the signature to the
  // installed files.
  EXPECT_EQ(manifest.files[kInstallationListPath], entryOf(server(), kInstallationListPath));
  EXPECT_EQ(signatureOf(server(), {publicKey_}), SignatureCheck::kValid);
}

// A delta archive is the version's patch archive like any other: the
// signed manifest covers it and its torrent, and the installation list the
// whole files merged into pds/Real/.
TEST_F(SignedReleaseTest, SignedDeltaReleaseCoversItsArchive) {
  const std::string big(300000, 'x');
  writeFile(install_.root() / "v1/data/big.pak", big);
  ASSERT_EQ(signedRelease(1, install_.root() / "v1").exitCode, 0);
  std::string changed = big;
  // Five bytes replace five others, so the file keeps its 300000 bytes and differs in one small
  // place.
  changed.replace(1000, 5, "EDIT!");
  writeFile(install_.root() / "v2/data/big.pak", changed);
  ToolResult second = signedRelease(2, install_.root() / "v2", {"--delta", "--delta-level", "3"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // The report says that the file went into the archive as a patch. The number after the last word
  // is left open, since it depends on the compression.
  EXPECT_EQ(second.out.rfind("patch data/big.pak 300000 patch ", 0), 0u) << second.out;

  ReleaseManifest manifest = manifestOf(server());
  EXPECT_EQ(manifest.serial, 2u);
  for (const char* path : {"pds/patch-2.zip", "pds/patch-2.zip.torrent"})
    EXPECT_EQ(manifest.files[path], entryOf(server(), path)) << path;
  EXPECT_LT(manifest.files["pds/patch-2.zip"].size, 10000u);
  SignedFiles installation = installationListOf(server());
  // The list must describe the complete changed file as merged on the server, not the patch that
  // was shipped for it.
  EXPECT_EQ(installation["pds/Real/data/big.pak"], (SignedFile{changed.size(), sha256(changed)}));
  EXPECT_EQ(signatureOf(server(), {publicKey_}), SignatureCheck::kValid);
  // The patches' working folder is gone before the tree is signed.
  for (const auto& entry : fs::directory_iterator(server() / "pds"))
    EXPECT_EQ(entry.path().filename().string().find(".parts-"), std::string::npos) << entry.path();
}

// A hash is reused only for a file of the listed size, older than the list,
// that the caller did not just write; the reuse shows as the old hash kept
// for a file whose bytes changed behind the tool's back.
TEST_F(SignedReleaseTest, HashReuseNeedsSameSizeOlderFileNotWritten) {
  struct Case {
    const char* name;
    std::string contents;  // the new bytes of pds/Real/data/a.txt ("alpha" before)
    bool older;            // its time set before release.files's, else after
    bool written;          // named as written by the caller
    bool reuse;            // SignOptions::reuseHashes
    bool kept;             // the old hash stays
  };
  // The first case meets the conditions for reuse, and the others each break a single one. "ALPHA"
  // has the 5 bytes of "alpha", while "ALPHA!" has 6 and so no longer fits the listed size.
  const Case cases[] = {
      {"unchanged as far as size and time tell", "ALPHA", true, false, true, true},
      {"written by the caller", "ALPHA", true, true, true, false},
      {"newer than the list", "ALPHA", false, false, true, false},
      {"another size", "ALPHA!", true, false, true, false},
      {"reuse turned off", "ALPHA", true, false, false, false},
  };
  writeFile(install_.root() / "v1/data/a.txt", "alpha");
  int index = 0;
  for (const Case& c : cases) {
    // Each case publishes into its own tree, so file times, hashes and serials from one case
    // cannot influence the next.
    fs::path root = install_.root() / ("tree-" + std::to_string(++index));
    ReleaseRequest request;
    request.version = 1;
    request.folder = install_.root() / "v1";
    request.serverRoot = root;
    request.publicKey = rsaPublicKey();
    request.baseUrl = "http://127.0.0.1:9";
    request.signingKey = signingKey();
    std::string error;
    ASSERT_TRUE(publishRelease(request, &error)) << c.name << ": " << error;
    fs::path file = root / "pds/Real/data/a.txt";
    writeFile(file, c.contents);
    // The file's time is set relative to the list's own time, not to the clock. A full hour to
    // either side makes the order certain even where the file system stores coarse times.
    fs::file_time_type listed = fs::last_write_time(root / kInstallationListPath);
    fs::last_write_time(file, c.older ? listed - std::chrono::hours(1) : listed + std::chrono::hours(1));

    SignOptions options;
    options.reuseHashes = c.reuse;
    if (c.written) options.written.insert("pds/Real/data/a.txt");
    ASSERT_TRUE(signServerTree(root, key_, options, &error)) << c.name << ": " << error;
    // When the hash is reused, the list still shows the one for "alpha" although the file now says
    // "ALPHA". That stale value is the visible proof that the file was not read again; in the
    // other cases the entry must match the new bytes.
    SignedFile expected = c.kept ? SignedFile{5, sha256("alpha")} : entryOf(root, "pds/Real/data/a.txt");
    EXPECT_EQ(installationListOf(root)["pds/Real/data/a.txt"], expected) << c.name;
    ReleaseManifest manifest = manifestOf(root);
    // Publishing wrote serial 1, so signing the same tree again must give 2, whether or not hashes
    // were reused.
    EXPECT_EQ(manifest.serial, 2u) << c.name;
    EXPECT_EQ(manifest.files[kInstallationListPath], entryOf(root, kInstallationListPath)) << c.name;
  }
}

TEST_F(SignedReleaseTest, ResignRaisesSerialKeepsFilesAndRefusesAChangedTree) {
  writeFile(install_.root() / "v1/data/a.txt", "alpha");
  ASSERT_EQ(signedRelease(1, install_.root() / "v1").exitCode, 0);
  ReleaseManifest first = manifestOf(server());
  std::string list = slurp(server() / kInstallationListPath);

  std::time_t before = std::time(nullptr);
  ToolResult again = resign({"--signing-key", signingKey().string(), "--expires", "30"});
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  ReleaseManifest second = manifestOf(server());
  EXPECT_EQ(second.serial, first.serial + 1);
  EXPECT_GE(second.expires, before + 30 * kDay);
  EXPECT_LE(second.expires, after + 30 * kDay);
  // The first manifest lasts 7 days and this one 30, so the two times lie about 23 days apart and
  // cannot agree by chance.
  EXPECT_NE(second.expires, first.expires);
  EXPECT_EQ(second.files, first.files);
  EXPECT_EQ(slurp(server() / kInstallationListPath), list);
  EXPECT_EQ(signatureOf(server(), {publicKey_}), SignatureCheck::kValid);

  // One byte more in a file that the manifest lists, and in one that only
  // release.files lists.
  for (const char* path : {"pds/patch-1.zip.torrent", "pds/Real/data/a.txt"}) {
    std::string original = slurp(server() / path);
    writeFile(server() / path, original + "x");
    // The snapshot is taken after the change, so it includes the extra byte. The refused run must
    // leave the tree exactly so, with the old manifest and signature still in place.
    std::map<std::string, std::string> unchanged = snapshot(server());
    ToolResult refused = resign({"--signing-key", signingKey().string()});
    EXPECT_NE(refused.exitCode, 0) << path;
    EXPECT_NE(refused.err.find(path), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot(server()), unchanged) << path;
    // The original bytes go back before the next path is tried. Otherwise the next refusal could
    // name this file, and the final resign would fail too.
    writeFile(server() / path, original);
  }
  // The two files were rewritten and so have newer times, but their bytes are the listed ones
  // again. Resign must accept them on their contents.
  ASSERT_EQ(resign({"--signing-key", signingKey().string()}).exitCode, 0);
  // The serial rose once for each successful resign. The two refused runs in between must not have
  // used one up.
  EXPECT_EQ(manifestOf(server()).serial, first.serial + 2);
}

TEST_F(SignedReleaseTest, ResignWithANewKeyNeedsThePreviousKey) {
  writeFile(install_.root() / "v1/data/a.txt", "alpha");
  ASSERT_EQ(signedRelease(1, install_.root() / "v1").exitCode, 0);
  ASSERT_EQ(patchpub({"signkey", "-o", (install_.root() / "new").string()}).exitCode, 0);
  const std::string newKey = (install_.root() / "new/signing.key").string();
  std::optional<Ed25519PublicKey> newPublic = parsePublicKey(slurp(install_.root() / "new/signing.pub"));
  ASSERT_TRUE(newPublic.has_value());

  std::map<std::string, std::string> unchanged = snapshot(server());
  // The tree was signed with the old key, and the new one cannot vouch for it. The refusal has to
  // name the option that is missing.
  ToolResult refused = resign({"--signing-key", newKey});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("--previous-key"), std::string::npos) << refused.err;
  EXPECT_EQ(snapshot(server()), unchanged);
  // The option takes the public half of the old key. Giving it the private file must be reported
  // as just that mistake, with nothing written.
  ToolResult privateAsPrevious = resign({"--signing-key", newKey, "--previous-key", signingKey().string()});
  EXPECT_NE(privateAsPrevious.exitCode, 0);
  EXPECT_NE(privateAsPrevious.err.find("holds a private key"), std::string::npos) << privateAsPrevious.err;
  EXPECT_EQ(snapshot(server()), unchanged);

  ToolResult rotated =
      resign({"--signing-key", newKey, "--previous-key", (install_.root() / "signing/signing.pub").string()});
  ASSERT_EQ(rotated.exitCode, 0) << rotated.err;
  EXPECT_EQ(manifestOf(server()).serial, 2u);
  // After the change of keys the signature is accepted with the new key alone and rejected with
  // the old one alone, so clients have to trust the new key by then.
  EXPECT_EQ(signatureOf(server(), {*newPublic}), SignatureCheck::kValid);
  EXPECT_EQ(signatureOf(server(), {publicKey_}), SignatureCheck::kUntrustedKey);
  // The old key alone no longer vouches for the tree.
  EXPECT_NE(resign({"--signing-key", signingKey().string()}).exitCode, 0);
}

TEST_F(SignedReleaseTest, BadSigningInputsWriteNothing) {
  fs::path folder = install_.root() / "v1";
  writeFile(folder / "file.txt", "one");
  ASSERT_EQ(signedRelease(1, folder).exitCode, 0);
  fs::path odd = install_.root() / "odd";
  // A line feed in a file name could not be written into a list that has one file per line, so a
  // release of this folder has to be refused.
  writeFile(odd / "bad\nname.txt", "two");
  const std::string key = signingKey().string();
  const std::string pub = (install_.root() / "signing/signing.pub").string();
  const std::string missing = (install_.root() / "none.key").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* why;  // part of the one error line
  };
  // Builds a release of version 2, which is acceptable after version 1, so a case fails because of
  // its folder or its extra options and not because of the version.
  auto releaseArgs = [&](const fs::path& from, std::vector<std::string> extra) {
    std::vector<std::string> args = {"release",
                                     "2",
                                     from.string(),
                                     "--server",
                                     server().string(),
                                     "--public-key",
                                     rsaPublicKey().string(),
                                     "--base-url",
                                     "http://127.0.0.1:9"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The line end in the odd name is expected as \x0A in the message, which keeps the error on one
  // line. The unsigned release is refused because it would change files whose hashes the existing
  // manifest holds.
  const Case cases[] = {
      {"missing signing key", releaseArgs(folder, {"--signing-key", missing}), "cannot read"},
      {"public key as signing key", releaseArgs(folder, {"--signing-key", pub}), "holds a public key"},
      {"zero days", releaseArgs(folder, {"--signing-key", key, "--expires", "0"}), "--expires"},
      {"too many days", releaseArgs(folder, {"--signing-key", key, "--expires", "367"}), "--expires"},
      {"negative days", releaseArgs(folder, {"--signing-key", key, "--expires", "-1"}), "--expires"},
      {"days with a unit", releaseArgs(folder, {"--signing-key", key, "--expires", "7d"}), "--expires"},
      {"expiry without a key", releaseArgs(folder, {"--expires", "7"}), "--signing-key"},
      {"unsigned release into a signed tree", releaseArgs(folder, {}), "--signing-key"},
      {"a name with a line end", releaseArgs(odd, {"--signing-key", key}), "bad\\x0Aname.txt"},
      {"resign without a key file",
       {"resign", "--server", server().string(), "--signing-key", missing},
       "cannot read"},
      {"resign for zero days",
       {"resign", "--server", server().string(), "--signing-key", key, "--expires", "0"},
       "--expires"},
      {"resign with a missing previous key",
       {"resign", "--server", server().string(), "--signing-key", key, "--previous-key", missing},
       "cannot read"},
      {"resign of an empty tree",
       {"resign", "--server", (install_.root() / "empty").string(), "--signing-key", key},
       "missing"},
  };
  // Contents are compared here and not sizes. A manifest signed again with serial 2 in place of 1
  // and a new expiry time would have the same length, and listing() would not see the difference.
  std::map<std::string, std::string> before = snapshot(server());
  for (const Case& c : cases) {
    ToolResult result = patchpub(c.args);
    EXPECT_NE(result.exitCode, 0) << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << ": " << result.err;
    EXPECT_EQ(result.err.rfind("patchpub: ", 0), 0u) << c.name;
    EXPECT_NE(result.err.find(c.why), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(snapshot(server()), before) << c.name;
  }
  // The folder named in the last case never existed, and the refused resign must not have created
  // it.
  EXPECT_FALSE(fs::exists(install_.root() / "empty"));

  // A manifest that does not parse hides the serial to go above.
  writeFile(server() / kManifestPath, "release-manifest 1\nserial x\n");
  // The manifest was just overwritten on purpose, so the state to compare with has to be taken
  // again.
  before = snapshot(server());
  ToolResult result = patchpub(releaseArgs(folder, {"--signing-key", key}));
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find("does not parse"), std::string::npos) << result.err;
  EXPECT_EQ(snapshot(server()), before);
}

// Tests of the launcher make expired and rolled-back manifests this way.
TEST_F(SignedReleaseTest, WriteSignedManifestWritesWhatItIsGiven) {
  ReleaseManifest manifest;
  manifest.serial = 5;
  // The expiry lies in the past and patch-1.zip was never published here. The writer must sign the
  // manifest as given, without checking the date or the files it lists.
  manifest.expires = parseUtcTime("2001-02-03T04:05:06Z").value();
  manifest.files["pds/patch-1.zip"] = SignedFile{3, sha256("abc")};
  std::string error;
  ASSERT_TRUE(writeSignedManifest(server(), manifest, key_, &error)) << error;
  EXPECT_EQ(slurp(server() / kManifestPath), formatManifest(manifest));
  ReleaseManifest read = manifestOf(server());
  EXPECT_EQ(read.serial, 5u);
  EXPECT_EQ(read.expires, manifest.expires);
  EXPECT_EQ(read.files, manifest.files);
  EXPECT_EQ(signatureOf(server(), {publicKey_}), SignatureCheck::kValid);
  uint64_t next = 0;
  // The next serial is one above the one in the tree's manifest, so 5 leads to 6.
  ASSERT_TRUE(nextManifestSerial(server(), next, &error)) << error;
  EXPECT_EQ(next, 6u);

  std::map<std::string, std::string> before = snapshot(server());
  // A line feed in a path would split its line in the manifest. The call must fail before it
  // writes, so the valid manifest from above stays in place, and the message shows the character
  // as \x0A.
  manifest.files["pds/two\nlines"] = SignedFile{};
  EXPECT_FALSE(writeSignedManifest(server(), manifest, key_, &error));
  EXPECT_NE(error.find("pds/two\\x0Alines"), std::string::npos) << error;
  EXPECT_EQ(snapshot(server()), before);
}

}  // namespace

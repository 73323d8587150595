// The signed mode: fetching the release manifest from the two update
// servers on loopback and judging it (signature, expiry, rollback), and
// checking files against what it lists.
//
// The launcher options (launcher/update.cfg) are loaded once per process, so
// the fetch tests share one pair of servers for the whole suite and every
// installation names the same two: the primary behind a fault proxy, the
// secondary direct. Each test lays out what the servers hold.
#include "engine/release_trust.h"

#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/release_manifest.h"
#include "engine/release_signature.h"
#include "known_keys.h"
#include "launcher/status.h"
#include "shell/interface_handler.h"
#include "support/fault_proxy.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "tools/fileserver/web_seed_server.h"
#include "tools/patchpub/release_manifest_writer.h"
#include "tools/patchpub/signing_key.h"

namespace fs = std::filesystem;
namespace failure = launcher::failure;

namespace {

// 2026-12-28T08:51:00Z: every fetch is judged at this time.
constexpr int64_t kNow = 1798447860;

// Hashes the whole string in one call. The length is passed explicitly, so content with zero
// bytes, such as the ten of them in the sparse file test, is hashed in full.
Sha256 sha256(const std::string& bytes) {
  Sha256 digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  return digest;
}

// A temporary folder outside any installation, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place with a unique suffix, so the pattern has to
    // be a writable string and becomes the real path after the call.
    std::string pattern = (fs::temp_directory_path() / "launcher-served-XXXXXX").string();
    // Throwing here leaves no object behind, so the destructor does not run and nothing is removed
    // for a folder that was never made.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps remove_all from throwing on a file system error, which would
    // end the process if it escaped a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Each object owns its folder. A copy would remove the same folder a second time, and while the
  // first object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Empties the folder but keeps the folder itself, because the file servers were given its path
  // once and go on using it for the whole suite.
  void clear() const {
    for (const fs::directory_entry& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
  }

 private:
  fs::path path_;
};

// The two update servers of the suite.
struct UpdateServers {
  // The order of these members matters. They are built top to bottom, so the folders exist before
  // the servers that are given their paths, and the proxy can ask primaryFiles for its port.
  // Destruction runs in reverse, so both servers and the proxy are gone before the folders are
  // removed.
  TempFolder primaryTree;
  TempFolder secondaryTree;
  WebSeedServer primaryFiles{primaryTree.path()};
  FaultProxy primary{primaryFiles.port()};
  WebSeedServer secondary{secondaryTree.path()};

  // Names the proxy, not primaryFiles, as the first server, so a fault set on the proxy reaches
  // the primary's downloads. The second address is the file server's own.
  std::string updateConfig() const {
    return "<info code=\"KR\"><first value=\"" + primary.base() + "\"/><second value=\"" + secondary.base() +
           "\"/></info>";
  }
};

// The fixture puts the public key of kA in trust.keys and leaves that of kB out, so kB gives a
// valid signature from an untrusted key.
enum class Signer { kA, kB };

// One server's copy of the manifest.
struct Copy {
  // False by default, so an empty Copy{} stands for a server that holds neither the manifest nor
  // its signature.
  bool served = false;
  uint64_t serial = 0;
  // Seconds relative to kNow; a negative value gives a manifest that has already expired. The
  // default of 3600 makes it expire at 09:51:00Z, an hour after the judged time.
  int64_t expiresAfterNow = 3600;
  Signer signer = Signer::kA;
  bool signature = true;       // the signature file is served too
  bool altered = false;        // the manifest is changed after it was signed
  // When this is set, serial, expiresAfterNow, signature and altered have no effect; served and
  // signer still apply.
  const char* text = nullptr;  // signed and served as it is instead, when set
};

// The file list of each manifest built from a ReleaseManifest here. The size 5 is the length of
// "index", and an accepted fetch must return this same map.
const SignedFiles kListed = {{"Update/Files/pure/urlinfo_new.ini", {5, sha256("index")}}};

class TrustedManifestFetch : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The servers keep their ports from then on, so
  // the addresses written to update.cfg are the same in every test.
  static void SetUpTestSuite() { servers = new UpdateServers; }
  static void TearDownTestSuite() {
    delete servers;
    servers = nullptr;
  }

  // Sets up trust in key A alone. The ui is declared before the handler, so it is already built
  // when the handler is constructed from it.
  TrustedManifestFetch() : ui(std::make_shared<RecordingUI>()), handler(ui) {
    trust.signedReleases = true;
    trust.keys = {keyA.publicKey()};
    // Sets the edge that the expiry cases probe: a manifest 600 seconds past its expiry is still
    // accepted, one 601 seconds past it is not.
    trust.clockToleranceSeconds = 600;
  }

  // The servers outlive a single test, so files and faults left by the previous one are cleared
  // first. The installation is new for each test and needs its own update.cfg.
  void SetUp() override {
    servers->primaryTree.clear();
    servers->secondaryTree.clear();
    servers->primary.setFault("", Fault::kNone);
    install.write("launcher/update.cfg", servers->updateConfig());
  }

  // Lays out one server's copy in its folder, which the caller has cleared beforehand. Being a
  // void helper, it can use ASSERT_TRUE, but a failed assertion returns from this function and not
  // from the calling test.
  void serve(const fs::path& tree, const Copy& copy) {
    if (!copy.served) return;
    const publish::SigningKey& key = copy.signer == Signer::kA ? keyA : keyB;
    // Text that the manifest writer is not asked to produce, such as one with no serial line or
    // with unsorted file lines, is signed here by hand. The signature is valid, so the fetch gets
    // past it and has to judge the text itself.
    if (copy.text != nullptr) {
      Ed25519Signature signature{};
      std::string error;
      ASSERT_TRUE(key.sign(copy.text, signature, &error)) << error;
      fs::create_directories((tree / kManifestPath).parent_path());
      // Binary mode writes exactly the bytes that were signed. Any newline translation would break
      // the signature.
      std::ofstream(tree / kManifestPath, std::ios::binary) << copy.text;
      std::ofstream(tree / kSignaturePath, std::ios::binary)
          << formatSignatureFile(key.publicKey(), signature);
      return;
    }
    ReleaseManifest manifest;
    manifest.serial = copy.serial;
    // Counted from the fixed kNow and not from the real clock, so the expiry cases give the same
    // result whenever the tests run.
    manifest.expires = kNow + copy.expiresAfterNow;
    manifest.files = kListed;
    std::string error;
    ASSERT_TRUE(publish::writeSignedManifest(tree, manifest, key, &error)) << error;
    // The writer has just produced both files; taking one away leaves an intact manifest without
    // its signature.
    if (!copy.signature) fs::remove(tree / kSignaturePath);
    // Appends after signing, so the signature still belongs to the shorter text and no longer
    // verifies, although the key is a trusted one.
    if (copy.altered) std::ofstream(tree / kManifestPath, std::ios::app) << "note added later\n";
  }

  // Hands out pointers to the fixture's own handler and flag, so the context must not outlive the
  // test. A test that sets running to 0 is seen through the same pointer.
  FetchContext context() {
    FetchContext fetch;
    fetch.handler = &handler;
    fetch.running = &running;
    return fetch;
  }

  // The trust module's own lines from the from-th log line on, in order.
  std::vector<std::string> trustLines(size_t from = 0) const {
    // Keeps lines by their prefix, which drops download messages such as "download fail". The log
    // grows through a whole test, so a table test passes its length from before the fetch as the
    // start.
    std::vector<std::string> all = ui->narrowLogLines();
    std::vector<std::string> lines;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].starts_with("release ") || all[i].starts_with("sign.")) lines.push_back(all[i]);
    }
    return lines;
  }

  static std::string manifestUrl(const std::string& base) { return base + "/" + kManifestPath; }
  // Builds the expected line with key A fixed in it, since that is the one key the fixture trusts.
  static std::string accepted(uint64_t serial, int64_t expiresAfterNow) {
    return "release manifest : serial " + std::to_string(serial) + ", expires " +
           formatUtcTime(kNow + expiresAfterNow) + ", signed by " + kPublicA;
  }
  static std::string refused(const std::string& base, const std::string& why) {
    return "release manifest refused : " + manifestUrl(base) + " : " + why;
  }
  // A copy whose signature does not verify is fetched once more first: it
  // may be a pair caught between the publisher's two renames.
  static std::string fetchedAgain(const std::string& base, const std::string& why) {
    return "release manifest fetched again : " + manifestUrl(base) + " : " + why;
  }
  static inline const std::string kUnavailable =
      "release manifest unavailable : neither update server delivered release.manifest and its signature";

  static UpdateServers* servers;
  // Both keys come from fixed seeds and are the same in every run, which lets the expected lines
  // use the constants kPublicA and kPublicB.
  const publish::SigningKey keyA = keyOf(kSeedA);
  const publish::SigningKey keyB = keyOf(kSeedB);
  TrustSettings trust;
  TempInstall install;
  std::shared_ptr<RecordingUI> ui;
  InterfaceHandler handler;
  std::atomic<int> running{1};
};
UpdateServers* TrustedManifestFetch::servers = nullptr;

// Runs a table of server layouts against one installation. Each row resets the folders and the
// stored serial, fetches once, then checks the code, the returned manifest, the log lines and the
// serial left on disk.
TEST_F(TrustedManifestFetch, JudgesEachServersCopy) {
  const std::string primary = servers->primary.base();
  const std::string secondary = servers->secondary.base();
  // One second past the tolerance: 601 seconds before 08:51:00 is 08:40:59. The row with -600, at
  // 08:41:00, is the last one still accepted.
  const std::string expired =
      "it expired at " + formatUtcTime(kNow - 601) + " (now " + formatUtcTime(kNow) + ", tolerance 600 s)";
  const std::string untrusted = "it is signed by " + kPublicB + ", which is not in sign.public_keys";
  const std::string altered = "its signature does not verify with " + kPublicA + " (altered or damaged)";
  // The longest accepted validity, 400 days counted from now. The row one second beyond it is
  // refused, so the 600 seconds of clock tolerance do not stretch this limit.
  constexpr int64_t kLongest = kMaxManifestValiditySeconds;
  struct Case {
    const char* name;
    std::optional<std::string> storedBefore;  // launcher/release.serial; none: absent
    Copy primary;
    Copy secondary;
    int code;
    // Failing rows put 0 here, but it is not compared; they check that the caller's manifest was
    // left alone.
    uint64_t serial;                         // of the manifest returned on success
    std::vector<std::string> lines;          // trustLines()
    std::optional<std::string> storedAfter;  // launcher/release.serial; none: absent
  };
  // A serial is stored on acceptance alone: with 5 stored, an expired 9 from the primary and a
  // valid 8 from the secondary, the file ends at 8. A missing signature counts as not delivered,
  // so it logs no refusal, and when both copies are refused the second one's code is returned. The
  // unsorted row depends on byte order: 'U' (0x55) comes before 'p' (0x70), so Update/ has to
  // precede pds/.
  const Case cases[] = {
      {"the first manifest: accepted, its serial kept",
       std::nullopt,
       {.served = true, .serial = 7},
       {},
       0,
       7,
       {accepted(7, 3600)},
       "7\n"},
      {"a higher serial raises the stored one",
       "3\n",
       {.served = true, .serial = 7},
       {},
       0,
       7,
       {accepted(7, 3600)},
       "7\n"},
      {"the same serial again is accepted",
       "7\n",
       {.served = true, .serial = 7},
       {},
       0,
       7,
       {accepted(7, 3600)},
       "7\n"},
      {"a lower serial is a rollback",
       "8\n",
       {.served = true, .serial = 7},
       {},
       failure::kManifestRolledBack,
       0,
       {refused(primary, "its serial 7 is lower than 8, which this installation has accepted")},
       "8\n"},
      {"expired, but within the clock tolerance",
       std::nullopt,
       {.served = true, .serial = 7, .expiresAfterNow = -600},
       {},
       0,
       7,
       {accepted(7, -600)},
       "7\n"},
      {"expired beyond the clock tolerance",
       std::nullopt,
       {.served = true, .serial = 7, .expiresAfterNow = -601},
       {},
       failure::kManifestExpired,
       0,
       {refused(primary, expired)},
       std::nullopt},
      {"expiring exactly 400 days after now",
       std::nullopt,
       {.served = true, .serial = 7, .expiresAfterNow = kLongest},
       {},
       0,
       7,
       {accepted(7, kLongest)},
       "7\n"},
      {"expiring a second more than 400 days after now: a freeze that long is refused",
       std::nullopt,
       {.served = true, .serial = 7, .expiresAfterNow = kLongest + 1},
       {},
       failure::kManifestExpired,
       0,
       {refused(primary, "it expires at " + formatUtcTime(kNow + kLongest + 1) +
                             ", more than 400 days after now (" + formatUtcTime(kNow) + ")")},
       std::nullopt},
      {"expiring in the year 9999",
       std::nullopt,
       {.served = true,
        .text = "release-manifest 1\nserial 7\nexpires 9999-12-31T23:59:59Z\nfile 5 "
                "f3fbb4fe3f8fa5d3b4ad0e1b1d0e69c1d1d4d3d1e0d3d1c9dd85e0e2cb5a5e0c "
                "Update/Files/pure/urlinfo_new.ini\n"},
       {},
       failure::kManifestExpired,
       0,
       {refused(primary, "it expires at 9999-12-31T23:59:59Z, more than 400 days after now (" +
                             formatUtcTime(kNow) + ")")},
       std::nullopt},
      {"file lines out of byte order, signed",
       std::nullopt,
       {.served = true,
        .text = "release-manifest 1\nserial 7\nexpires 2026-12-28T09:51:00Z\nfile 3 "
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad pds/patch-3.zip\nfile 5 "
                "f3fbb4fe3f8fa5d3b4ad0e1b1d0e69c1d1d4d3d1e0d3d1c9dd85e0e2cb5a5e0c "
                "Update/Files/pure/urlinfo_new.ini\n"},
       {},
       failure::kManifestNotTrusted,
       0,
       {refused(primary,
                "it is signed but unreadable: the file line of Update/Files/pure/urlinfo_new.ini comes after "
                "that of pds/patch-3.zip: file lines are sorted by path in byte order")},
       std::nullopt},
      {"signed by a key the installation does not trust",
       std::nullopt,
       {.served = true, .serial = 7, .signer = Signer::kB},
       {},
       failure::kManifestNotTrusted,
       0,
       {refused(primary, untrusted)},
       std::nullopt},
      {"altered after it was signed",
       std::nullopt,
       {.served = true, .serial = 7, .altered = true},
       {},
       failure::kManifestNotTrusted,
       0,
       {fetchedAgain(primary, altered), refused(primary, altered)},
       std::nullopt},
      {"signed, but not a manifest one can read",
       std::nullopt,
       {.served = true, .text = "release-manifest 1\nexpires 2026-12-28T09:51:00Z\n"},
       {},
       failure::kManifestNotTrusted,
       0,
       {refused(primary, "it is signed but unreadable: it has no serial line")},
       std::nullopt},
      {"no signature file",
       std::nullopt,
       {.served = true, .serial = 7, .signature = false},
       {},
       failure::kManifestUnavailable,
       0,
       {kUnavailable},
       std::nullopt},
      {"nothing served",
       std::nullopt,
       {},
       {},
       failure::kManifestUnavailable,
       0,
       {kUnavailable},
       std::nullopt},
      {"the primary's copy refused, the secondary's accepted",
       "5\n",
       {.served = true, .serial = 9, .expiresAfterNow = -601},
       {.served = true, .serial = 8},
       0,
       8,
       {refused(primary, expired), accepted(8, 3600)},
       "8\n"},
      {"the primary's signature missing, the secondary's copy accepted",
       std::nullopt,
       {.served = true, .serial = 9, .signature = false},
       {.served = true, .serial = 8},
       0,
       8,
       {accepted(8, 3600)},
       "8\n"},
      {"both refused: the last refusal is the answer",
       std::nullopt,
       {.served = true, .serial = 9, .expiresAfterNow = -601},
       {.served = true, .serial = 9, .signer = Signer::kB},
       failure::kManifestNotTrusted,
       0,
       {refused(primary, expired), refused(secondary, untrusted)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers->primaryTree.clear();
    servers->secondaryTree.clear();
    serve(servers->primaryTree.path(), c.primary);
    serve(servers->secondaryTree.path(), c.secondary);
    // A serial left by the previous row would turn a later one into a rollback, so the file is
    // removed first and written again just for rows that start with one.
    std::error_code ignored;
    fs::remove(install.path("launcher/release.serial"), ignored);
    if (c.storedBefore) install.write("launcher/release.serial", *c.storedBefore);
    // Marks the end of the log so far, so that the comparison below sees this row's lines alone.
    size_t before = ui->narrowLogLines().size();

    ReleaseManifest manifest;
    // A value no row serves. If it is still there after a refusal, the fetch did not write to the
    // caller's manifest.
    manifest.serial = 999;
    EXPECT_EQ(fetchTrustedManifest(context(), trust, handler, manifest, kNow), c.code);

    if (c.code == 0) {
      EXPECT_EQ(manifest.serial, c.serial);
      EXPECT_EQ(manifest.files, kListed);
    } else {
      EXPECT_EQ(manifest.serial, 999u) << "a refused manifest is not handed out";
    }
    EXPECT_EQ(trustLines(before), c.lines);
    // Compares presence in both directions: a refused first manifest must not create the file, and
    // a refused later one must not delete it.
    EXPECT_EQ(install.exists("launcher/release.serial"), c.storedAfter.has_value());
    if (c.storedAfter) {
      EXPECT_EQ(install.read("launcher/release.serial"), *c.storedAfter);
    }
    EXPECT_FALSE(install.exists("launcher/update/release.manifest")) << "deleted either way";
    EXPECT_FALSE(install.exists("launcher/update/release.manifest.sig")) << "deleted either way";
  }
}

// The format allows serials up to 2^64 - 1; once the highest has been
// accepted, every lower one is a rollback on the next start too.
TEST_F(TrustedManifestFetch, TheHighestSerialKeepsRefusingLowerOnes) {
  // This value does not fit a signed 64-bit integer, so the test also fails if the serial is
  // narrowed on the way to the file or back.
  const uint64_t highest = UINT64_MAX;
  serve(servers->primaryTree.path(), {.served = true, .serial = highest});
  ReleaseManifest manifest;
  // Fatal on failure, because the second half relies on the serial that this fetch stores.
  ASSERT_EQ(fetchTrustedManifest(context(), trust, handler, manifest, kNow), 0);
  EXPECT_EQ(manifest.serial, highest);
  EXPECT_EQ(install.read("launcher/release.serial"), "18446744073709551615\n");

  // The installation is kept while the served copy is replaced, so the second fetch meets the
  // serial the first one left on disk.
  servers->primaryTree.clear();
  serve(servers->primaryTree.path(), {.served = true, .serial = 7});
  size_t before = ui->narrowLogLines().size();
  EXPECT_EQ(fetchTrustedManifest(context(), trust, handler, manifest, kNow), failure::kManifestRolledBack);
  // The same object was passed again, so it still has to hold the manifest from the first fetch.
  EXPECT_EQ(manifest.serial, highest);
  EXPECT_EQ(trustLines(before),
            std::vector<std::string>{refused(
                servers->primary.base(),
                "its serial 7 is lower than 18446744073709551615, which this installation has accepted")});
  EXPECT_EQ(install.read("launcher/release.serial"), "18446744073709551615\n");
}

// A server that sends without end is cut off at the largest manifest or
// signature file; the fetch ends and goes on to the other server.
TEST_F(TrustedManifestFetch, EndlessDownloadsAreCutOff) {
  // One row per file that can be endless. The limit differs with the file: the manifest and its
  // signature each have their own largest size.
  struct Case {
    const char* name;
    std::string faulted;  // the file the primary sends without end
    bool secondaryServes;
    int code;
    uint64_t limit;
    std::string last;  // the last trust line
  };
  const Case cases[] = {
      {"an endless manifest, nothing else", "release.manifest", false, failure::kManifestUnavailable,
       kMaxManifestBytes, kUnavailable},
      {"an endless signature, the secondary's copy", "release.manifest.sig", true, 0, kMaxSignatureBytes,
       accepted(4, 3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers->primaryTree.clear();
    servers->secondaryTree.clear();
    serve(servers->primaryTree.path(), {.served = true, .serial = 4});
    if (c.secondaryServes) serve(servers->secondaryTree.path(), {.served = true, .serial = 4});
    // Set after the folders are laid out. The primary's files are valid in both rows, so the
    // endless download is the one thing that keeps its copy from being accepted.
    servers->primary.setFault(c.faulted, Fault::kEndless);
    size_t before = ui->narrowLogLines().size();

    ReleaseManifest manifest;
    EXPECT_EQ(fetchTrustedManifest(context(), trust, handler, manifest, kNow), c.code);

    // One download ran into the fault, so a cut-off file is not asked for a second time.
    EXPECT_EQ(servers->primary.faulted(), 1);
    std::vector<std::string> all = ui->narrowLogLines();
    // Takes all new lines and not trustLines(), which would filter out the "download fail" message
    // looked for here.
    std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    const std::string cutOff =
        "download fail : longer than the " + std::to_string(c.limit) + " bytes expected (cut off there)";
    EXPECT_NE(std::find(lines.begin(), lines.end(), cutOff), lines.end()) << ::testing::PrintToString(lines);
    // Stops the test before back() is called on an empty vector, which is undefined behaviour.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_FALSE(install.exists("launcher/update/release.manifest"));
  }
}

// At shutdown nothing is fetched and nothing is logged: the launcher is
// closing, nothing failed.
TEST_F(TrustedManifestFetch, ClearedRunningFlagFetchesNothing) {
  // A copy that would be accepted is on offer, so an empty result can come from nothing but the
  // cleared flag.
  serve(servers->primaryTree.path(), {.served = true, .serial = 4});
  // The servers have already answered earlier tests, so the count is compared with its value from
  // before and not with zero.
  int requestsBefore = servers->primaryFiles.requests() + servers->secondary.requests();
  running = 0;
  ReleaseManifest manifest;
  EXPECT_EQ(fetchTrustedManifest(context(), trust, handler, manifest, kNow), failure::kManifestUnavailable);
  EXPECT_EQ(servers->primaryFiles.requests() + servers->secondary.requests(), requestsBefore);
  // Checks the whole log, so download messages would fail the test as well as the trust module's
  // lines.
  EXPECT_TRUE(ui->narrowLogLines().empty()) << ::testing::PrintToString(ui->narrowLogLines());
  EXPECT_FALSE(install.exists("launcher/release.serial"));
}

// Entries of sign.public_keys that are no key are named for the operator;
// the keys that could be read still count.
TEST_F(TrustedManifestFetch, NamesTheRejectedKeyEntriesFirst) {
  serve(servers->primaryTree.path(), {.served = true, .serial = 4});
  // The good key stays in trust.keys beside these two entries. The fetch still returns 0, and the
  // expected lines name the bad entries in order before the accepted manifest.
  trust.rejected = {"ed25519:12", "signing.pub"};
  ReleaseManifest manifest;
  EXPECT_EQ(fetchTrustedManifest(context(), trust, handler, manifest, kNow), 0);
  EXPECT_EQ(trustLines(),
            (std::vector<std::string>{
                "sign.public_keys : \"ed25519:12\" is not a public key (ed25519:<64 hex digits>)",
                "sign.public_keys : \"signing.pub\" is not a public key (ed25519:<64 hex digits>)",
                accepted(4, 3600),
            }));
}

// Bytes read by this process so far (the read system calls', cached or
// not), from /proc/self/io.
std::optional<uint64_t> bytesReadByProcess() {
  // Each row is a name with its colon and a number, so the stream splits it into the two
  // variables. If no rchar row is found, the result is empty and not 0, which a caller could take
  // for a real count.
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return std::nullopt;
}

// Checks local files against a manifest built in memory, so it needs neither servers nor an
// update.cfg. The tests read the complete log, starting from an empty one.
class SignedFileCheck : public ::testing::Test {
 protected:
  SignedFileCheck() : ui(std::make_shared<RecordingUI>()), handler(ui) {}

  std::vector<std::string> lines() const { return ui->narrowLogLines(); }

  TempInstall install;
  std::shared_ptr<RecordingUI> ui;
  InterfaceHandler handler;
};

TEST_F(SignedFileCheck, ComparesSizeAndSha256WithTheListedEntry) {
  // Ten bytes, so listed sizes of 9 and 11 lie one to either side. The manifest path differs from
  // the local path on purpose: the log has to name the listed path.
  const std::string content = "0123456789";
  const std::string path = "pds/Real/data/a b.pak";
  install.write("a.pak", content);
  install.write("empty.pak", "");
  const std::string local = install.path("a.pak").string();
  const std::string other = sha256Hex(sha256("something else"));
  struct Case {
    const char* name;
    std::optional<SignedFile> listed;  // none: not listed
    std::string localPath;
    int code;
    std::string line;  // the one line logged; empty: none
  };
  // The size is judged before the digest. With 9 listed, the ten-byte file is reported as longer
  // than 9 bytes; with 11 listed, its real size is given. An entry of 0 bytes has the second
  // wording: "1 bytes, the release manifest lists 0". The digest is reported when the sizes agree.
  const Case cases[] = {
      {"as listed", SignedFile{10, sha256(content)}, local, 0, ""},
      {"an empty file listed as empty", SignedFile{0, sha256("")}, install.path("empty.pak").string(), 0, ""},
      {"one byte more than listed", SignedFile{9, sha256(content)}, local, failure::kFileNotAsSigned,
       "release check fail : " + path + " : longer than the 9 bytes the release manifest lists"},
      {"one byte less than listed", SignedFile{11, sha256(content)}, local, failure::kFileNotAsSigned,
       "release check fail : " + path + " : 10 bytes, the release manifest lists 11"},
      {"a byte where none is listed", SignedFile{0, sha256("")}, install.path("one.pak").string(),
       failure::kFileNotAsSigned,
       "release check fail : " + path + " : 1 bytes, the release manifest lists 0"},
      {"another SHA-256", SignedFile{10, sha256("something else")}, local, failure::kFileNotAsSigned,
       "release check fail : " + path + " : SHA-256 " + sha256Hex(sha256(content)) +
           ", the release manifest lists " + other},
      {"not listed", std::nullopt, local, failure::kFileNotAsSigned,
       "release check fail : " + path + " : not listed in the release manifest"},
      {"missing", SignedFile{10, sha256(content)}, install.path("absent.pak").string(),
       failure::kFileNotAsSigned,
       "release check fail : " + path + " : " + install.path("absent.pak").string() + " cannot be read"},
      {"a folder", SignedFile{10, sha256(content)}, install.path("launcher").string(),
       failure::kFileNotAsSigned,
       "release check fail : " + path + " : " + install.path("launcher").string() + " cannot be read"},
  };
  // The table above holds just the path of this file, so it is enough that the file exists before
  // the loop starts.
  install.write("one.pak", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseManifest manifest;
    // Another entry is present in every row, so "not listed" is tested against a manifest that is
    // not empty. It has the right size and digest for the content, so a match by content alone
    // would show up as a wrong success.
    manifest.files["Update/Files/pure/urlinfo_new.ini"] = SignedFile{10, sha256(content)};
    if (c.listed) manifest.files[path] = *c.listed;
    size_t before = lines().size();

    // The two calls reach the same judgement, one by looking the path up in the manifest, the
    // other from an entry already found. For an unlisted path find() gives the second call a null
    // entry. Each call logs for itself, so a refusal is expected twice below.
    EXPECT_EQ(checkSignedFile(manifest, path, c.localPath, handler), c.code);
    EXPECT_EQ(checkListedFile(manifest.find(path), path, c.localPath, handler), c.code);

    std::vector<std::string> all = lines();
    std::vector<std::string> logged(all.begin() + static_cast<long>(before), all.end());
    if (c.line.empty()) {
      EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);
    } else {
      EXPECT_EQ(logged, (std::vector<std::string>{c.line, c.line}));
    }
  }
}

// Digests computed elsewhere are judged the same way; a cut-off download
// names the listed size.
TEST_F(SignedFileCheck, JudgesComputedDigestsAndCutOffDownloads) {
  // No file is read in this test: the digests are filled in by hand, and each call judges them or
  // the entry alone.
  ReleaseManifest manifest;
  manifest.files["pds/patch-3.zip"] = SignedFile{3, sha256("abc")};
  FileDigests digests;
  digests.size = 3;
  digests.sha256 = sha256("abc");
  EXPECT_EQ(checkSignedDigests(manifest, "pds/patch-3.zip", digests, handler), 0);
  // A null entry means the path is not listed, and it is refused even though the digests are those
  // of the right content.
  EXPECT_EQ(checkListedDigests(nullptr, "pds/patch-3.zip", digests, handler), failure::kFileNotAsSigned);
  // Flips the lowest bit of the last of the 32 bytes. The size still matches, so the digest alone
  // decides, and a comparison that stopped early would miss the change.
  digests.sha256[31] ^= 1;
  EXPECT_EQ(checkSignedDigests(manifest, "pds/patch-3.zip", digests, handler), failure::kFileNotAsSigned);
  EXPECT_EQ(checkSignedDigests(manifest, "pds/patch-4.zip", digests, handler), failure::kFileNotAsSigned);
  // Compares pointers: the entry returned is the one inside the manifest, not a copy, so it must
  // not be used after the manifest is gone.
  EXPECT_EQ(signedEntry(manifest, "pds/patch-3.zip", handler), manifest.find("pds/patch-3.zip"));
  EXPECT_EQ(signedEntry(manifest, "pds/patch-4.zip", handler), nullptr);
  EXPECT_EQ(refuseCutOff("pds/patch-3.zip", 3, handler), failure::kFileNotAsSigned);
  // Five lines for seven calls, in call order: the matching digests and the entry that was found
  // log nothing.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "release check fail : pds/patch-3.zip : not listed in the release manifest",
                         "release check fail : pds/patch-3.zip : SHA-256 " + sha256Hex(digests.sha256) +
                             ", the release manifest lists " + sha256Hex(sha256("abc")),
                         "release check fail : pds/patch-4.zip : not listed in the release manifest",
                         "release check fail : pds/patch-4.zip : not listed in the release manifest",
                         "release check fail : pds/patch-3.zip : longer than the 3 bytes the release "
                         "manifest lists",
                     }));
}

// A file far longer than listed is refused after a read of about the
// listed size, not after reading it whole: a 1 GiB sparse file listed as
// 10 bytes.
TEST_F(SignedFileCheck, StopsReadingPastTheListedSize) {
  // 2^30 bytes. The 64-bit type keeps the size arithmetic below unsigned, like the byte counters
  // it is compared with.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  install.write("huge.pak", "");
  // Growing the file this way fills it with zeros that need not take up disk space, so the test is
  // quick to set up.
  fs::resize_file(install.path("huge.pak"), kGiB);
  ReleaseManifest manifest;
  // The digest of ten zero bytes, which is just what the file begins with. Hashing the listed
  // length alone would match, so the refusal has to come from noticing that more data follows.
  manifest.files["pds/Real/huge.pak"] = SignedFile{10, sha256(std::string(10, '\0'))};

  std::optional<uint64_t> readBefore = bytesReadByProcess();
  // The value is used further down, and reading an empty optional would be undefined behaviour.
  ASSERT_TRUE(readBefore) << "/proc/self/io has no rchar";
  EXPECT_EQ(checkSignedFile(manifest, "pds/Real/huge.pak", install.path("huge.pak").string(), handler),
            failure::kFileNotAsSigned);
  std::optional<uint64_t> readAfter = bytesReadByProcess();
  ASSERT_TRUE(readAfter);

  // A sixteenth of the file is 64 MiB. The counter covers the whole process and the check may read
  // in large blocks, so the bound is far above 10 bytes and still far below a full read.
  EXPECT_LT(*readAfter - *readBefore, kGiB / 16) << "bytes read";
  EXPECT_EQ(lines(), (std::vector<std::string>{"release check fail : pds/Real/huge.pak : longer than the 10 "
                                               "bytes the release manifest lists"}));
}

}  // namespace

#include "engine/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cryptopp/sha.h>

#include "engine/release_manifest.h"
#include "engine/release_trust.h"
#include "engine/sealed_digest.h"
#include "launcher/status.h"
#include "shell/interface_handler.h"
#include "support/loopback_http_server.h"
#include "support/recording_ui.h"
#include "support/seal_for_tests.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// The two contents must differ, since the tests tell by content alone whether the target was
// replaced.
const std::string kInstalled = "installed program, old build";
const std::string kServed = "served program, new build";

// One key pair for the whole program: generating one takes a while.
class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TestKeyPair>(generateTestKeyPair(2048));
    // Loads the private half into the code under test, so that it can open what seal makes with
    // the public half. This has to happen before the first run.
    ASSERT_TRUE(loadPrivateKey(keys_->privateKeyHex));
  }
  static void TearDownTestSuite() { keys_.reset(); }

  // Seals the SHA-1 of the content in hex, not the content itself, which is the form the check
  // attribute carries.
  static std::string seal(const std::string& content) {
    return sealForTest(keys_->publicKey, sha1HexForTest(content));
  }
  static std::string entry(const std::string& name, const std::string& check) {
    return "<file name=\"" + name + "\" check=\"" + check + "\"/>";
  }
  static std::string cloneList(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\n<filelist version=\"3\">" + entries + "</filelist>";
  }

  static std::unique_ptr<TestKeyPair> keys_;
};
std::unique_ptr<TestKeyPair> SelfUpdateTest::keys_;

// An installation whose launcher path points at a loopback server that
// serves kServed (or 404) and counts what it is asked.
struct Installation {
  explicit Installation(bool serve, const std::string& use = "1") {
    server.server().Get("/launcher/varno.exe", [serve](const httplib::Request&, httplib::Response& response) {
      if (!serve) {
        response.status = 404;
        response.set_content("missing", "text/plain");
        return;
      }
      response.set_content(kServed, "application/octet-stream");
    });
    // The server starts before the settings are written, because they contain its address. The
    // path given there plus the program's name must equal the route registered above, or every
    // fetch would miss it.
    server.start();
    install.write("data/internal.txt", "[DOWNLOADPATH]\nLAUNCHER = " + server.url("/launcher") +
                                           "\n[LAUNCHER_UPDATE]\nUSE = " + use + "\n");
  }

  // Signed mode when manifest is given.
  bool run(uint64_t maxProgramBytes = kMaxProgramBytes, const ReleaseManifest* manifest = nullptr) {
    FetchContext context{&handler, &running, 5, OperatorSettings::kDefaultFileListMask};
    context.manifest = manifest;
    return runSelfUpdate(context, maxProgramBytes);
  }
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(install.root())) {
      if (item.path().filename().string().find(".temp") != std::string::npos) found.push_back(item.path());
    }
    return found;
  }

  TempInstall install;
  LoopbackHttpServer server;
  // Declared before the handler, which is built from it. This member also keeps the UI alive for
  // the whole test, as a handler skips its calls once the UI is gone.
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler{ui};
  std::atomic<int> running{1};
};

TEST_F(SelfUpdateTest, TargetIsReplacedOnlyByAVerifiedDownload) {
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> cloneList;  // nullopt: no launcher.cfg
    bool serve = true;
    std::string use = "1";
    // Counts every request that reaches the server, including one answered with 404.
    size_t expectedRequests;
    std::string expectedTarget;
  };
  // Without a usable digest the program is still fetched once and then thrown away, so the request
  // count and the final content are checked separately. In the row with two entries, using the
  // first digest would match the installed file and give 0 requests; the expected 1 shows that the
  // second one counts.
  const std::vector<Case> cases = {
      {"the target matches: no network at all",
       [] { return cloneList(entry("/varno.exe", seal(kInstalled))); }, true, "1", 0, kInstalled},
      {"the target differs and the download matches: replaced",
       [] { return cloneList(entry("/varno.exe", seal(kServed))); }, true, "1", 1, kServed},
      {"an entry without the leading slash is not found: fetched and discarded",
       [] { return cloneList(entry("varno.exe", seal(kServed))); }, true, "1", 1, kInstalled},
      {"two entries: the second one's digest is used",
       [] { return cloneList(entry("/varno.exe", seal(kInstalled)) + entry("/varno.exe", seal(kServed))); },
       true, "1", 1, kServed},
      {"the download does not match the digest: discarded",
       [] { return cloneList(entry("/varno.exe", seal("yet another build"))); }, true, "1", 1, kInstalled},
      {"no list: fetched and discarded", [] { return std::nullopt; }, true, "1", 1, kInstalled},
      {"a list that is not well-formed: fetched and discarded",
       [] { return std::string("<filelist><file name=\"/varno.exe\""); }, true, "1", 1, kInstalled},
      {"a document without a filelist element counts as no list",
       [] { return std::string("<other>") + entry("/varno.exe", seal(kServed)) + "</other>"; }, true, "1", 1,
       kInstalled},
      {"the download fails: the target stays and no temporary file is left",
       [] { return cloneList(entry("/varno.exe", seal(kServed))); }, false, "1", 1, kInstalled},
      {"switched off: nothing is read, fetched or changed",
       [] { return cloneList(entry("/varno.exe", seal(kServed))); }, true, "0", 0, kInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh installation and server for each row keep files and request counts from carrying
    // over.
    Installation installation(c.serve, c.use);
    installation.install.write("varno.exe", kInstalled);
    if (std::optional<std::string> list = c.cloneList())
      installation.install.write("launcher/clone/launcher.cfg", *list);

    // The result is true in every row, even after a failed or discarded download, so it does not
    // tell whether the target was replaced.
    EXPECT_TRUE(installation.run());
    EXPECT_EQ(installation.server.requests().size(), c.expectedRequests);
    EXPECT_EQ(installation.install.read("varno.exe"), c.expectedTarget);
    EXPECT_TRUE(installation.tempFiles().empty());
  }
}

TEST_F(SelfUpdateTest, ReadOnlyTargetIsReplaced) {
  Installation installation(true);
  installation.install.write("varno.exe", kInstalled);
  installation.install.write("launcher/clone/launcher.cfg", cloneList(entry("/varno.exe", seal(kServed))));
  // Mode 0444 forbids an ordinary user to write into the file. Moving another file over it needs
  // write permission on the folder only, so the update can still succeed.
  ASSERT_EQ(::chmod(installation.install.path("varno.exe").c_str(), 0444), 0);

  EXPECT_TRUE(installation.run());
  EXPECT_EQ(installation.install.read("varno.exe"), kServed);
  EXPECT_TRUE(installation.tempFiles().empty());
}

TEST_F(SelfUpdateTest, FailedMoveKeepsTheOldTargetAndRemovesTheDownload) {
  // A folder cannot be replaced by a file: the verified download's move fails.
  Installation installation(true);
  // Writing a file below varno.exe makes varno.exe itself a folder, and the kept file shows later
  // that its contents were not touched.
  installation.install.write("varno.exe/kept", "inside");
  installation.install.write("launcher/clone/launcher.cfg", cloneList(entry("/varno.exe", seal(kServed))));

  EXPECT_TRUE(installation.run());
  // One request proves that the download took place, so the test reaches the move rather than
  // stopping earlier.
  EXPECT_EQ(installation.server.requests().size(), 1u);
  EXPECT_TRUE(fs::is_directory(installation.install.path("varno.exe")));
  EXPECT_EQ(installation.install.read("varno.exe/kept"), "inside");
  EXPECT_TRUE(installation.tempFiles().empty());
}

// Unsigned, the program file's size is unknown: a download longer than the
// cap is cut off and fails, and the installed program stays.
TEST_F(SelfUpdateTest, UnsignedDownloadIsCutOffAtTheCap) {
  struct Case {
    const char* what;
    uint64_t cap;
    std::string expectedTarget;
  };
  // The served text has 25 bytes. A cap of 24 must cut it off, while a cap of 25 must let it
  // through, so the limit is inclusive. The digest is right in both rows, which leaves the cap as
  // the only reason for a refusal.
  const Case cases[] = {
      {"a cap below the served size", kServed.size() - 1, kInstalled},
      {"a cap of exactly the served size", kServed.size(), kServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation installation(true);
    installation.install.write("varno.exe", kInstalled);
    installation.install.write("launcher/clone/launcher.cfg", cloneList(entry("/varno.exe", seal(kServed))));

    EXPECT_TRUE(installation.run(c.cap));
    EXPECT_EQ(installation.install.read("varno.exe"), c.expectedTarget);
    EXPECT_TRUE(installation.tempFiles().empty());
    const std::string cutOff = "longer than the " + std::to_string(c.cap) + " bytes expected";
    std::vector<std::string> lines = installation.ui->narrowLogLines();
    bool said = std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(cutOff) != std::string::npos; });
    // Compared in both directions: the message must be logged when the old program stays and must
    // be absent when the download fits.
    EXPECT_EQ(said, c.expectedTarget == kInstalled);
  }
}

Sha256 sha256(const std::string& bytes) {
  Sha256 digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  return digest;
}

// Signed, a listed size is an upper bound, not a licence: the download is
// cut off at the smaller of it and the cap, whatever the manifest lists,
// and a cut-off download is not the signed program file (code 18).
TEST_F(SelfUpdateTest, SignedDownloadIsCutOffAtTheSmallerOfListedSizeAndCap) {
  struct Case {
    const char* what;
    uint64_t listed;
    uint64_t cap;
    bool replaced;
    std::string logged;  // a line that holds this, when not replaced
  };
  const uint64_t served = kServed.size();
  const std::string path = programServerPath(L"varno.exe");
  const Case cases[] = {
      {"listed at its size, under the cap", served, served, true, ""},
      {"listed below the served size", served - 1, kMaxProgramBytes, false,
       "release check fail : " + path + " : longer than the " + std::to_string(served - 1) +
           " bytes the release manifest lists"},
      {"listed at 2^64-1, the cap below the served size", UINT64_MAX, served - 1, false,
       "release check fail : " + path + " : longer than the " + std::to_string(served - 1) +
           " bytes the launcher takes of it (the release manifest lists 18446744073709551615)"},
      {"listed at 2^64-1, the whole file under the cap", UINT64_MAX, served, false,
       "release check fail : " + path + " : " + std::to_string(served) +
           " bytes, the release manifest lists 18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation installation(true);
    installation.install.write("varno.exe", kInstalled);
    installation.install.write("launcher/clone/launcher.cfg", cloneList(entry("/varno.exe", seal(kServed))));
    ReleaseManifest manifest;
    manifest.files[path] = SignedFile{c.listed, sha256(kServed)};

    EXPECT_EQ(installation.run(c.cap, &manifest), c.replaced);
    EXPECT_EQ(installation.install.read("varno.exe"), c.replaced ? kServed : kInstalled);
    EXPECT_TRUE(installation.tempFiles().empty());
    if (c.replaced) continue;
    std::vector<std::wstring> statuses = installation.ui->statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), launcher::failureStatus(launcher::failure::kFileNotAsSigned));
    std::vector<std::string> lines = installation.ui->narrowLogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end())
        << ::testing::PrintToString(lines);
  }
}

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A clone list that could exhaust the reader (nested without end, huge, or
// never ending) is refused before it is parsed and gives no digests, as a
// malformed one does.
TEST(CloneList, HostileListGivesNoDigests) {
  // The seal can be any text here, because the reader hands the attribute on without opening it.
  const std::string file = "<file name=\"/varno.exe\" check=\"seal\"/>";
  struct Case {
    const char* what;
    std::function<void(const TempInstall&)> make;  // creates list.cfg
    size_t expectedDigests;
  };
  const std::vector<Case> cases = {
      {"a normal list",
       [&](const TempInstall& i) { i.write("list.cfg", "<filelist>" + file + "</filelist>"); }, 1},
      {"80000 nested elements",
       [&](const TempInstall& i) { i.write("list.cfg", "<filelist>" + file + repeat("<a>", 80000)); }, 0},
      {"100000 nested elements",
       [&](const TempInstall& i) {
         // Unlike the row before, every element is closed, so only the depth can be the reason for
         // refusing it.
         i.write("list.cfg",
                 "<filelist>" + file + repeat("<a>", 100000) + repeat("</a>", 100000) + "</filelist>");
       },
       0},
      {"33 levels, well-formed",
       [&](const TempInstall& i) {
         // The filelist element is level 1 and the 32 inner ones make it 33, few enough to show
         // where the depth limit bites.
         i.write("list.cfg", "<filelist>" + file + repeat("<a>", 32) + repeat("</a>", 32) + "</filelist>");
       },
       0},
      {"a well-formed list over 256 KiB",
       [&](const TempInstall& i) {
         // Spaces after the root element are legal XML. They alone fill 256 KiB, so together with
         // the list the file is just over the limit.
         i.write("list.cfg", "<filelist>" + file + "</filelist>" + std::string(256 * 1024, ' '));
       },
       0},
      {"a FIFO", [](const TempInstall& i) { ASSERT_EQ(::mkfifo(i.path("list.cfg").c_str(), 0600), 0); }, 0},
      {"a link to /dev/zero",
       [](const TempInstall& i) { std::filesystem::create_symlink("/dev/zero", i.path("list.cfg")); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    c.make(install);
    // For the FIFO and the link this call must also return at all: a plain open of a FIFO without
    // a writer blocks, and /dev/zero has no end.
    EXPECT_EQ(readCloneList(install.path("list.cfg").string()).size(), c.expectedDigests);
  }
}

TEST(CloneList, LaterEntryWinsAndMissingAttributesReadEmpty) {
  TempInstall install;
  // The element called f counts like a file element, since its name attribute is what matters. Its
  // missing check must be read as an empty digest.
  install.write("list.cfg",
                "<filelist a=\"1\"><!-- note --><file name=\"/x\" check=\"one\"/><f name=\"/y\"/>"
                "<file check=\"nameless\"/><file name=\"/x\" check=\"two\"/></filelist>");
  std::map<std::string, std::string> digests = readCloneList(install.path("list.cfg").string());
  EXPECT_EQ(digests["/x"], "two");
  // Read with at, which throws for a missing key, whereas operator[] would insert an empty value
  // and hide the difference.
  EXPECT_EQ(digests.at("/y"), "");
  EXPECT_EQ(digests.count("/z"), 0u);
  // Children without a name (the attributes of filelist, the comment and the
  // nameless file) share the empty name.
  EXPECT_EQ(digests.count(""), 1u);
  // The three keys are /x, /y and the empty name.
  EXPECT_EQ(digests.size(), 3u);
}

}  // namespace

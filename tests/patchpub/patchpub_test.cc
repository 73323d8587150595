// What patchpub writes is read back by the launcher's own code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "engine/archive_library.h"
#include "engine/crc32.h"
#include "engine/http_fetch.h"
#include "engine/inflate_file.h"
#include "engine/sealed_digest.h"
#include "engine/update_index.h"
#include "options/operator_settings.h"
#include "patchpub_tool.h"
#include "platform/text_encoding.h"
#include "shell/interface_handler.h"
#include "support/file_contents.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"
#include "tools/fileserver/web_seed_server.h"
#include "torrent/torrent_thread.h"

namespace fs = std::filesystem;

namespace {

// Under the thread sanitizer the options name a suppressions file in the
// checkout, which a dropped user cannot read when the checkout lies in a
// private folder, and the sanitizer then ends the tool before it starts. A
// copy in folder (readable to everyone) takes its place; the other options
// stay. Empty when no suppressions file is named.
std::string sanitizerOptionsFor(const fs::path& folder) {
  const char* options = std::getenv("TSAN_OPTIONS");
  const std::string key = "suppressions=";
  std::string text = options == nullptr ? "" : options;
  // The value starts right after the key and runs to the next ':' or, without one, to the end of
  // the string. In "suppressions=/a/b.supp:halt_on_error=1" at becomes 13 and length 9, which cuts
  // out "/a/b.supp". A length of npos makes both substr and replace below run to the end.
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t length = text.find(':', at);
  length = length == std::string::npos ? std::string::npos : length - at;
  fs::path copy = folder / "tsan.supp";
  fs::copy_file(text.substr(at, length), copy, fs::copy_options::overwrite_existing);
  // The copy's mode is set outright, so it does not depend on the mode of the source file or on
  // the umask. Without others_read the dropped user could not open it.
  fs::permissions(
      copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  text.replace(at, length, copy.string());
  // The result goes straight in front of a shell command. The variable name and '=' stay outside
  // the quotes so that the shell takes it as an assignment, and the trailing space separates it
  // from the next word.
  return "TSAN_OPTIONS=" + quote(text) + " ";
}

// Gives each test its own folder with a fresh RSA key pair, made by the tool itself. SetUp also
// loads the private key into this process, which opens() relies on when it decrypts a seal.
class PatchpubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolResult keygen = patchpub({"keygen", "-o", (install_.root() / "keys").string(), "--bits", "2048"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    privateKey_ = install_.root() / "keys/private.key";
    publicKey_ = install_.root() / "keys/public.key";
    // The key file may end in a line end, which is not a hexadecimal digit, so it is cut off
    // before the digits go to loadPrivateKey.
    std::string hex = slurp(privateKey_);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    ASSERT_TRUE(loadPrivateKey(hex));
    buildCrcTable();
  }

  // Opens a sealed digest with the launcher's code and compares it with the file.
  static bool opens(const std::string& sealed, const fs::path& file) {
    std::string cipher;
    std::string plain;
    std::string digest;
    // The chain stops at the first step that fails, so broken Base64, a ciphertext for another
    // key, an unreadable file and a plain mismatch all give false. The last comparison is of text,
    // so the sealed digest must have the same length and letter case as fileDigestHex writes.
    return base64Decode(sealed, cipher) && rsaDecrypt(cipher, plain) &&
           fileDigestHex(file.string(), digest) && plain == digest;
  }

  // Publishes folder into server() with this fixture's public key. Repeated calls work on the same
  // server folder, so a test builds up a history of releases by calling it with rising versions.
  ToolResult release(int version, const fs::path& folder, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "release",      std::to_string(version), folder.string(), "--server",          server().string(),
        "--public-key", publicKey_.string(),     "--base-url",    "http://127.0.0.1:9"};
    // The extra arguments follow the complete fixed set, so a test names just what differs, such
    // as --program or --tracker.
    args.insert(args.end(), extra.begin(), extra.end());
    return patchpub(args);
  }

  fs::path server() const { return install_.root() / "server"; }

  // The two key paths lie inside this folder and are empty until SetUp has run keygen.
  TempInstall install_;
  fs::path privateKey_;
  fs::path publicKey_;
};

TEST_F(PatchpubTest, KeygenWritesOwnerOnlyPrivateKey) {
  struct stat info {};
  ASSERT_EQ(::stat(privateKey_.c_str(), &info), 0);
  // st_mode also holds the file type, which the mask 0777 removes. What is left must be read and
  // write for the owner and nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string hex = slurp(privateKey_);
  // Not finding a character outside the set means that the text is upper-case hexadecimal digits
  // and line feeds. A lower-case digit or a carriage return would fail here.
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF\n"), std::string::npos);
}

TEST_F(PatchpubTest, SealedDigestOpensWithPrivateKey) {
  // At 100004 bytes the file is far larger than one 256-byte RSA block. The seal still has a fixed
  // length because it carries the file's digest and not its contents.
  writeFile(install_.root() / "file.bin", std::string(100000, 'x') + "tail");
  ToolResult sealed =
      patchpub({"seal", (install_.root() / "file.bin").string(), "--public-key", publicKey_.string()});
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  // The seal is the first line of the output, taken without its line end so that the length below
  // counts Base64 characters alone.
  std::string text = sealed.out.substr(0, sealed.out.find('\n'));
  // Base64 turns each started group of 3 bytes into 4 characters: 256 bytes make 86 groups, the
  // last one padded, and 86 * 4 = 344.
  EXPECT_EQ(text.size(), 344u);  // 256-byte ciphertext of a 2048-bit key in Base64
  EXPECT_TRUE(opens(text, install_.root() / "file.bin"));
  // The old seal is tried against new contents. This shows that opens() really depends on the file
  // and does not accept whatever decrypts.
  writeFile(install_.root() / "file.bin", "changed");
  EXPECT_FALSE(opens(text, install_.root() / "file.bin"));
}

// Each folder holds data/file.txt with different contents, so a later release overwrites the
// earlier copy in pds/Real. The final counts and contents show both that the merge went in version
// order and that repeating a version does not add to the index.
TEST_F(PatchpubTest, IndexAfterThreeReleasesAndARepeat) {
  for (int version : {1, 2, 3}) {
    writeFile(install_.root() / ("v" + std::to_string(version)) / "data/file.txt",
              "version " + std::to_string(version));
    ToolResult result = release(version, install_.root() / ("v" + std::to_string(version)));
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  writeFile(install_.root() / "v3/data/extra.txt", "late fix");
  writeFile(install_.root() / "v3/varno.exe", "program of version 3");
  // The highest version is published again with two more files. The index must still have three
  // entries afterwards, so the repeat has to replace the entry of version 3 and not append a
  // fourth.
  ToolResult repeated = release(3, install_.root() / "v3", {"--program", "varno.exe"});
  ASSERT_EQ(repeated.exitCode, 0) << repeated.err;

  // The program and its clone list, whose check opens against it.
  fs::path pure2 = server() / "Update/Files_2/pure";
  EXPECT_EQ(slurp(pure2 / "varno.exe"), "program of version 3");
  std::string clone = slurp(pure2 / "launcher.cfg");
  EXPECT_NE(clone.find("name=\"/varno.exe\""), std::string::npos) << clone;
  size_t check = clone.find("check=\"");
  ASSERT_NE(check, std::string::npos);
  // The marker check=" is 7 characters long, so the value begins at check + 7 and ends before the
  // next quote. Subtracting check and 7 from that quote's position gives its length.
  std::string sealed = clone.substr(check + 7, clone.find('"', check + 7) - check - 7);
  EXPECT_TRUE(opens(sealed, pure2 / "varno.exe"));

  std::vector<UpdateIndexEntry> entries;
  int32_t latest = 0;
  ASSERT_TRUE(readUpdateIndexFile((server() / "Update/Files/pure/urlinfo_new.ini").string(), nullptr, entries,
                                  latest));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(latest, 3);
  for (int i = 0; i < 3; ++i) {
    // The entries must stand in rising order of version, so index 0 holds version 1 and index 2
    // holds version 3.
    const UpdateIndexEntry& entry = entries[static_cast<size_t>(i)];
    EXPECT_EQ(entry.version, i + 1);
    // Both URLs are appended to the server's pds folder, so the index has to give them relative to
    // that folder for these paths to exist.
    fs::path archive = server() / "pds" / platform::narrow(entry.fileUrl);
    EXPECT_TRUE(fs::exists(server() / "pds" / platform::narrow(entry.torrentUrl)));
    // The seal is opened against the archive now on disk. For version 3 that is the archive of the
    // repeated release, so a seal left over from its first release would fail.
    EXPECT_TRUE(opens(platform::narrow(entry.validation), archive)) << entry.version;
  }
  // The full installation is the merge of every release.
  EXPECT_EQ(slurp(server() / "pds/Real/data/file.txt"), "version 3");
  EXPECT_EQ(slurp(server() / "pds/Real/data/extra.txt"), "late fix");
}

// The file list inflates with the launcher's code, and every record's size
// and CRC match the folder it was made from, until one byte changes.
TEST_F(PatchpubTest, FileListMatchesItsFolder) {
  fs::path folder = install_.root() / "game";
  // The three files cover different shapes of record. 70000 is above 65535, so its size needs a
  // third byte (0x011170), x.txt lies two folders deep, and the last file has size 0.
  writeFile(folder / "a.bin", std::string(70000, 'a'));
  writeFile(folder / "data/visa/x.txt", "x");
  writeFile(folder / "empty", "");
  ToolResult made = patchpub(
      {"filelist", folder.string(), "-o", (install_.root() / "FileInfo.dat").string(), "--mask", "0A0B0C0D"});
  ASSERT_EQ(made.exitCode, 0) << made.err;

  FetchContext context;
  // These are the four bytes given to --mask above, in the same order. Writer and reader have to
  // use the same mask.
  context.mask = {0x0A, 0x0B, 0x0C, 0x0D};
  ASSERT_TRUE(inflateFile(context, platform::widen((install_.root() / "FileInfo.dat").string()),
                          platform::widen((install_.root() / "list.raw").string())));
  std::string raw = slurp(install_.root() / "list.raw");

  // Compares the inflated list with the folder as it is at the moment of the call and returns the
  // paths that differ. The list in raw stays the same, so a second call after a change shows what
  // the list notices.
  auto check = [&]() {
    std::vector<std::string> bad;
    size_t at = 0;
    // Reads a little-endian number by starting at its highest byte: the bytes 70 11 01 00 give
    // 0x00011170, which is 70000. The cast to unsigned char keeps a byte of 0x80 or more from
    // being sign-extended over the higher bits.
    auto le = [&](size_t offset, int bytes) {
      uint32_t value = 0;
      for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(raw[offset + static_cast<size_t>(i)]);
      return value;
    };
    size_t records = 0;
    // A record is a 2-byte name length, the name, a 4-byte CRC, a 4-byte size and 8 more bytes
    // that are not looked at here. For "sa/empty" the length is 8, so the CRC is at offset 10, the
    // size at 14 and the next record at 26. A length of 0 ends the list.
    while (at + 2 <= raw.size()) {
      uint32_t length = le(at, 2);
      if (length == 0) break;
      std::string name = raw.substr(at + 2, length);
      // Names carry the prefix "sa/", which is not part of the folder. The substr(3) calls below
      // drop these three characters to get back to the real path.
      EXPECT_EQ(name.rfind("sa/", 0), 0u) << name;
      uint32_t crc = le(at + 2 + length, 4);
      uint32_t size = le(at + 6 + length, 4);
      uint32_t actualSize = 0;
      uint32_t actualCrc = 0;
      EXPECT_EQ(fileCrc(platform::widen((folder / name.substr(3)).string()), actualSize, actualCrc), 0)
          << name;
      if (actualSize != size || actualCrc != crc) bad.push_back(name.substr(3));
      at += 2 + length + 16;
      ++records;
    }
    // Without this count, a list that ended at once would return no bad files and pass for a
    // perfect match.
    EXPECT_EQ(records, 3u);
    return bad;
  };
  EXPECT_TRUE(check().empty());
  std::string contents = std::string(70000, 'a');
  // One byte changes and the length stays 70000, so the size still matches and only the CRC can
  // reveal it.
  contents[123] = 'b';
  writeFile(folder / "a.bin", contents);
  EXPECT_EQ(check(), std::vector<std::string>{"a.bin"});
}

TEST_F(PatchpubTest, BadInputsWriteNothing) {
  fs::path folder = install_.root() / "v1";
  writeFile(folder / "file.txt", "one");
  // A good release of version 5 comes first. It makes 4 a lower version and leaves 6 acceptable,
  // so the cases with 6 must fail for the one argument that is wrong in them. It also gives the
  // server folder contents that a failed run could damage.
  ASSERT_EQ(release(5, folder).exitCode, 0);
  writeFile(install_.root() / "garbage.key", "not a key at all");
  std::set<std::string> before = listing(server());

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::string s = server().string();
  const Case cases[] = {
      {"missing folder",
       {"release", "6", (install_.root() / "nowhere").string(), "--server", s, "--public-key",
        publicKey_.string(), "--base-url", "http://127.0.0.1:9"}},
      {"missing key",
       {"release", "6", folder.string(), "--server", s, "--public-key",
        (install_.root() / "none.key").string(), "--base-url", "http://127.0.0.1:9"}},
      {"garbage key",
       {"release", "6", folder.string(), "--server", s, "--public-key",
        (install_.root() / "garbage.key").string(), "--base-url", "http://127.0.0.1:9"}},
      {"private key as public",
       {"release", "6", folder.string(), "--server", s, "--public-key", privateKey_.string(), "--base-url",
        "http://127.0.0.1:9"}},
      {"lower version",
       {"release", "4", folder.string(), "--server", s, "--public-key", publicKey_.string(), "--base-url",
        "http://127.0.0.1:9"}},
      {"bad version",
       {"release", "x", folder.string(), "--server", s, "--public-key", publicKey_.string(), "--base-url",
        "http://127.0.0.1:9"}},
      {"seal private key", {"seal", (folder / "file.txt").string(), "--public-key", privateKey_.string()}},
      {"unknown option", {"archive", folder.string(), "-o", "x.zip", "--fast", "1"}},
      {"unknown archive type", {"archive", folder.string(), "-o", (install_.root() / "x.rar").string()}},
  };
  for (const Case& c : cases) {
    ToolResult result = patchpub(c.args);
    EXPECT_NE(result.exitCode, 0) << c.name;
    EXPECT_TRUE(result.out.empty()) << c.name;
    // One clear line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << ": " << result.err;
    // With a start position of 0, rfind can match only at the very beginning, so this is a test
    // for the prefix.
    EXPECT_EQ(result.err.rfind("patchpub: ", 0), 0u) << c.name;
    EXPECT_EQ(listing(server()), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(install_.root() / "x.rar"));
  // The loop checks just the form of the error. This run also checks that the message names the
  // actual mistake, a private key given where a public one belongs.
  EXPECT_NE(patchpub({"seal", (folder / "file.txt").string(), "--public-key", privateKey_.string()})
                .err.find("private key"),
            std::string::npos);
}

// Root may write anywhere, so the unwritable server folder is tried by a
// child dropped to nobody.
TEST_F(PatchpubTest, UnwritableServerFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  fs::path folder = install_.root() / "v1";
  writeFile(folder / "file.txt", "one");
  fs::create_directories(server());
  // The child's user and group own nothing here, so the "others" bits decide what it may do. It
  // needs read and execute permission on the folders down to its input, or it would fail on
  // reading and never reach the server folder.
  fs::permissions(install_.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::group_read |
                                       fs::perms::others_exec | fs::perms::others_read);
  fs::permissions(install_.root() / "keys",
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  fs::permissions(publicKey_, fs::perms::owner_read | fs::perms::others_read);
  // Others may read and enter the server folder but not write to it. This missing permission is
  // the failure under test.
  fs::permissions(server(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The prefix puts the environment assignment first and setpriv second, so the tool starts with
  // both in effect. The redirections added by patchpub() are opened by the shell while it is still
  // root, so the dropped user needs no write access to the output files. Clearing the
  // supplementary groups keeps root's groups from granting access.
  ToolResult result =
      patchpub({"release", "1", folder.string(), "--server", server().string(), "--public-key",
                publicKey_.string(), "--base-url", "http://127.0.0.1:9"},
               sanitizerOptionsFor(install_.root()) + "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find("cannot write"), std::string::npos) << result.err;
  EXPECT_TRUE(listing(server()).empty());
}

TEST(PatchpubHelp, EveryCommandHasHelp) {
  ToolResult overall = patchpub({"--help"});
  EXPECT_EQ(overall.exitCode, 0);
  // A new command has to be added here too. It must appear in the overall help and answer --help
  // with a usage line that starts with its own name.
  for (const char* command :
       {"keygen", "seal", "archive", "torrent", "filelist", "clonelist", "release", "signkey", "resign"}) {
    EXPECT_NE(overall.out.find(command), std::string::npos) << command;
    ToolResult one = patchpub({command, "--help"});
    EXPECT_EQ(one.exitCode, 0) << command;
    EXPECT_EQ(one.out.rfind(std::string("usage: patchpub ") + command, 0), 0u) << one.out;
  }
  // An unknown command must count as a failure, so a mistyped name in a script does not look like
  // success.
  EXPECT_NE(patchpub({"frobnicate"}).exitCode, 0);
}

}  // namespace

namespace {

// A patchpub archive unpacks with our archive module, and its patchpub
// torrent downloads from the web seed it names.
TEST_F(PatchpubTest, ArchiveAndTorrentWorkWithTheLauncher) {
  fs::path folder = install_.root() / "v1";
  writeFile(folder / "bin/game", std::string(300000, 'g'));
  // The execute bit is set before packing, and the check after unpacking shows that it survives in
  // both archive types.
  fs::permissions(folder / "bin/game", fs::perms::owner_all);
  writeFile(folder / "data/notes.txt", "notes");
  fs::path served = install_.root() / "served";
  fs::create_directories(served);
  for (const char* type : {"zip", "tar.zst"}) {
    std::string name = std::string("patch.") + type;
    ToolResult archived = patchpub({"archive", folder.string(), "-o", (served / name).string()});
    ASSERT_EQ(archived.exitCode, 0) << archived.err;

    fs::path out = install_.root() / ("out-" + std::string(type));
    fs::create_directories(out);
    ArchiveLibrary library(QVMAIN_PATH);
    ASSERT_TRUE(library.extract((served / name).string(), out.string(), nullptr, 1, 1)) << type;
    EXPECT_EQ(slurp(out / "bin/game"), std::string(300000, 'g'));
    EXPECT_EQ(slurp(out / "data/notes.txt"), "notes");
    EXPECT_NE(fs::status(out / "bin/game").permissions() & fs::perms::owner_exec, fs::perms::none);
  }

  // The server must exist before the torrent is made, because its URL is written into the torrent,
  // and it must keep running until the download below has finished.
  WebSeedServer seed(served);
  ToolResult made = patchpub({"torrent", (served / "patch.zip").string(), "--web-seed", seed.url("patch.zip"),
                              "-o", (install_.root() / "patch.zip.torrent").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler(ui);
  OperatorSettings settings;
  // With the routers gone, peer discovery off and no tracker in the torrent, the web seed is the
  // one source named for the data. A finished download therefore shows that the URL in the torrent
  // works. The settings have to be changed before torrentThread is constructed with them.
  settings.dhtRouters.clear();
  settings.dht = settings.lsd = settings.upnp = settings.natpmp = false;
  fs::path save = install_.root() / "save";
  fs::create_directories(save);
  {
    // The inner block destroys the torrent thread before the saved file is compared. The handler
    // and settings are declared outside it, so they outlive the thread that was given them.
    torrentThread torrents(handler, settings);
    lt::torrent_handle handle =
        torrents.addTorrent((install_.root() / "patch.zip.torrent").string(), save.string());
    ASSERT_TRUE(handle.is_valid());
    // The download runs in the background, so the test waits for the completion line in the log
    // before it looks at the result.
    EXPECT_TRUE(ui->waitFor([](const UiEvent& e) {
      return e.op == "appendLogA" && e.narrowText == "patch.zip download complete";
    }));
  }
  EXPECT_EQ(slurp(save / "patch.zip"), slurp(served / "patch.zip"));
}

// Announce URLs as libtorrent reads them from the torrent file.
std::vector<std::pair<std::string, int>> trackersOf(const fs::path& torrentFile) {
  lt::torrent_info info(torrentFile.string());
  std::vector<std::pair<std::string, int>> trackers;
  // The tier is kept with each URL because clients try lower tiers first. Comparing URLs alone
  // would miss trackers that were put into one tier.
  for (const lt::announce_entry& entry : info.trackers()) trackers.emplace_back(entry.url, entry.tier);
  return trackers;
}

TEST_F(PatchpubTest, TrackersGoIntoTheTorrentEachItsOwnTier) {
  fs::path folder = install_.root() / "v1";
  writeFile(folder / "file.txt", std::string(100000, 't'));
  // The tier follows from the order of the --tracker options: the first gets tier 0 and the second
  // tier 1.
  const std::vector<std::pair<std::string, int>> expected = {{"http://10.0.0.2:6969/announce", 0},
                                                             {"udp://tracker.example:6969", 1}};
  ToolResult released = release(1, folder, {"--tracker", expected[0].first, "--tracker", expected[1].first});
  ASSERT_EQ(released.exitCode, 0) << released.err;
  EXPECT_EQ(trackersOf(server() / "pds/patch-1.zip.torrent"), expected);

  fs::path torrent = install_.root() / "plain.torrent";
  ToolResult made = patchpub({"torrent", (server() / "pds/patch-1.zip").string(), "--web-seed",
                              "http://127.0.0.1:9/pds/patch-1.zip", "--tracker", expected[0].first, "-o",
                              torrent.string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // The outer parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the template's angle brackets.
  EXPECT_EQ(trackersOf(torrent), (std::vector<std::pair<std::string, int>>{expected[0]}));
  lt::torrent_info info(torrent.string());
  // Adding a tracker must not displace the web seed, which has to remain the single one and keep
  // its URL unchanged.
  ASSERT_EQ(info.web_seeds().size(), 1u);
  EXPECT_EQ(info.web_seeds()[0].url, "http://127.0.0.1:9/pds/patch-1.zip");

  // Without --tracker, a torrent with no announce URL, as before.
  ASSERT_EQ(release(2, folder).exitCode, 0);
  EXPECT_TRUE(trackersOf(server() / "pds/patch-2.zip.torrent").empty());
}

TEST_F(PatchpubTest, BadTrackerUrlsAreRefusedBeforeAnythingIsWritten) {
  fs::path folder = install_.root() / "v1";
  writeFile(folder / "file.txt", "one");
  // This release supplies the state that must stay unchanged and the patch-1.zip that the torrent
  // command below takes as input.
  ASSERT_EQ(release(1, folder).exitCode, 0);
  std::set<std::string> before = listing(server());
  // The list covers schemes other than http and udp, a missing scheme, an empty host at the end,
  // before a path and before a port, and a blank or control character inside the URL.
  const char* const bad[] = {"https://tracker.example/announce",
                             "ftp://tracker.example/announce",
                             "tracker.example:6969",
                             "http://",
                             "http:///announce",
                             "udp://:6969",
                             "http://tracker example/announce",
                             "http://tracker.example/\x01"};
  for (const char* url : bad) {
    // A valid tracker stands before the bad one, so the tool has to check each URL given. One good
    // URL must not carry a bad one through.
    ToolResult result = release(2, folder, {"--tracker", "http://10.0.0.2:6969/announce", "--tracker", url});
    EXPECT_NE(result.exitCode, 0) << url;
    EXPECT_NE(result.err.find("tracker URL"), std::string::npos) << url << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << url << ": " << result.err;
    EXPECT_EQ(listing(server()), before) << url;
    fs::path torrent = install_.root() / "bad.torrent";
    ToolResult made =
        patchpub({"torrent", (server() / "pds/patch-1.zip").string(), "--web-seed",
                  "http://127.0.0.1:9/pds/patch-1.zip", "--tracker", url, "-o", torrent.string()});
    EXPECT_NE(made.exitCode, 0) << url;
    EXPECT_NE(made.err.find("tracker URL"), std::string::npos) << url << ": " << made.err;
    EXPECT_FALSE(fs::exists(torrent)) << url;
  }
}

}  // namespace

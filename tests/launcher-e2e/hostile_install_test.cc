// The real launcher against what an attacker can put into an installation:
// an archive whose links, each contained on its own, chain out of it (sealed
// with the installation's own key, as anyone holding a copy can), and links
// already planted in the installation that lead out of it. Whatever the
// run ends with, nothing may appear or change outside the installation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_maker.h"
#include "keys.h"
#include "launcher_run.h"
#include "support/file_contents.h"
#include "torrent_maker.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kDataSize = 20000;

// A folder beside the installations that must stay as it is.
class Outside {
 public:
  Outside() {
    std::string pattern = (fs::temp_directory_path() / "outside-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    writeFile(folder_ / "precious.txt", "keep me");
  }
  ~Outside() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& folder() const { return folder_; }
  std::set<std::string> tree() const { return treeOf(folder_); }

 private:
  fs::path folder_;
};

// Replaces version 1's archive with `items` (a zip), its torrent and its
// seal in the index, as a forger holding the installation's key does.
void forgeArchive(PatchServer& server, const std::vector<ArchiveItem>& items) {
  fs::path archive = server.root() / "pds/patch-1.zip";
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Zip, items));
  std::string error;
  ASSERT_TRUE(publish::writeTorrent(archive, {server.base() + "/pds/patch-1.zip"},
                                    server.root() / "pds/patch-1.zip.torrent", &error))
      << error;
  std::string sealed;
  ASSERT_TRUE(publish::sealFile(archive, server.publicKeyDer(), sealed, &error)) << error;
  fs::path index = server.root() / "Update/Files/pure/urlinfo_new.ini";
  std::string text = slurp(index);
  std::ofstream(index, std::ios::trunc)
      << text.substr(0, text.find("validation=")) << "validation=" << sealed << "\n";
}

TEST(HostileInstallation, AnArchiveWhoseLinksChainOutWritesNothingOutside) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  Outside outside;
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  // "a" is the installation itself and "a/b" its parent folder, so
  // "a/b/<outside>/..." is outside; each link alone looks contained.
  const std::string escape = "a/b/" + outside.folder().filename().string() + "/planted.txt";
  forgeArchive(server, {ArchiveItem::symlink("a", "."), ArchiveItem::symlink("a/b", ".."),
                        ArchiveItem::file(escape, "planted"), ArchiveItem::file("readme.txt", "forged")});
  const std::set<std::string> before = outside.tree();

  TempInstall install;
  ASSERT_EQ(install.root().parent_path(), outside.folder().parent_path())
      << "the chain assumes installation and outside folder share a parent";
  prepareInstall(install, server);
  std::string status;
  std::vector<std::string> events = runToEnd(install, false, status);
  EXPECT_EQ(status, "UPDATE_ERROR.code : 25") << logText(events);
  EXPECT_EQ(outside.tree(), before);
  EXPECT_TRUE(linksLeading(install.root()).empty());
  EXPECT_FALSE(install.exists("launcher/version.cfg")) << "a refused version was recorded";
}

// Links an earlier, careless tool may have left: the launcher's own
// downloads, repairs and records never follow them.
TEST(HostileInstallation, PlantedLinksOutAreNeverWrittenThrough) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  Outside outside;
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  const std::set<std::string> before = outside.tree();

  {
    // Downloads go to launcher/update/.
    TempInstall install;
    prepareInstall(install, server);
    fs::create_symlink(outside.folder(), install.path("launcher/update"));
    std::string status;
    std::vector<std::string> events = runToEnd(install, false, status);
    EXPECT_EQ(status.rfind("UPDATE_ERROR.", 0), 0u) << status << "\n" << logText(events);
    EXPECT_EQ(outside.tree(), before);
  }
  {
    // The version record is written under a temporary name beside it.
    TempInstall install;
    prepareInstall(install, server);
    fs::create_directories(outside.folder() / "record");
    fs::create_symlink(outside.folder() / "record" / "version.cfg",
                       install.path("launcher/version.cfg.temp"));
    std::string status;
    std::vector<std::string> events = runToEnd(install, false, status);
    EXPECT_EQ(status, "UPDATE_ERROR.code : 8") << logText(events);
    EXPECT_TRUE(fs::is_empty(outside.folder() / "record"));
    fs::remove(outside.folder() / "record");
    EXPECT_EQ(outside.tree(), before);
  }
  {
    // A repair goes to the damaged file's folder.
    TempInstall install;
    prepareInstall(install, server);
    std::string status;
    runToEnd(install, false, status);
    ASSERT_EQ(status, "UPDATE_COMPLETE.");
    fs::path moved = outside.folder() / "data";
    fs::rename(install.path("data"), moved);
    fs::create_symlink(moved, install.path("data"));
    writeFile(moved / "common.bin", "damaged");
    const std::set<std::string> withData = outside.tree();
    std::vector<std::string> events = runToEnd(install, true, status);
    EXPECT_EQ(status, "UPDATE_ERROR.code : 12") << logText(events);
    EXPECT_EQ(outside.tree(), withData);
  }
}

}  // namespace

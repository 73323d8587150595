// The player's settings file: read, written, and what a malformed one gives.
#include "options/player_settings.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// Used only as the message of a failed check, so a mismatch shows each reported line on its own
// row. An empty vector gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string playerPath(const TempInstall& install) { return install.path("launcher/player.cfg").string(); }

TEST(PlayerSettings, MissingFileMeansNoLimitsSilently) {
  TempInstall install;
  std::vector<std::string> lines;
  PlayerSettings settings = loadPlayerSettings(playerPath(install), &lines);
  EXPECT_EQ(settings, PlayerSettings{});
  // Comparing with PlayerSettings{} alone would still pass if the struct's defaults became
  // nonzero. These two checks pin the default itself to 0, which means no limit.
  EXPECT_EQ(settings.downloadKiBs, 0);
  EXPECT_EQ(settings.uploadKiBs, 0);
  EXPECT_TRUE(lines.empty()) << joined(lines);
}

// Each malformed value gives its own default (no limit) and one line; the
// other key is still read.
TEST(PlayerSettings, ValuesAsWrittenOrTheDefaultWithALine) {
  struct Case {
    const char* text;
    PlayerSettings expected;
    std::vector<std::string> lines;
  };
  // The cases sit on both sides of the range's edges: 2097151 is kept, while 2097152 and -5 each
  // fall back to 0. 12.5 is refused, not cut down to 12. An absent key gives 0 without a line, an
  // unknown key gets a line but the upload limit of 7 is still read, and a broken section header
  // discards the whole file, including its well-formed 100.
  const Case cases[] = {
      {"[limits]\ndownload_kib_s = 4096\nupload_kib_s = 512\n", {4096, 512}, {}},
      {"[limits]\ndownload_kib_s = 0\n", {0, 0}, {}},
      {"[limits]\ndownload_kib_s = 2097151\n", {2097151, 0}, {}},
      {"[limits]\ndownload_kib_s = fast\nupload_kib_s = 64\n",
       {0, 64},
       {"player.cfg: limits.download_kib_s = \"fast\" is not a whole number from 0 to 2097151; using 0 (no "
        "limit)"}},
      {"[limits]\ndownload_kib_s = -5\nupload_kib_s = 2097152\n",
       {0, 0},
       {"player.cfg: limits.download_kib_s = \"-5\" is not a whole number from 0 to 2097151; using 0 (no "
        "limit)",
        "player.cfg: limits.upload_kib_s = \"2097152\" is not a whole number from 0 to 2097151; using 0 (no "
        "limit)"}},
      {"[limits]\ndownload_kib_s = 12.5\n",
       {0, 0},
       {"player.cfg: limits.download_kib_s = \"12.5\" is not a whole number from 0 to 2097151; using 0 (no "
        "limit)"}},
      {"[limits]\ndownload_kbps = 100\nupload_kib_s = 7\n",
       {0, 7},
       {"player.cfg: \"limits.download_kbps\" is not a key the launcher reads; ignored"}},
      {"[limits\ndownload_kib_s = 100\n",
       {0, 0},
       {"player.cfg: the file is rejected as a whole (line 1: unmatched '['); using no limits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new installation for each case keeps one case's file from reaching the next.
    TempInstall install;
    install.write("launcher/player.cfg", c.text);
    std::vector<std::string> lines;
    PlayerSettings settings = loadPlayerSettings(playerPath(install), &lines);
    EXPECT_EQ(settings.downloadKiBs, c.expected.downloadKiBs);
    EXPECT_EQ(settings.uploadKiBs, c.expected.uploadKiBs);
    // Comparing whole vectors also fixes the order and rules out extra lines: with both values
    // bad, download is reported before upload.
    EXPECT_EQ(lines, c.lines) << joined(lines);
  }
}

TEST(PlayerSettings, AFolderInItsPlaceIsReportedNotRead) {
  TempInstall install;
  // Something does exist at the path, so this must not pass for the silent missing-file case.
  fs::create_directories(install.path("launcher/player.cfg"));
  std::vector<std::string> lines;
  EXPECT_EQ(loadPlayerSettings(playerPath(install), &lines), PlayerSettings{});
  // Fatal on purpose, since the next check indexes lines[0].
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_TRUE(lines[0].starts_with("player.cfg: the file cannot be read")) << lines[0];
}

// What is saved reads back the same, replaces the previous file whole, and
// leaves no temporary behind.
TEST(PlayerSettings, SavedSettingsReadBackAndReplaceTheFile) {
  TempInstall install;
  install.write("launcher/player.cfg", "[limits]\ndownload_kib_s = 1\nupload_kib_s = 2\n");
  // Each round saves over the previous one's file, so a value that survived would show: after {0,
  // 300}, saving the defaults must read back an upload limit of 0, not 300.
  for (PlayerSettings settings : {PlayerSettings{4096, 0}, PlayerSettings{0, 300}, PlayerSettings{}}) {
    std::string error;
    ASSERT_TRUE(savePlayerSettings(playerPath(install), settings, &error)) << error;
    std::vector<std::string> lines;
    EXPECT_EQ(loadPlayerSettings(playerPath(install), &lines), settings);
    // No lines means the loader accepts every key and value that the save wrote.
    EXPECT_TRUE(lines.empty()) << joined(lines);
    EXPECT_FALSE(install.exists("launcher/player.cfg.temp"));
  }
}

TEST(PlayerSettings, RefusedSavesLeaveThePreviousFile) {
  TempInstall install;
  const std::string previous = "[limits]\ndownload_kib_s = 10\n";
  install.write("launcher/player.cfg", previous);
  std::string error;
  EXPECT_FALSE(savePlayerSettings(playerPath(install), PlayerSettings{-1, 0}, &error));
  EXPECT_EQ(error, "a limit of -1 KiB/s is not from 0 to 2097151");
  // The first refusal was below the range in the download field; this one is a single step above
  // it in the upload field, so both fields and both ends are covered.
  EXPECT_FALSE(
      savePlayerSettings(playerPath(install), PlayerSettings{0, PlayerSettings::kMaxKiBs + 1}, &error));
  EXPECT_EQ(install.read("launcher/player.cfg"), previous);

  // A folder where the file goes: the rename fails, the temporary is gone.
  fs::create_directories(install.path("launcher/blocked.cfg"));
  // Both limits are in range, so this refusal comes from the replace step and not from the range
  // check.
  EXPECT_FALSE(
      savePlayerSettings(install.path("launcher/blocked.cfg").string(), PlayerSettings{5, 5}, &error));
  EXPECT_TRUE(error.starts_with("cannot replace ")) << error;
  EXPECT_FALSE(install.exists("launcher/blocked.cfg.temp"));
  EXPECT_TRUE(fs::is_directory(install.path("launcher/blocked.cfg")));
}

#if !defined(_WIN32)
// A symbolic link planted under the temporary name is not written through.
// (Wine's CreateSymbolicLinkW succeeds and makes nothing; the Windows
// build's refusal of reparse points is platform's beneath tests' matter.)
TEST(PlayerSettings, SaveDoesNotFollowALinkAtTheTemporaryName) {
  TempInstall install;
  install.write("outside.txt", "untouched");
  // The link needs an existing parent folder, and nothing has been written under launcher yet.
  fs::create_directories(install.path("launcher"));
  fs::create_symlink(install.path("outside.txt"), install.path("launcher/player.cfg.temp"));
  std::string error;
  // The limits are valid, so the failure comes from creating the temporary file. Had the link been
  // followed, the settings would have landed in outside.txt.
  EXPECT_FALSE(savePlayerSettings(playerPath(install), PlayerSettings{1, 1}, &error));
  EXPECT_TRUE(error.starts_with("cannot create ")) << error;
  EXPECT_EQ(install.read("outside.txt"), "untouched");
}
#endif

}  // namespace

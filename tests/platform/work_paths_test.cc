#include "platform/work_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/text_encoding.h"
#include "support/temp_install.h"
#include "support/unprivileged_child.h"

namespace {

namespace fs = std::filesystem;

std::wstring wide(const fs::path& path) { return platform::widen(path.string()); }

TEST(WorkPaths, WorkPathIsCurrentDirectorySlashRelative) {
  TempInstall install;
  std::wstring folder = wide(fs::current_path());
  EXPECT_EQ(currentDirectory(), folder);
  EXPECT_EQ(workPath(L"launcher/update.cfg"), folder + L"/launcher/update.cfg");
  // Nothing is normalised: a leading slash doubles the separator.
  EXPECT_EQ(workPath(L"/data/internal.txt"), folder + L"//data/internal.txt");

  // The current directory is read at every call.
  fs::create_directories(install.path("sub"));
  fs::current_path(install.path("sub"));
  EXPECT_EQ(workPath(L"x"), folder + L"/sub/x");
}

TEST(WorkPaths, FileExists) {
  TempInstall install;
  install.write("data/test.enc", "");
  install.write("launcher/게임.cfg", "x");
  ASSERT_EQ(::mkfifo(install.path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", install.path("dangling").c_str()), 0);
  struct Case {
    std::wstring relative;
    bool expected;
  };
  const Case cases[] = {
      {L"data/test.enc", true},
      {L"launcher/게임.cfg", true},
      {L"data", true},  // a folder is there, even though it is not a file to read
      {L"pipe", true},  // answers at once: no writer is waited for
      {L"data/missing.enc", false},
      {L"missing/test.enc", false},
      {L"data/test.enc/below", false},  // a file on the way
      {L"dangling", false},
      {L"/data//test.enc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileExists(workPath(c.relative)), c.expected) << platform::narrow(c.relative);
  }
  EXPECT_FALSE(fileExists(L""));
}

// A file we may not read is present; so is anything behind a folder we may
// not search, since its absence cannot be known.
TEST(WorkPaths, FileWeMayNotReadCountsAsPresent) {
  TempInstall install;
  install.write("data/test.enc", "secret");
  install.write("locked/inside.txt", "x");
  openToOthers(install.root().string());
  fs::permissions(install.path("data/test.enc"), fs::perms::none);
  fs::permissions(install.path("locked"), fs::perms::none);

  UnprivilegedResult result = runUnprivileged(install.path("data/test.enc").string(), [] {
    int failures = 0;
    if (!fileExists(workPath(L"data/test.enc"))) failures |= 1;
    if (fileExists(workPath(L"data/missing.enc"))) failures |= 2;  // the folder itself is reachable
    if (!fileExists(workPath(L"locked/inside.txt"))) failures |= 4;
    if (!fileExists(workPath(L"locked/nothing.txt"))) failures |= 8;
    return failures;
  });
  fs::permissions(install.path("locked"), fs::perms::owner_all);
  if (!result.ran) GTEST_SKIP() << result.skipWhy;
  EXPECT_EQ(result.status, 0) << "bit 1: unreadable file missing, 2: missing file present, "
                                 "4/8: path behind an unsearchable folder missing";
}

TEST(WorkPaths, CreateDirectories) {
  struct Case {
    std::string existing;  // a file written first, "" for none
    std::wstring relative;
    std::string expectFolder;
    std::string expectAbsent;  // "" for no such check
  };
  const Case cases[] = {
      {"", L"launcher/update", "launcher/update", ""},
      {"", L"a/b/c/", "a/b/c", ""},
      {"", L"a//b", "a/b", ""},
      {"launcher/version.cfg", L"launcher/update", "launcher/update", ""},  // existing folder passed over
      // A backslash is part of a name on this platform, not a separator.
      {"", L"a\\b/c", "a\\b/c", "a"},
  };
  for (const Case& c : cases) {
    TempInstall install;
    SCOPED_TRACE(platform::narrow(c.relative));
    if (!c.existing.empty()) install.write(c.existing, "keep");
    createDirectories(workPath(c.relative));
    EXPECT_TRUE(fs::is_directory(install.path(c.expectFolder)));
    if (!c.existing.empty()) {
      EXPECT_EQ(install.read(c.existing), "keep");
    }
    if (!c.expectAbsent.empty()) {
      EXPECT_FALSE(fs::exists(install.path(c.expectAbsent)));
    }
  }

  // Failures are silent: a file in the way stays a file, nothing below it
  // is created, and calling again changes nothing.
  TempInstall install;
  install.write("game", "a file");
  createDirectories(workPath(L"game/update"));
  createDirectories(workPath(L"game/update"));
  EXPECT_EQ(install.read("game"), "a file");
  EXPECT_FALSE(fs::exists(install.path("game/update")));
  EXPECT_FALSE(fs::exists(install.path("a")));
}

}  // namespace

// The environment as a whole and the append-only file, which the UI
// modules' automatic mode is built on. Compiled for both systems.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "support/temp_install.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kVariable = "LAUNCHER_PLATFORM_TEST_FILE";

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets kVariable to path the way the system's own environment holds it.
void setVariable(const fs::path& path) {
#if defined(_WIN32)
  ASSERT_TRUE(SetEnvironmentVariableW(L"LAUNCHER_PLATFORM_TEST_FILE", path.c_str()));
#else
  ASSERT_EQ(setenv(kVariable, path.c_str(), 1), 0);
#endif
}

void clearVariable() {
#if defined(_WIN32)
  SetEnvironmentVariableW(L"LAUNCHER_PLATFORM_TEST_FILE", nullptr);
#else
  unsetenv(kVariable);
#endif
}

TEST(AppendFile, WritersShareTheEndAndReadersSeeEachRecordAtOnce) {
  TempInstall folder;
  fs::path path = folder.path("events.jsonl");
  folder.write("events.jsonl", "earlier\n");
  platform::AppendFile first, second;
  ASSERT_TRUE(first.open(path));
  ASSERT_TRUE(second.open(path));
  // Each writer's records land after the other's, never over them, and are
  // in the file while both are still open.
  EXPECT_TRUE(first.append("a1\n"));
  EXPECT_TRUE(second.append("b1\n"));
  EXPECT_TRUE(first.append("a2\n"));
  EXPECT_EQ(contentsOf(path), "earlier\na1\nb1\na2\n");
  second.close();
  EXPECT_FALSE(second.isOpen());
  EXPECT_FALSE(second.append("b2\n"));
  EXPECT_TRUE(first.append(std::string(100000, 'x')));
  EXPECT_EQ(contentsOf(path).size(), std::string("earlier\na1\nb1\na2\n").size() + 100000);
}

TEST(AppendFile, AMissingFileIsMadeAndAMissingFolderIsReported) {
  TempInstall folder;
  platform::AppendFile file;
  ASSERT_TRUE(file.open(folder.path("new.jsonl")));
  EXPECT_TRUE(file.append("one\n"));
  file.close();
  EXPECT_EQ(folder.read("new.jsonl"), "one\n");

  std::string cause;
  platform::AppendFile missing;
  EXPECT_FALSE(missing.open(folder.path("no-such-folder/events.jsonl"), &cause));
  EXPECT_FALSE(missing.isOpen());
  EXPECT_FALSE(missing.append("lost\n"));
  // The cause names the file and says why.
  EXPECT_NE(cause.find("events.jsonl: "), std::string::npos) << cause;
  EXPECT_GT(cause.size(), cause.find("events.jsonl: ") + 14) << cause;
  EXPECT_FALSE(fs::exists(folder.path("no-such-folder")));
}

TEST(Environment, AVariableNamesItsFileWithAnyName) {
  TempInstall folder;
  // Hangul, outside every Western code page: on Windows only the wide
  // environment keeps it.
  fs::path wanted = folder.root() / fs::path(u8"\uC774\uBCA4\uD2B8 \u00E9.jsonl");
  setVariable(wanted);
  std::string value;
  int found = 0;
  const std::string prefix = std::string(kVariable) + "=";
  for (const std::string& entry : platform::environmentEntries()) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      value = entry.substr(prefix.size());
      ++found;
    }
  }
  clearVariable();
  ASSERT_EQ(found, 1);
  fs::path named = platform::pathFromEnvironment(value);
  EXPECT_EQ(named, wanted);
  platform::AppendFile file;
  ASSERT_TRUE(file.open(named));
  EXPECT_TRUE(file.append("x\n"));
  file.close();
  EXPECT_EQ(contentsOf(wanted), "x\n");
  EXPECT_EQ(platform::textFromEnvironment(prefix), L"LAUNCHER_PLATFORM_TEST_FILE=");
}

}  // namespace

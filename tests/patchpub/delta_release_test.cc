// patchpub release --delta, run as the operator runs it: what it prints
// for each file, what it puts in the server tree, and the inputs it
// refuses without writing anything.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/delta_archive.h"
#include "patchpub_tool.h"
#include "support/file_contents.h"
#include "support/temp_install.h"

namespace fs = std::filesystem;

namespace {

// Repeatable filler text: the same size and seed give the same bytes. It draws on only 500
// distinct words, so it compresses well. The loop may overshoot, and the resize then cuts the last
// word, so the result is exactly size bytes.
std::string words(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) data += "w" + std::to_string(random() % 500) + " ";
  data.resize(size);
  return data;
}

// Entry names of an archive, in order.
std::vector<std::string> entryNames(const fs::path& file) {
  std::vector<std::string> names;
  archive* reader = archive_read_new();
  // Enabling every format and filter lets one helper read both the zip and the tar.zst archives.
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  // A file that cannot be opened yields an empty list, which the caller has to check for.
  if (archive_read_open_filename(reader, file.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    // Any result but ARCHIVE_OK ends the loop, a read error as well as the end, so a damaged
    // archive gives the names read up to that point.
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
      names.push_back(archive_entry_pathname(entry));
  }
  archive_read_free(reader);
  return names;
}

// A final newline adds no empty element, so five printed lines give a size of 5; blank lines in
// between do count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Gives each test its own installation folder and sealing key pair, and runs the tool against
// whatever server() returns at that moment.
class DeltaReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolResult keygen = patchpub({"keygen", "-o", (install_.root() / "keys").string(), "--bits", "2048"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
  }

  // extra goes after the fixed arguments. No test here starts a server at the base URL; the checks
  // look only at the tool's output and the files it leaves.
  ToolResult release(int version, const fs::path& folder, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"release",
                                     std::to_string(version),
                                     folder.string(),
                                     "--server",
                                     server().string(),
                                     "--public-key",
                                     (install_.root() / "keys/public.key").string(),
                                     "--base-url",
                                     "http://127.0.0.1:9"};
    args.insert(args.end(), extra.begin(), extra.end());
    return patchpub(args);
  }

  fs::path server() const { return serverRoot_; }

  TempInstall install_;
  // Initialised from install_, so it must stay declared after it. A test may reassign it to send
  // later releases to another tree.
  fs::path serverRoot_ = install_.root() / "server";
};

TEST_F(DeltaReleaseTest, ListsWhatBecameOfEachFile) {
  const std::string big = words(400000, 1);
  const fs::path v1 = install_.root() / "v1";
  writeFile(v1 / "data/big.pak", big);
  writeFile(v1 / "same.txt", "unchanged");
  writeFile(v1 / "tiny.txt", "abc");
  ASSERT_EQ(release(1, v1).exitCode, 0);

  const fs::path v2 = install_.root() / "v2";
  std::string changed = big;
  // Ten bytes replace ten, so the size stays 400000 and nearly all of the old file can be reused.
  // tiny.txt also changes by one byte, but at 3 bytes a patch cannot pay off, which gives the
  // "patch not smaller" case.
  changed.replace(200000, 10, "CHANGED!!!");
  writeFile(v2 / "data/big.pak", changed);
  writeFile(v2 / "same.txt", "unchanged");
  writeFile(v2 / "tiny.txt", "abd");
  writeFile(v2 / "added.txt", "new");
  for (const std::string type : {"zip", "tar.zst"}) {
    SCOPED_TRACE(type);
    // A fresh tree per archive type: version 1 is published again as the base, and the second pass
    // does not meet a version 2 left by the first.
    serverRoot_ = install_.root() / ("server-" + type);
    ASSERT_EQ(release(1, v1, {"--type", type}).exitCode, 0);
    ToolResult result = release(2, v2, {"--delta", "--type", type, "--delta-level", "5"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::string> out = lines(result.out);
    // Four files in path order plus the closing summary line make five.
    ASSERT_EQ(out.size(), 5u) << result.out;
    EXPECT_EQ(out[0], "whole added.txt 3 (new)");
    // rfind with position 0 tests for a prefix. The rest of the line is left open, so the exact
    // patch size is not pinned.
    EXPECT_EQ(out[1].rfind("patch data/big.pak 400000 patch ", 0), 0u) << out[1];
    EXPECT_EQ(out[2], "same same.txt 9");
    EXPECT_EQ(out[3], "whole tiny.txt 3 (patch not smaller)");
    EXPECT_EQ(out[4], "published version 2 into \"" + server().string() + "\"");

    const fs::path archive = server() / ("pds/patch-2." + type);
    const std::vector<std::string> names = entryNames(archive);
    ASSERT_FALSE(names.empty());
    // The manifest has to be the first entry, not merely present. The one patched file travels as
    // .qvdelta/0, so its own path must be absent, just like the unchanged same.txt.
    EXPECT_EQ(names.front(), kDeltaManifestEntry);
    EXPECT_NE(std::find(names.begin(), names.end(), ".qvdelta/0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "added.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "tiny.txt"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "same.txt"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "data/big.pak"), names.end());
    EXPECT_TRUE(fs::exists(archive.string() + ".torrent"));
    // The full installation is still kept whole, for repairs.
    EXPECT_EQ(slurp(server() / "pds/Real/data/big.pak"), changed);
    EXPECT_EQ(slurp(server() / "pds/Real/added.txt"), "new");
    const std::string index = slurp(server() / "Update/Files/pure/urlinfo_new.ini");
    EXPECT_NE(index.find("patch-2." + type), std::string::npos);
  }
}

// Each refusal is held to the same standard: a non-zero exit, a message naming the reason, and a
// server tree whose listing is the same as before the run.
TEST_F(DeltaReleaseTest, RefusesWithoutAPreviousInstallationAndWritesNothing) {
  const fs::path v1 = install_.root() / "v1";
  writeFile(v1 / "file.txt", "one");

  // Nothing published yet.
  ToolResult first = release(1, v1, {"--delta"});
  EXPECT_NE(first.exitCode, 0);
  EXPECT_NE(first.err.find("previous version's full installation"), std::string::npos) << first.err;
  // Exactly one newline means the error is a single line.
  EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
  EXPECT_TRUE(first.out.empty());
  // Even the server folder must not appear, so the refusal has to come before any directory is
  // created.
  EXPECT_FALSE(fs::exists(server()));

  // A full version 1 gives the cases below a valid base, so they fail for their own reason and not
  // for a missing installation.
  ASSERT_EQ(release(1, v1).exitCode, 0);
  const std::set<std::string> before = listing(server());
  struct Case {
    const char* name;
    int version;
    std::vector<std::string> extra;
    const char* says;
  };
  // The first row repeats version 1, which the tree already holds. The others use the new version
  // 2, so only their options can be at fault: 31 and 9 fall on either side of the window limits, 0
  // is a number outside the level range, and "fast" is no number at all.
  const Case cases[] = {
      {"same version again", 1, {"--delta"}, "already holds version 1"},
      {"level without --delta", 2, {"--delta-level", "3"}, "needs --delta"},
      {"window limit too large", 2, {"--delta", "--delta-window-log", "31"}, "window limit"},
      {"window limit too small", 2, {"--delta", "--delta-window-log", "9"}, "window limit"},
      {"level out of range", 2, {"--delta", "--delta-level", "0"}, "level"},
      {"level not a number", 2, {"--delta", "--delta-level", "fast"}, "whole number"},
  };
  for (const Case& c : cases) {
    ToolResult result = release(c.version, v1, c.extra);
    EXPECT_NE(result.exitCode, 0) << c.name;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << ": " << result.err;
    EXPECT_EQ(listing(server()), before) << c.name;
  }

  // A game folder under the reserved name would be refused by the module.
  writeFile(install_.root() / "v2/.qvdelta/odd.txt", "odd");
  // Run without --delta on purpose: the reserved name is refused in full releases too.
  ToolResult reserved = release(2, install_.root() / "v2");
  EXPECT_NE(reserved.exitCode, 0);
  EXPECT_NE(reserved.err.find("reserved"), std::string::npos) << reserved.err;
  EXPECT_EQ(listing(server()), before);

  // pds/Real/ gone (a server tree copied without it): refused too.
  fs::remove_all(server() / "pds/Real");
  // The snapshot is taken again because before still lists the files just removed.
  const std::set<std::string> withoutReal = listing(server());
  // Version 1 is still published here, yet the message matches that of an empty server: what
  // counts is the installation folder, not the earlier release.
  ToolResult missing = release(2, v1, {"--delta"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err.find("previous version's full installation"), std::string::npos) << missing.err;
  EXPECT_EQ(listing(server()), withoutReal);
}

}  // namespace

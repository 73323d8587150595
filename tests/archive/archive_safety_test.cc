// Entries that would land outside the destination, or that are not plain
// files, folders or contained links, stop the extraction. Each archive
// holds a harmless entry before the hostile one and another after it: the
// first is extracted, the hostile one and everything after it are not.
// The tests run as root, so every hostile entry aims at the test's own
// watched folder, never at a system path.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <tuple>
#include <utility>

#include "archive_maker.h"
#include "module_test_support.h"

namespace fs = std::filesystem;

namespace {

struct HostileCase {
  std::string name;
  // The hostile entries, given the watched folder's absolute path.
  std::function<std::vector<ArchiveItem>(const std::string& watched)> entries;
  int expected;
  // Symbolic links made in the destination before extracting: path and
  // target, "@" in the target standing for the watched folder's path.
  std::vector<std::pair<std::string, std::string>> linksOnDisk = {};
  // Expected afterwards in the destination (read through its links) when
  // the extraction succeeds.
  std::vector<std::pair<std::string, std::string>> filesAfter = {};
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::vector<HostileCase> hostileCases() {
  using Item = ArchiveItem;
  using Items = std::vector<Item>;
  return {
      {"dot-dot path", [](const std::string&) { return Items{Item::file("../x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"dot-dot inside path",
       [](const std::string&) { return Items{Item::file("sub/../../watched/x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"absolute path into the watched folder",
       [](const std::string& w) { return Items{Item::file(w + "/x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"a file named dot", [](const std::string&) { return Items{Item::file("./.", "x")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"symlink to the watched folder, then a file through it",
       [](const std::string& w) {
         return Items{Item::symlink("link", w), Item::file("link/x", "escaped")};
       },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"relative symlink climbing out, then a file through it",
       [](const std::string&) {
         return Items{Item::symlink("sub/link", "../../watched"), Item::file("sub/link/x", "escaped")};
       },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      // Each link of a chain can look contained on its own: "d/up" names
      // the destination, and "out" climbs through it to the folder above.
      {"symlink to the parent folder",
       [](const std::string&) { return Items{Item::symlink("sub/up", "..")}; }, ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"link chain through a link to the parent folder",
       [](const std::string&) {
         return Items{Item::symlink("d/up", ".."), Item::symlink("out", "d/up/../watched"),
                      Item::file("out/x", "escaped")};
       },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"hard link through a link chain",
       [](const std::string&) {
         return Items{Item::symlink("d/up", ".."), Item::symlink("out", "d/up/../watched"),
                      Item::hardlink("hl", "out/victim")};
       },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"symlink into a folder, then a file through it",
       [](const std::string&) {
         return Items{Item::folder("inner"), Item::symlink("alias", "inner"), Item::file("alias/x", "x")};
       },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"file through a symlink already on disk",
       [](const std::string&) { return Items{Item::file("onDisk/x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY,
       {{"onDisk", "@"}}},
      {"folder through a symlink already on disk",
       [](const std::string&) { return Items{Item::folder("onDisk/made")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY,
       {{"onDisk", "@"}}},
      {"hard link to a file through a symlink already on disk",
       [](const std::string&) { return Items{Item::hardlink("hl", "onDisk/victim")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY,
       {{"onDisk", "@"}}},
      {"hard link to a symlink already on disk",
       [](const std::string&) { return Items{Item::hardlink("hl", "victimLink")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY,
       {{"victimLink", "@/victim"}}},
      {"hard link to an absolute path",
       [](const std::string& w) { return Items{Item::hardlink("hl", w + "/victim")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"hard link climbing out",
       [](const std::string&) { return Items{Item::hardlink("hl", "../watched/victim")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"FIFO", [](const std::string&) { return Items{Item::fifo("pipe")}; }, ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"character device", [](const std::string&) { return Items{Item::charDevice("null")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"set-user-id file", [](const std::string&) { return Items{Item::file("suid", "x", 04755)}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"set-group-id folder", [](const std::string&) { return Items{Item::folder("sgid", 02755)}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      // The link itself is replaced; what it pointed at is not written.
      {"file over a symlink already on disk",
       [](const std::string&) { return Items{Item::file("victimLink", "replaced")}; },
       ARCHIVE_OK,
       {{"victimLink", "@/victim"}},
       {{"victimLink", "replaced"}}},
      // Links that stay in their own folder are ordinary content.
      {"contained symlinks and hard link",
       [](const std::string&) {
         return Items{Item::file("sub/inner.txt", "inner"), Item::symlink("sub/link", "inner.txt"),
                      Item::symlink("down", "sub/./inner.txt"), Item::hardlink("hl", "before.txt")};
       },
       ARCHIVE_OK,
       {},
       {{"sub/link", "inner"}, {"down", "inner"}, {"hl", "before"}}},
  };
}

std::set<std::string> outsideOf(const std::set<std::string>& tree, const std::string& folder) {
  std::set<std::string> outside;
  for (const std::string& name : tree) {
    if (name.rfind(folder, 0) != 0) outside.insert(name);
  }
  return outside;
}

class SafetyTest : public ModuleFixture,
                   public ::testing::WithParamInterface<std::tuple<HostileCase, bool>> {};

// Run with the destination below the working folder and outside it.
TEST_P(SafetyTest, NothingLandsOutsideTheDestination) {
  const HostileCase& c = std::get<0>(GetParam());
  if (std::get<1>(GetParam())) workOutsideTheDestination();
  const std::string watchedPath = watched().string();
  writeFile(watched() / "victim", "original");
  for (const auto& [path, target] : c.linksOnDisk) {
    std::string resolved = target;
    if (size_t at = resolved.find('@'); at != std::string::npos) resolved.replace(at, 1, watchedPath);
    fs::create_symlink(resolved, destination() / path);
  }

  std::vector<ArchiveItem> items = {ArchiveItem::file("before.txt", "before")};
  for (ArchiveItem& item : c.entries(watchedPath)) items.push_back(std::move(item));
  items.push_back(ArchiveItem::file("after.txt", "after"));
  const fs::path archive = archiveFile("hostile.tar.zst");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::TarZstd, items));
  const std::set<std::string> rootBefore = treeOf(install_.root());

  EXPECT_EQ(extract(archive), c.expected);

  EXPECT_EQ(treeOf(watched()), (std::set<std::string>{"victim=original"}));
  EXPECT_EQ(fs::hard_link_count(watched() / "victim"), 1u);
  // Outside the destination, the temporary installation is as it was.
  EXPECT_EQ(outsideOf(treeOf(install_.root()), "dest"), outsideOf(rootBefore, "dest"));
  // No link the archive planted leads out, even where none was written
  // through.
  std::vector<std::string> leading = linksLeading(destination());
  std::erase_if(leading, [&c](const std::string& link) {
    for (const auto& onDisk : c.linksOnDisk) {
      if (onDisk.first == link) return true;
    }
    return false;
  });
  EXPECT_TRUE(leading.empty()) << leading.front();
  EXPECT_EQ(readFile(destination() / "before.txt"), "before");
  EXPECT_EQ(fs::exists(destination() / "after.txt"), c.expected == ARCHIVE_OK);
  for (const auto& [path, contents] : c.filesAfter) {
    EXPECT_EQ(readFile(destination() / path), contents) << path;
  }
  if (c.expected != ARCHIVE_OK) {
    // The hostile entry was not created under its own name either.
    for (const char* name :
         {"pipe", "null", "suid", "sgid", "hl", "link", "sub/link", "sub/up", "out", "alias/x"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination() / name))) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, SafetyTest,
                         ::testing::Combine(::testing::ValuesIn(hostileCases()), ::testing::Bool()),
                         [](const auto& instance) {
                           std::string name;
                           for (char ch : std::get<0>(instance.param).name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name + (std::get<1>(instance.param) ? "_outside_cwd" : "_below_cwd");
                         });

}  // namespace

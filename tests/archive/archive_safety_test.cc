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

#include "archive_maker.h"
#include "module_test_support.h"

namespace fs = std::filesystem;

namespace {

struct HostileCase {
  std::string name;
  // The hostile entries, given the watched folder's absolute path.
  std::function<std::vector<ArchiveItem>(const std::string& watched)> entries;
  int expected;
  // Made in the destination before extracting.
  bool symlinkToWatchedOnDisk = false;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::vector<HostileCase> hostileCases() {
  using Item = ArchiveItem;
  return {
      {"dot-dot path", [](const std::string&) { return std::vector<Item>{Item::file("../x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"dot-dot inside path",
       [](const std::string&) { return std::vector<Item>{Item::file("sub/../../watched/x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"absolute path into the watched folder",
       [](const std::string& w) { return std::vector<Item>{Item::file(w + "/x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"symlink to the watched folder, then a file through it",
       [](const std::string& w) {
         return std::vector<Item>{Item::symlink("link", w), Item::file("link/x", "escaped")};
       },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"relative symlink climbing out, then a file through it",
       [](const std::string&) {
         return std::vector<Item>{Item::symlink("sub/link", "../../watched"),
                                  Item::file("sub/link/x", "escaped")};
       },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"file through a symlink already on disk",
       [](const std::string&) { return std::vector<Item>{Item::file("onDisk/x", "escaped")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY, true},
      {"hard link to an absolute path",
       [](const std::string& w) { return std::vector<Item>{Item::hardlink("hl", w + "/victim")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"hard link climbing out",
       [](const std::string&) { return std::vector<Item>{Item::hardlink("hl", "../watched/victim")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"FIFO", [](const std::string&) { return std::vector<Item>{Item::fifo("pipe")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"character device", [](const std::string&) { return std::vector<Item>{Item::charDevice("null")}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"set-user-id file",
       [](const std::string&) { return std::vector<Item>{Item::file("suid", "x", 04755)}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"set-group-id folder",
       [](const std::string&) { return std::vector<Item>{Item::folder("sgid", 02755)}; },
       ARCHIVE_ERROR_UNSAFE_ENTRY},
      // Links that stay inside are ordinary content.
      {"contained symlink and hard link",
       [](const std::string&) {
         return std::vector<Item>{Item::symlink("sub/link", "../before.txt"),
                                  Item::hardlink("hl", "before.txt")};
       },
       ARCHIVE_OK},
  };
}

std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(item.path(), root).string();
    if (item.is_regular_file()) name += "=" + readFile(item.path());
    names.insert(name);
  }
  return names;
}

class SafetyTest : public ModuleFixture,
                   public ::testing::WithParamInterface<std::tuple<HostileCase, bool>> {};

// Run with the destination below the working folder (entries placed
// relative to it) and outside it (entries placed by absolute path).
TEST_P(SafetyTest, NothingLandsOutsideTheDestination) {
  const HostileCase& c = std::get<0>(GetParam());
  if (std::get<1>(GetParam())) workOutsideTheDestination();
  const std::string watchedPath = watched().string();
  writeFile(watched() / "victim", "original");
  if (c.symlinkToWatchedOnDisk) fs::create_directory_symlink(watched(), destination() / "onDisk");

  std::vector<ArchiveItem> items = {ArchiveItem::file("before.txt", "before")};
  for (ArchiveItem& item : c.entries(watchedPath)) items.push_back(std::move(item));
  items.push_back(ArchiveItem::file("after.txt", "after"));
  const fs::path archive = archiveFile("hostile.tar.zst");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::TarZstd, items));
  const std::set<std::string> rootBefore = treeOf(install_.root());

  EXPECT_EQ(extract(archive), c.expected);

  EXPECT_EQ(treeOf(watched()), (std::set<std::string>{"victim=original"}));
  // Outside the destination, the temporary installation is as it was.
  std::set<std::string> outside;
  for (const std::string& name : treeOf(install_.root())) {
    if (name.rfind("dest", 0) != 0) outside.insert(name);
  }
  std::set<std::string> outsideBefore;
  for (const std::string& name : rootBefore) {
    if (name.rfind("dest", 0) != 0) outsideBefore.insert(name);
  }
  EXPECT_EQ(outside, outsideBefore);
  EXPECT_EQ(readFile(destination() / "before.txt"), "before");
  EXPECT_EQ(fs::exists(destination() / "after.txt"), c.expected == ARCHIVE_OK);
  if (c.expected == ARCHIVE_OK) {
    EXPECT_EQ(readFile(destination() / "sub/link"), "before");
    EXPECT_EQ(fs::hard_link_count(destination() / "hl"), 2u);
  } else {
    // The hostile entry was not created under its own name either.
    for (const char* name : {"pipe", "null", "suid", "sgid", "hl", "link", "sub/link"}) {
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

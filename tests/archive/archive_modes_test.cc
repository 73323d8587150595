// The permission bits the module puts on disk: a folder's and a file's own
// from the archive, with the owner's access added (a folder read, write and
// search, a file read and write), the sticky bit never, and set-id entries
// refused. After each extraction a later patch writes into the folder again
// and the files are read back, as the installation's owner without
// privileges: root passes every permission check, so a test run as root
// would not see a folder its owner cannot enter. The extractions therefore
// run in a child (runUnprivileged) that owns the destination.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive_maker.h"
#include "module_test_support.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t kSetIdAndSticky = S_ISUID | S_ISGID | S_ISVTX;

struct ModeCase {
  const char* name;
  mode_t folderMode;  // of the entry data/sub/
  mode_t fileMode;    // of the entry data/sub/f.txt
  int code;           // of the extraction
  mode_t folderOnDisk = 0;
  mode_t fileOnDisk = 0;
  // data/sub is on disk before, with this mode, as an older run left it.
  std::optional<mode_t> folderBefore = std::nullopt;
  // False: the archive has no entry for data/sub, only the file in it.
  bool folderEntry = true;
};

const ModeCase kCases[] = {
    {"folder 000", 0000, 0644, ARCHIVE_OK, 0700, 0644},
    {"folder 0377: the owner cannot list it", 0377, 0644, ARCHIVE_OK, 0777, 0644},
    {"folder 0555: the owner cannot write in it", 0555, 0644, ARCHIVE_OK, 0755, 0644},
    {"folder 0644: the owner cannot enter it", 0644, 0644, ARCHIVE_OK, 0744, 0644},
    {"folder 01777: sticky", 01777, 0644, ARCHIVE_OK, 0777, 0644},
    {"folder 0711 as it is", 0711, 0644, ARCHIVE_OK, 0711, 0644},
    {"folder 0777 set-group-id and sticky: refused", 0777 | S_ISGID | S_ISVTX, 0644,
     ARCHIVE_ERROR_UNSAFE_ENTRY},
    {"file 000", 0755, 0000, ARCHIVE_OK, 0755, 0600},
    {"file 0444: the owner cannot replace it", 0755, 0444, ARCHIVE_OK, 0755, 0644},
    {"file 0100: execute only", 0755, 0100, ARCHIVE_OK, 0755, 0700},
    {"file 0755 as it is", 0755, 0755, ARCHIVE_OK, 0755, 0755},
    {"file 01755: sticky", 0755, 01755, ARCHIVE_OK, 0755, 0755},
    {"file 04755: set-user-id, refused", 0755, 04755, ARCHIVE_ERROR_UNSAFE_ENTRY},
    {"file 02755: set-group-id, refused", 0755, 02755, ARCHIVE_ERROR_UNSAFE_ENTRY},
    {"folder 000 and file 000", 0000, 0000, ARCHIVE_OK, 0700, 0600},
    {"folder 000 on disk from an older run, its entry 0750", 0750, 0640, ARCHIVE_OK, 0750, 0640, 0000},
    {"folder 0377 on disk from an older run, its entry 000", 0000, 0644, ARCHIVE_OK, 0700, 0644, 0377},
    {"folder 000 on disk from an older run, no entry for it", 0, 0644, ARCHIVE_OK, 0700, 0644, 0000, false},
};

// Exit statuses of the child, above any ARCHIVE_ code.
constexpr int kCannotPrepare = 100;
constexpr int kLaterExtraction = 110;  // + the later extraction's code
constexpr int kReadBack = 150;
constexpr int kCannotList = 151;

class ArchiveModes : public ModuleFixture, public ::testing::WithParamInterface<ArchiveFormat> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    writeFile(install_.path("probe"), "the child may not read this", 0000);
    openToOthers(install_.path("").string());
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody != nullptr) {
        owner_ = nobody->pw_uid;
        group_ = nobody->pw_gid;
      }
    }
  }

  // An empty destination, owned by the user the child runs as.
  void freshDestination() {
    fs::remove_all(destination());
    fs::create_directories(destination());
    if (owner_) {
      ASSERT_EQ(::chown(destination().c_str(), *owner_, group_), 0);
    }
  }

  // check() in the child; its exit status, or nullopt (and the test
  // skipped) when no unprivileged child can be made.
  std::optional<int> asOwner(const std::function<int()>& check) {
    UnprivilegedResult result = runUnprivileged(install_.path("probe").string(), check);
    if (!result.ran) {
      skipWhy_ = result.skipWhy;
      return std::nullopt;
    }
    return result.status;
  }

  std::optional<uid_t> owner_;
  gid_t group_ = 0;
  std::string skipWhy_;
};

bool listsAtLeast(const fs::path& folder, int names) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  int seen = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++seen;
  }
  ::closedir(listing);
  return seen >= names;
}

// No folder or file below root has a set-id or sticky bit.
std::vector<std::string> withSpecialBits(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (!it->is_symlink() && (permissionBits(it->path()) & kSetIdAndSticky) != 0)
      found.push_back(it->path().lexically_relative(root).string());
  }
  return found;
}

TEST_P(ArchiveModes, OwnerKeepsAccessAndSpecialBitsNeverLand) {
  const ArchiveFormat format = GetParam();
  const fs::path later = archiveFile("later.tar");
  ASSERT_TRUE(makeArchive(later, ArchiveFormat::Tar,
                          {ArchiveItem::file("data/sub/f.txt", "second", 0644),
                           ArchiveItem::file("data/sub/later.txt", "later", 0644)}));
  for (const ModeCase& c : kCases) {
    // The folder's entry before the file's, as tar writers put it, and
    // after it, as 7z does and an archive edited by hand may.
    for (bool folderFirst : {true, false}) {
      if (!folderFirst && !c.folderEntry) continue;
      SCOPED_TRACE(std::string(c.name) + (folderFirst ? ", folder entry first" : ", folder entry last"));
      freshDestination();
      const ArchiveItem folder = ArchiveItem::folder("data/sub/", c.folderMode);
      const ArchiveItem file = ArchiveItem::file("data/sub/f.txt", "first", c.fileMode);
      const fs::path first = archiveFile("first");
      std::vector<ArchiveItem> items = {file};
      if (c.folderEntry) items.insert(folderFirst ? items.begin() : items.end(), folder);
      ASSERT_TRUE(makeArchive(first, format, items));

      const fs::path sub = destination() / "data/sub";
      std::optional<int> code = asOwner([&] {
        if (c.folderBefore && (::mkdir((destination() / "data").c_str(), 0755) != 0 ||
                               ::mkdir(sub.c_str(), 0700) != 0 || ::chmod(sub.c_str(), *c.folderBefore) != 0))
          return kCannotPrepare;
        return extract(first);
      });
      if (!code) GTEST_SKIP() << skipWhy_;
      ASSERT_EQ(*code, c.code);
      EXPECT_EQ(withSpecialBits(destination()), std::vector<std::string>{});
      if (c.code != ARCHIVE_OK) continue;
      EXPECT_EQ(permissionBits(sub), c.folderOnDisk);
      EXPECT_EQ(permissionBits(sub / "f.txt"), c.fileOnDisk);

      // The next patch, and the file check after it, as the owner.
      std::optional<int> again = asOwner([&] {
        const int written = extract(later);
        if (written != ARCHIVE_OK) return kLaterExtraction + written;
        if (readFile(sub / "f.txt") != "second" || readFile(sub / "later.txt") != "later") return kReadBack;
        return listsAtLeast(sub, 2) ? 0 : kCannotList;
      });
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0) << "110 + code: the later extraction failed; 150: a file read back wrong; 151: "
                              "the folder cannot be listed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveModes,
                         ::testing::Values(ArchiveFormat::Tar, ArchiveFormat::Zip, ArchiveFormat::SevenZip),
                         [](const ::testing::TestParamInfo<ArchiveFormat>& param) {
                           std::string name = formatName(param.param);
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace

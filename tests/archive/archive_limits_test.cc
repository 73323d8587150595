// What one archive may put on disk: bombs (far more output than the archive
// holds), sparse entries and entries cut short all stop the extraction, and
// the entry being written then leaves no file behind, not even its
// temporary one.
#include <filesystem>
#include <set>
#include <string>

#include "archive_maker.h"
#include "module_test_support.h"
#include "modules/archive/unpack_budget.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1u << 20;

using LimitsTest = ModuleFixture;

// The small archives below hold runs of zeros that unpack to 32 MiB, well
// above the floor and 200 times their size; the last is a 2 MiB run, under
// the floor, which a legitimate small patch may hold.
TEST_F(LimitsTest, OutputBeyondTheBudgetIsRefusedWhileWriting) {
  struct Case {
    std::string name;
    ArchiveFormat format;
    size_t zeros;
    int expected;
  };
  const std::vector<Case> cases = {
      {"zip of zeros", ArchiveFormat::Zip, 32 * kMiB, ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"7z of zeros", ArchiveFormat::SevenZip, 32 * kMiB, ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"tar.zst of zeros", ArchiveFormat::TarZstd, 32 * kMiB, ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"tar.xz of zeros", ArchiveFormat::TarXz, 32 * kMiB, ARCHIVE_ERROR_UNSAFE_ENTRY},
      {"zip under the floor", ArchiveFormat::Zip, 2 * kMiB, ARCHIVE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(destination());
    fs::create_directories(destination());
    writeFile(destination() / "bomb.bin", "the installed version");
    const fs::path archive = archiveFile("bomb");
    ASSERT_TRUE(makeArchive(
        archive, c.format,
        {ArchiveItem::file("before.txt", "before"), ArchiveItem::file("bomb.bin", std::string(c.zeros, '\0')),
         ArchiveItem::file("after.txt", "after")}));
    ASSERT_LT(fs::file_size(archive) * archive_module::kUnpackRatio, c.zeros);

    EXPECT_EQ(extract(archive), c.expected);

    if (c.expected == ARCHIVE_OK) {
      EXPECT_EQ(fs::file_size(destination() / "bomb.bin"), c.zeros);
      EXPECT_EQ(readFile(destination() / "after.txt"), "after");
    } else {
      // The installed file is whole, and no temporary file is left.
      EXPECT_EQ(treeOf(destination()),
                (std::set<std::string>{"before.txt=before", "bomb.bin=the installed version"}));
    }
  }
}

// Empty files cost nothing in a 7z listing but an inode and a block each on
// disk: every entry is charged as a block.
TEST_F(LimitsTest, ManyEmptyEntriesAreChargedAsBlocks) {
  const int count = 6000;
  std::vector<ArchiveItem> items;
  for (int i = 0; i < count; ++i) items.push_back(ArchiveItem::file("e/" + std::to_string(i), ""));
  const fs::path archive = archiveFile("many.7z");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::SevenZip, items));
  const uint64_t limit = archive_module::unpackLimit(fs::file_size(archive));
  ASSERT_LT(limit, count * archive_module::kEntryCharge);

  EXPECT_EQ(extract(archive), ARCHIVE_ERROR_UNSAFE_ENTRY);

  const auto written = std::distance(fs::directory_iterator(destination() / "e"), fs::directory_iterator());
  EXPECT_LE(static_cast<uint64_t>(written) * archive_module::kEntryCharge, limit);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, count);
}

// A sparse entry of 64 GiB holds four bytes of data; it is refused before
// anything is created for it.
TEST_F(LimitsTest, SparseEntriesAreRefused) {
  const fs::path archive = archiveFile("sparse.tar");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Tar,
                          {ArchiveItem::file("before.txt", "before"),
                           ArchiveItem::sparseFile("disk.img", "head", uint64_t{64} << 30),
                           ArchiveItem::file("after.txt", "after")}));
  ASSERT_LT(fs::file_size(archive), 64 * 1024u);

  EXPECT_EQ(extract(archive), ARCHIVE_ERROR_UNSAFE_ENTRY);

  EXPECT_EQ(treeOf(destination()), (std::set<std::string>{"before.txt=before"}));
}

// The archive ends inside a large entry: the installed version of that file
// is kept whole and the part written is removed.
TEST_F(LimitsTest, AnEntryCutShortLeavesNoFile) {
  const std::string big = randomBytes(4 * kMiB, 5);
  for (ArchiveFormat format : {ArchiveFormat::Tar, ArchiveFormat::TarGzip, ArchiveFormat::TarZstd}) {
    SCOPED_TRACE(formatName(format));
    fs::remove_all(destination());
    fs::create_directories(destination());
    writeFile(destination() / "big.bin", "the installed version");
    const fs::path whole = archiveFile("whole");
    ASSERT_TRUE(makeArchive(whole, format,
                            {ArchiveItem::file("before.txt", "before"), ArchiveItem::file("big.bin", big)}));
    const std::string bytes = readFile(whole);
    const fs::path cut = archiveFile("cut");
    writeFile(cut, bytes.substr(0, bytes.size() / 2));

    EXPECT_EQ(extract(cut), ARCHIVE_ERROR_CORRUPT);

    EXPECT_EQ(treeOf(destination()),
              (std::set<std::string>{"before.txt=before", "big.bin=the installed version"}));
  }
}

// The limit for an archive of a given size: 200 times that size, never less
// than the floor nor more than the cap.
TEST(UnpackBudget, LimitFollowsTheArchiveSize) {
  using archive_module::unpackLimit;
  struct Case {
    uint64_t archiveBytes;
    uint64_t limit;
  };
  const uint64_t floor = archive_module::kUnpackFloor;
  const uint64_t cap = archive_module::kUnpackCap;
  const std::vector<Case> cases = {
      {0, floor},
      {1000, floor},
      {floor / 200, floor},
      {floor / 200 + 1, (floor / 200 + 1) * 200},
      {uint64_t{1} << 29, uint64_t{100} << 30},
      {cap / 200, cap / 200 * 200},
      {cap / 200 + 1, cap},
      {~uint64_t{0}, cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archiveBytes);
    EXPECT_EQ(unpackLimit(c.archiveBytes), c.limit);
  }
  static_assert(archive_module::kUnpackRatio == 200);
}

TEST(UnpackBudget, ChargesUpToTheLimitAndNoFurther) {
  archive_module::UnpackBudget budget(0);
  EXPECT_TRUE(budget.charge(archive_module::kUnpackFloor - 1));
  EXPECT_TRUE(budget.charge(1));
  EXPECT_FALSE(budget.charge(1));
  // A refused charge is not counted: the budget stays full, not over.
  EXPECT_EQ(budget.used(), archive_module::kUnpackFloor);
  EXPECT_FALSE(budget.charge(~uint64_t{0}));
  EXPECT_TRUE(budget.charge(0));
}

}  // namespace

// The archive module's behaviour through its exports, on real archives.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "archive_maker.h"
#include "module_test_support.h"

namespace fs = std::filesystem;

namespace {

// The next version of a small installation, and what each file held before.
struct VersionedFile {
  std::string path;
  std::string newData;
  mode_t newMode;
  std::string oldData;  // empty: the file is new
  // Read only when oldData is not empty. README has no older version, so its 0 here never reaches
  // writeFile.
  mode_t oldMode;
};

// The test calls this twice, once to pack and once to compare, so randomBytes and textBytes must
// return the same data for the same size and seed. The rows differ on purpose: a.bin shrinks from
// 400 to 300 KiB, so a tail left from the old file would show, and b.txt grows from 10 bytes in a
// file that is read-only (0444).
std::vector<VersionedFile> installationFiles() {
  return {
      {"data/a.bin", randomBytes(300 * 1024, 1), 0644, randomBytes(400 * 1024, 2), 0644},
      {"data/sub/b.txt", textBytes(200 * 1024, 3), 0644, textBytes(10, 4), 0444},
      {"run.sh", "#!/bin/sh\necho new\n", 0755, "#!/bin/sh\necho old version\n", 0644},
      {"plain.txt", "no longer executable\n", 0644, "was executable\n", 0755},
      {"README", "name without a dot\n", 0644, "", 0},
      {"empty.dat", "", 0644, "something\n", 0644},
  };
}

// The destination below the working folder, or outside it.
enum class Placement { BelowWorkingFolder, OutsideWorkingFolder };

// Becomes part of a test name, where GoogleTest accepts only letters, digits and underscores.
std::string placementName(Placement placement) {
  return placement == Placement::BelowWorkingFolder ? "below_cwd" : "outside_cwd";
}

class FormatTest : public ModuleFixture,
                   public ::testing::WithParamInterface<std::tuple<ArchiveFormat, Placement>> {};

TEST_P(FormatTest, UnpacksFilesAndFoldersOverOlderVersions) {
  const auto [format, placement] = GetParam();
  if (placement == Placement::OutsideWorkingFolder) workOutsideTheDestination();
  // Files follow for data and data/sub, but nothing is packed below data/new-empty, so it can
  // exist afterwards only if folder entries are unpacked in their own right.
  std::vector<ArchiveItem> items = {ArchiveItem::folder("data"), ArchiveItem::folder("data/sub"),
                                    ArchiveItem::folder("data/new-empty")};
  for (const VersionedFile& file : installationFiles()) {
    items.push_back(ArchiveItem::file(file.path, file.newData, file.newMode));
    // A row without old data is skipped, so README is absent from the destination when the
    // extraction begins.
    if (!file.oldData.empty()) writeFile(destination() / file.path, file.oldData, file.oldMode);
  }
  const fs::path archive = archiveFile("patch." + formatName(format));
  ASSERT_TRUE(makeArchive(archive, format, items));

  ASSERT_EQ(extract(archive), ARCHIVE_OK);

  for (const VersionedFile& file : installationFiles()) {
    SCOPED_TRACE(file.path);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch, here
    // up to hundreds of KiB of random bytes.
    EXPECT_TRUE(readFile(destination() / file.path) == file.newData);
    // run.sh goes from 0644 to 0755 and plain.txt from 0755 to 0644, so keeping the mode of the
    // replaced file fails in both directions.
    EXPECT_EQ(permissionBits(destination() / file.path), file.newMode);
  }
  EXPECT_TRUE(fs::is_directory(destination() / "data/new-empty"));
  const std::vector<uint32_t> progress = log_.values();
  EXPECT_TRUE(isMonotonicProgress(progress));
  EXPECT_EQ(progress.back(), ARCHIVE_PROGRESS_SCALE);
  // With the check above, this makes the full-scale value the last report and a single one, so a
  // host can take it as the sign of completion. CorruptOrTruncatedArchivesFail holds the other
  // half of the rule: a failed extraction never reports it.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), ARCHIVE_PROGRESS_SCALE), 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest,
                         ::testing::Combine(::testing::Values(ArchiveFormat::Zip, ArchiveFormat::ZipStored,
                                                              ArchiveFormat::SevenZip, ArchiveFormat::Tar,
                                                              ArchiveFormat::TarZstd, ArchiveFormat::TarGzip,
                                                              ArchiveFormat::TarBzip2, ArchiveFormat::TarXz),
                                            ::testing::Values(Placement::BelowWorkingFolder,
                                                              Placement::OutsideWorkingFolder)),
                         [](const auto& instance) {
                           // Each format runs once per placement, so the name needs both parts to
                           // stay unique within the suite.
                           return formatName(std::get<0>(instance.param)) + "_" +
                                  placementName(std::get<1>(instance.param));
                         });

class ProgressTest : public ModuleFixture, public ::testing::WithParamInterface<ArchiveFormat> {};

// Several megabytes in several files: the reports in between follow the
// bytes consumed instead of jumping from 0 to the end.
TEST_P(ProgressTest, GrowsWithTheArchiveBytesConsumed) {
  std::vector<ArchiveItem> items;
  // Six files of 1 MiB make about 6 MiB of archive, since random bytes hardly compress. The index
  // is also the seed, so the parts differ and a compressor cannot store one as a repeat of
  // another, which would bunch the consumed bytes at the start.
  for (int i = 0; i < 6; ++i)
    items.push_back(ArchiveItem::file("part" + std::to_string(i), randomBytes(1 << 20, i)));
  const fs::path archive = archiveFile("big." + formatName(GetParam()));
  ASSERT_TRUE(makeArchive(archive, GetParam(), items));

  ASSERT_EQ(extract(archive), ARCHIVE_OK);

  const std::vector<uint32_t> progress = log_.values();
  EXPECT_TRUE(isMonotonicProgress(progress));
  // Leaves out 0 and the full scale, which even a module that reported just the start and the end
  // would produce.
  const auto between = std::count_if(progress.begin(), progress.end(),
                                     [](uint32_t v) { return v > 0 && v < ARCHIVE_PROGRESS_SCALE; });
  EXPECT_GE(between, 3);
  // The half-way point is passed while data is still being written.
  EXPECT_TRUE(
      std::any_of(progress.begin(), progress.end(), [](uint32_t v) { return v > 20000 && v < 80000; }));
}

INSTANTIATE_TEST_SUITE_P(Formats, ProgressTest,
                         ::testing::Values(ArchiveFormat::Zip, ArchiveFormat::SevenZip,
                                           ArchiveFormat::TarZstd),
                         [](const auto& instance) { return formatName(instance.param); });

TEST_F(ModuleFixture, MaskSelectsEntriesByFileName) {
  // Covers a plain extension, a name without a dot, an upper-case extension in a subfolder and a
  // double extension. Each name is also packed as its file's contents.
  const std::vector<std::string> names = {"a.txt", "b.bin", "README", "sub/c.TXT", "sub/d.tar.gz"};
  std::vector<ArchiveItem> items;
  for (const std::string& name : names) items.push_back(ArchiveItem::file(name, name));
  const fs::path archive = archiveFile("mask.zip");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Zip, items));

  struct Case {
    std::string mask;
    std::set<std::string> extracted;
  };
  // The rows fix the matching rules. "*.*" and "README.*" accept README although it has no dot;
  // "*.txt" takes sub/c.TXT, so case is ignored and the folder part does not count; "*.gz" takes
  // sub/d.tar.gz, so "*" can span a dot.
  const std::vector<Case> cases = {
      {"*.*", {"a.txt", "b.bin", "README", "sub/c.TXT", "sub/d.tar.gz"}},
      {"*", {"a.txt", "b.bin", "README", "sub/c.TXT", "sub/d.tar.gz"}},
      {"*.txt", {"a.txt", "sub/c.TXT"}},
      {"?.bin", {"b.bin"}},
      {"README.*", {"README"}},
      {"*.gz", {"sub/d.tar.gz"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // Files unpacked under the previous mask would otherwise be counted for this one.
    fs::remove_all(destination());
    fs::create_directories(destination());
    // A mask that selects nothing is still a success, as the "nothing" row expects.
    ASSERT_EQ(extract(archive, c.mask), ARCHIVE_OK);
    std::set<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(destination())) {
      // Only regular files count, so the test leaves open whether the folder "sub" is made when
      // the mask rejects what is in it.
      if (item.is_regular_file()) found.insert(fs::relative(item.path(), destination()).string());
    }
    EXPECT_EQ(found, c.extracted);
  }
}

// What is already on disk in an entry's place gives way to it, except a
// folder with contents, and a file where a path needs a folder.
TEST_F(ModuleFixture, EntriesReplaceWhatIsInTheirPlace) {
  // The strings in after use the notation of treeOf: "x" is a folder, "x=old" a file with its
  // contents and "x->y" a link with its target.
  struct Case {
    std::string name;
    std::function<void(const fs::path& destination)> before;
    std::vector<ArchiveItem> items;
    int expected;
    std::set<std::string> after;
  };
  const auto file = [](const fs::path& d) { writeFile(d / "x", "old"); };
  const auto emptyFolder = [](const fs::path& d) { fs::create_directory(d / "x"); };
  // The target "elsewhere" is never created, so the link dangles; a check that follows links would
  // find nothing at x although the name is taken.
  const auto link = [](const fs::path& d) { fs::create_symlink("elsewhere", d / "x"); };
  // In the two rows that expect ARCHIVE_ERROR_WRITE the tree afterwards equals the one before: a
  // refused replacement must not first remove or empty what was there.
  const std::vector<Case> cases = {
      {"folder over a file",
       file,
       {ArchiveItem::folder("x"), ArchiveItem::file("x/in", "in")},
       ARCHIVE_OK,
       {"x", "x/in=in"}},
      {"folder over a link", link, {ArchiveItem::folder("x")}, ARCHIVE_OK, {"x"}},
      {"file over an empty folder", emptyFolder, {ArchiveItem::file("x", "new")}, ARCHIVE_OK, {"x=new"}},
      {"link over an empty folder", emptyFolder, {ArchiveItem::symlink("x", "y")}, ARCHIVE_OK, {"x->y"}},
      {"file over a folder with contents",
       [](const fs::path& d) { writeFile(d / "x/keep", "keep"); },
       {ArchiveItem::file("x", "new")},
       ARCHIVE_ERROR_WRITE,
       {"x", "x/keep=keep"}},
      {"file below a file", file, {ArchiveItem::file("x/in", "in")}, ARCHIVE_ERROR_WRITE, {"x=old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(destination());
    fs::create_directories(destination());
    c.before(destination());
    const fs::path archive = archiveFile("replace.tar");
    ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Tar, c.items));

    // Not an ASSERT, so that the tree below is compared, and the later cases run, even when the
    // result is wrong.
    EXPECT_EQ(extract(archive), c.expected);

    EXPECT_EQ(treeOf(destination()), c.after);
  }
}

// cpio stores a file with two names as two entries, its data on the
// second, which the reader makes a hard link to the first: the data reaches
// both names, and an installed file of either name is replaced.
TEST_F(ModuleFixture, HardLinkDataReachesEveryName) {
  // Starts as a separate file with other contents. Were it left in place, it would still read
  // "installed" and share no data with first.
  writeFile(destination() / "second", "installed");
  const fs::path archive = archiveFile("linked.cpio");
  ASSERT_TRUE(makeArchive(
      archive, ArchiveFormat::CpioNewc,
      {ArchiveItem::sharedInode("first", "", 77), ArchiveItem::sharedInode("second", "shared data", 77)}));

  ASSERT_EQ(extract(archive), ARCHIVE_OK);

  // The entry for first carries no data, so its contents can only have come through the link made
  // for second.
  EXPECT_EQ(treeOf(destination()), (std::set<std::string>{"first=shared data", "second=shared data"}));
  // Equal contents alone would also fit two copies; a count of 2 shows that both names are one
  // file.
  EXPECT_EQ(fs::hard_link_count(destination() / "first"), 2u);
}

TEST_F(ModuleFixture, CorruptOrTruncatedArchivesFail) {
  std::vector<ArchiveItem> items;
  for (int i = 0; i < 4; ++i)
    items.push_back(ArchiveItem::file("f" + std::to_string(i), randomBytes(64 * 1024, i)));
  items.push_back(ArchiveItem::file("text", textBytes(256 * 1024, 9)));

  struct Case {
    std::string name;
    ArchiveFormat format;
    std::function<std::string(const std::string&)> damage;
  };
  // Zip keeps its central directory and 7z its header at the end of the file, so the cut removes
  // them; the compressed tars simply stop in the middle of their stream.
  const auto half = [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); };
  const auto flipMiddle = [](const std::string& bytes) {
    std::string damaged = bytes;
    // XOR with a nonzero value changes the byte whatever it held, for example 0x00 becomes 0x5A
    // and 0x5A becomes 0x00, while the length stays the same.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
    return damaged;
  };
  // A flipped byte in stored zip data leaves the structure readable, so only the entry's CRC-32
  // can reveal it. The last two rows ignore the good archive and supply their own bytes.
  const std::vector<Case> cases = {
      {"truncated tar.zst", ArchiveFormat::TarZstd, half},
      {"truncated tar.gz", ArchiveFormat::TarGzip, half},
      {"truncated zip", ArchiveFormat::Zip, half},
      {"truncated 7z", ArchiveFormat::SevenZip, half},
      {"flipped byte in stored zip data", ArchiveFormat::ZipStored, flipMiddle},
      {"flipped byte in deflated zip data", ArchiveFormat::Zip, flipMiddle},
      {"flipped byte in tar.xz", ArchiveFormat::TarXz, flipMiddle},
      {"flipped byte in 7z", ArchiveFormat::SevenZip, flipMiddle},
      {"random bytes", ArchiveFormat::Tar, [](const std::string&) { return randomBytes(100000, 77); }},
      {"empty file", ArchiveFormat::Tar, [](const std::string&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither name has an extension, so the path gives the module no hint of the format.
    const fs::path good = archiveFile("good");
    ASSERT_TRUE(makeArchive(good, c.format, items));
    const fs::path bad = archiveFile("bad");
    writeFile(bad, c.damage(readFile(good)));
    log_.clear();

    const int result = extract(bad);

    // Both codes are accepted because the format decides whether damage shows on opening or only
    // once data is read.
    EXPECT_TRUE(result == ARCHIVE_ERROR_OPEN || result == ARCHIVE_ERROR_CORRUPT) << result;
    const std::vector<uint32_t> progress = log_.values();
    // Reports below the full scale are allowed, since data ahead of the damage may already have
    // been unpacked.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), ARCHIVE_PROGRESS_SCALE), 0);
  }
}

TEST_F(ModuleFixture, MalformedRequestsAreRefused) {
  const fs::path archive = archiveFile("ok.tar");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Tar, {ArchiveItem::file("x", "x")}));
  // The cases hold bare pointers into these four strings, so the strings must stay alive and
  // unchanged until the loop ends.
  const std::string archivePath = archive.string();
  const std::string destinationPath = destination().string();
  const std::string missingArchive = archiveFile("missing.zip").string();
  const std::string missingDestination = install_.path("no/such/folder").string();

  struct Case {
    std::string name;
    // When true, ExtractEx gets a null pointer and the other request fields of the row go unused.
    bool nullRequest;
    uint32_t size;
    const char* archive;
    const char* destination;
    const char* mask;
    int expected;
  };
  const uint32_t size = sizeof(ExtractRequest);
  // Each row departs from a valid request in one respect, so the expected code can be traced to
  // that one defect. A size one byte short counts as a bad request, while a well-formed path that
  // cannot be used gives an open or write error.
  const std::vector<Case> cases = {
      {"null request", true, size, archivePath.c_str(), destinationPath.c_str(), "*.*",
       ARCHIVE_ERROR_BAD_REQUEST},
      {"short size", false, size - 1, archivePath.c_str(), destinationPath.c_str(), "*.*",
       ARCHIVE_ERROR_BAD_REQUEST},
      {"null archive", false, size, nullptr, destinationPath.c_str(), "*.*", ARCHIVE_ERROR_BAD_REQUEST},
      {"null destination", false, size, archivePath.c_str(), nullptr, "*.*", ARCHIVE_ERROR_BAD_REQUEST},
      {"null mask", false, size, archivePath.c_str(), destinationPath.c_str(), nullptr,
       ARCHIVE_ERROR_BAD_REQUEST},
      {"missing archive", false, size, missingArchive.c_str(), destinationPath.c_str(), "*.*",
       ARCHIVE_ERROR_OPEN},
      {"archive is a folder", false, size, destinationPath.c_str(), destinationPath.c_str(), "*.*",
       ARCHIVE_ERROR_OPEN},
      {"missing destination", false, size, archivePath.c_str(), missingDestination.c_str(), "*.*",
       ARCHIVE_ERROR_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractRequest request{};
    request.size = c.size;
    // Gives the request the same log that is checked at the end, where a refused request must have
    // left no report.
    request.userData = &log_;
    request.archivePath = c.archive;
    request.destination = c.destination;
    request.mask = c.mask;
    EXPECT_EQ(ExtractEx(c.nullRequest ? nullptr : &request), c.expected);
  }
  EXPECT_FALSE(fs::exists(destination() / "x"));
  // The module must not create a missing destination by itself.
  EXPECT_FALSE(fs::exists(missingDestination));
  EXPECT_TRUE(log_.values().empty());
}

TEST_F(ModuleFixture, WorksWithoutProgressCallback) {
  const fs::path archive = archiveFile("plain.zip");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Zip, {ArchiveItem::file("x", "payload")}));

  // A changed copy, so the fixture's table_ stays intact for the end of the test.
  ArchiveCallbacks noProgress = recordingTable();
  noProgress.onExtractProgress = nullptr;
  ASSERT_EQ(QvDllInitEx2(&noProgress), ARCHIVE_OK);
  EXPECT_EQ(extract(archive), ARCHIVE_OK);
  // A refused table must leave the accepted one in force: the next extraction still succeeds and
  // still reports nothing.
  EXPECT_EQ(QvDllInitEx2(nullptr), ARCHIVE_ERROR_BAD_REQUEST);
  EXPECT_EQ(extract(archive), ARCHIVE_OK);
  ArchiveCallbacks shortTable = recordingTable();
  // Apart from its size this table is complete, with a progress callback, so accepting it by
  // mistake would put reports in the log.
  shortTable.size = sizeof(ArchiveCallbacks) - 1;
  EXPECT_EQ(QvDllInitEx2(&shortTable), ARCHIVE_ERROR_BAD_REQUEST);
  EXPECT_EQ(extract(archive), ARCHIVE_OK);
  EXPECT_EQ(readFile(destination() / "x"), "payload");
  // Covers all three extractions above, including those after the refused tables.
  EXPECT_TRUE(log_.values().empty());

  // With a full table accepted again the reports return, which shows that the silence before came
  // from the missing callback and not from the archive.
  ASSERT_EQ(QvDllInitEx2(&table_), ARCHIVE_OK);
  EXPECT_EQ(extract(archive), ARCHIVE_OK);
  EXPECT_EQ(log_.values().back(), ARCHIVE_PROGRESS_SCALE);
}

}  // namespace

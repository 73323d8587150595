// Delta archives written by patchpub's own writer (tools/patchpub/
// delta_writer.h), applied by the archive module's exports onto real
// installations: patches, whole files and left-out files; bases that do
// not match; hostile results; Cancel; the window limit; the unpack budget;
// and a process killed while it applies a patch.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_maker.h"
#include "delta_writer.h"
#include "launcher/archive_module.h"
#include "launcher/delta_archive.h"
#include "module_test_support.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// Text-like data: words of a fixed vocabulary, so it compresses as game
// data does (a few times), and edits to it are what a patch must carry.
std::string gameData(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string word;
    const int length = 3 + static_cast<int>(random() % 7);
    for (int j = 0; j < length; ++j) word += static_cast<char>('a' + random() % 26);
    words.push_back(word + " ");
  }
  std::string data;
  data.reserve(size + 16);
  while (data.size() < size) data += words[random() % words.size()];
  data.resize(size);
  return data;
}

// Pure noise: no compressor gains on it.
std::string noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// A copy of data with a run of count bytes overwritten every stride bytes.
std::string edited(std::string data, size_t stride, size_t count, char with = '#') {
  for (size_t at = stride / 2; at + count <= data.size(); at += stride) data.replace(at, count, count, with);
  return data;
}

void writeTree(const fs::path& root, const Files& files) {
  for (const auto& [name, data] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary | std::ios::trunc) << data;
  }
}

// Every regular file below root, by relative path.
Files readTree(const fs::path& root) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).generic_string()] = readFile(entry.path());
  }
  return files;
}

bool hasTemporaries(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().rfind(".qvpart-", 0) == 0) return true;
  }
  return false;
}

class DeltaTest : public ModuleFixture {
 protected:
  // Publishes newFiles as a delta against oldFiles with patchpub's writer
  // and installs oldFiles into the destination.
  fs::path makeDelta(const Files& oldFiles, const Files& newFiles, const std::string& name = "patch-2.zip",
                     publish::DeltaOptions options = fastOptions()) {
    const fs::path oldDir = install_.path("old-" + name);
    const fs::path newDir = install_.path("new-" + name);
    writeTree(oldDir, oldFiles);
    writeTree(newDir, newFiles);
    writeTree(destination(), oldFiles);
    const fs::path archive = archiveFile(name);
    std::string error;
    EXPECT_TRUE(publish::writeDeltaArchive(newDir, oldDir, archive, options, files_, &error)) << error;
    return archive;
  }

  // A low level keeps the tests quick; the format does not depend on it.
  static publish::DeltaOptions fastOptions() {
    publish::DeltaOptions options;
    options.level = 3;
    return options;
  }

  publish::DeltaFile::Kind kindOf(const std::string& name) const {
    for (const publish::DeltaFile& file : files_) {
      if (file.name == name) return file.kind;
    }
    ADD_FAILURE() << name << " is not in the listing";
    return publish::DeltaFile::Kind::Omitted;
  }

  fs::path unpatchedList(const fs::path& archive) const { return archive.string() + kUnpatchedSuffix; }

  std::vector<publish::DeltaFile> files_;
};

TEST_F(DeltaTest, AppliesPatchesWholeFilesAndLeavesUnchangedOnesAlone) {
  const std::string big = gameData(3 << 20, 1);
  const Files oldFiles = {{"data/big.pak", big},
                          {"data/same.pak", gameData(200000, 2)},
                          {"small.txt", "abc"},
                          {"bin/tool", gameData(100000, 3)}};
  Files newFiles = oldFiles;
  newFiles["data/big.pak"] = edited(big, 65536, 40);
  newFiles["small.txt"] = "abd";  // a patch of three bytes is larger than the bytes
  newFiles["new/readme.txt"] = "a new file";
  newFiles["bin/tool"] = edited(oldFiles.at("bin/tool"), 10000, 8, '!');
  const fs::path archive = makeDelta(oldFiles, newFiles);
  fs::permissions(install_.path("new-patch-2.zip/bin/tool"), fs::perms(0755));
  // The permission change comes after the archive was made: remake it.
  std::string error;
  ASSERT_TRUE(publish::writeDeltaArchive(install_.path("new-patch-2.zip"), install_.path("old-patch-2.zip"),
                                         archive, fastOptions(), files_, &error))
      << error;

  EXPECT_EQ(kindOf("data/big.pak"), publish::DeltaFile::Kind::Patch);
  EXPECT_EQ(kindOf("bin/tool"), publish::DeltaFile::Kind::Patch);
  EXPECT_EQ(kindOf("data/same.pak"), publish::DeltaFile::Kind::Omitted);
  EXPECT_EQ(kindOf("small.txt"), publish::DeltaFile::Kind::Whole);
  EXPECT_EQ(kindOf("new/readme.txt"), publish::DeltaFile::Kind::Whole);
  // Far smaller than the changed file itself.
  EXPECT_LT(fs::file_size(archive), big.size() / 20);

  writeTree(destination(), {{"keep.txt", "the player's own file"}});
  std::ofstream(unpatchedList(archive)) << "stale\n";
  ASSERT_EQ(extract(archive), ARCHIVE_OK);
  Files expected = newFiles;
  expected["keep.txt"] = "the player's own file";
  EXPECT_EQ(readTree(destination()), expected);
  EXPECT_EQ(fs::status(destination() / "bin/tool").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(destination() / kDeltaFolder));
  EXPECT_FALSE(fs::exists(unpatchedList(archive))) << "a stale list must go when every base matched";
  EXPECT_FALSE(hasTemporaries(destination()));
  const std::vector<uint32_t> values = log_.values();
  EXPECT_TRUE(isMonotonicProgress(values));
  EXPECT_EQ(values.back(), ARCHIVE_PROGRESS_SCALE);

  // Applied again (a run stopped after its patches is repeated at the next
  // start): the patched targets no longer hold their bases, so they are
  // listed and left as they are; the whole files are written again.
  ASSERT_EQ(extract(archive), ARCHIVE_OK);
  EXPECT_EQ(readTree(destination()), expected);
  EXPECT_EQ(readFile(unpatchedList(archive)), "bin/tool\ndata/big.pak\n");
}

// A base that is not the one the patch was made from is the player's file:
// it stays as it is, is listed, and the other patches still apply.
TEST_F(DeltaTest, MismatchedBasesAreListedAndLeftAlone) {
  struct Case {
    const char* name;
    bool remove;
    std::string replacement;
  };
  const std::string base = gameData(500000, 7);
  const Case cases[] = {
      {"edited, same size", false, edited(base, 100000, 1, 'Z')},
      {"other size", false, base + "x"},
      {"missing", true, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(destination());
    fs::create_directories(destination());
    const Files oldFiles = {{"a/target.pak", base}, {"b/other.pak", gameData(500000, 8)}};
    Files newFiles = oldFiles;
    newFiles["a/target.pak"] = edited(base, 30000, 20);
    newFiles["b/other.pak"] = edited(oldFiles.at("b/other.pak"), 30000, 20);
    const fs::path archive = makeDelta(oldFiles, newFiles, "patch-" + std::to_string(++round) + ".zip");
    ASSERT_EQ(kindOf("a/target.pak"), publish::DeltaFile::Kind::Patch);
    if (c.remove) {
      fs::remove(destination() / "a/target.pak");
    } else {
      writeTree(destination(), {{"a/target.pak", c.replacement}});
    }

    ASSERT_EQ(extract(archive), ARCHIVE_OK);
    EXPECT_EQ(readFile(unpatchedList(archive)), "a/target.pak\n");
    if (c.remove) {
      EXPECT_FALSE(fs::exists(destination() / "a/target.pak"));
    } else {
      EXPECT_EQ(readFile(destination() / "a/target.pak"), c.replacement);
    }
    EXPECT_EQ(readFile(destination() / "b/other.pak"), newFiles.at("b/other.pak"));
    EXPECT_FALSE(hasTemporaries(destination()));
    EXPECT_FALSE(hasTemporaries(install_.root()));
  }
}

// Reads every entry of a zip into items, in order.
std::vector<ArchiveItem> entriesOf(const fs::path& archivePath) {
  std::vector<ArchiveItem> items;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  EXPECT_EQ(archive_read_open_filename(reader, archivePath.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      items.push_back(ArchiveItem::folder(archive_entry_pathname(entry)));
      continue;
    }
    std::string data;
    char buffer[65536];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<size_t>(n));
    items.push_back(ArchiveItem::file(archive_entry_pathname(entry), data));
  }
  archive_read_free(reader);
  return items;
}

std::string& dataOf(std::vector<ArchiveItem>& items, const std::string& path) {
  for (ArchiveItem& item : items) {
    if (item.path == path) return item.data;
  }
  ADD_FAILURE() << path << " is not in the archive";
  static std::string none;
  return none;
}

// A hostile archive, altered by hand after patchpub wrote it: the module
// refuses it, replaces nothing for that file and leaves no temporary file.
TEST_F(DeltaTest, AlteredArchivesAreRefused) {
  const std::string base = gameData(400000, 11);
  const Files oldFiles = {{"game.pak", base}};
  const Files newFiles = {{"game.pak", edited(base, 20000, 10)}};
  const fs::path archive = makeDelta(oldFiles, newFiles);
  ASSERT_EQ(kindOf("game.pak"), publish::DeltaFile::Kind::Patch);
  const std::vector<ArchiveItem> original = entriesOf(archive);
  ASSERT_EQ(original.front().path, kDeltaManifestEntry);

  struct Case {
    const char* name;
    std::function<void(std::vector<ArchiveItem>&)> alter;
  };
  const Case cases[] = {
      {"result digest",
       [](std::vector<ArchiveItem>& items) {
         std::string& manifest = dataOf(items, kDeltaManifestEntry);
         // The result's digest is the second one on the patch line.
         const size_t second = manifest.find(' ', manifest.find(' ', manifest.find("patch 0 ") + 8) + 1);
         const size_t digest = manifest.find(' ', second + 1) + 1;
         manifest[digest] = manifest[digest] == '0' ? '1' : '0';
       }},
      {"result size",
       [](std::vector<ArchiveItem>& items) {
         std::string& manifest = dataOf(items, kDeltaManifestEntry);
         const size_t size = manifest.find(' ', manifest.find(' ', manifest.find("patch 0 ") + 8) + 1) + 1;
         manifest[size] = manifest[size] == '9' ? '8' : static_cast<char>(manifest[size] + 1);
       }},
      {"patch data", [](std::vector<ArchiveItem>& items) { dataOf(items, ".qvdelta/0")[20] ^= 0x5a; }},
      {"patch data cut short",
       [](std::vector<ArchiveItem>& items) {
         std::string& data = dataOf(items, ".qvdelta/0");
         data.resize(data.size() - 5);
       }},
      {"patch entry missing", [](std::vector<ArchiveItem>& items) { items.erase(items.begin() + 1); }},
      {"manifest not first",
       [](std::vector<ArchiveItem>& items) {
         items.insert(items.begin(), ArchiveItem::file("readme.txt", "first"));
       }},
      {"patch without manifest", [](std::vector<ArchiveItem>& items) { items.erase(items.begin()); }},
      {"unknown manifest version",
       [](std::vector<ArchiveItem>& items) { dataOf(items, kDeltaManifestEntry)[8] = '2'; }},
      {"whole entry over a target",
       [](std::vector<ArchiveItem>& items) {
         items.insert(items.begin() + 1, ArchiveItem::file("game.pak", "whole"));
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ArchiveItem> items = original;
    c.alter(items);
    const fs::path altered = archiveFile("altered-" + std::to_string(++round) + ".zip");
    ASSERT_TRUE(makeArchive(altered, ArchiveFormat::ZipStored, items));
    EXPECT_EQ(extract(altered), ARCHIVE_ERROR_CORRUPT);
    EXPECT_EQ(readFile(destination() / "game.pak"), base);
    EXPECT_FALSE(fs::exists(destination() / kDeltaFolder));
    EXPECT_FALSE(hasTemporaries(destination()));
    EXPECT_FALSE(fs::exists(unpatchedList(altered)));
  }
}

// Cancel, called from the progress callback while a large patch is being
// applied, stops it: the target keeps its old content, nothing is left.
TEST_F(DeltaTest, CancelDuringALargePatch) {
  // Scattered noise makes a patch of several megabytes, read in many blocks.
  const std::string base = gameData(24 << 20, 21);
  std::string changed = base;
  const std::string fresh = noise(changed.size() / 4, 22);
  for (size_t at = 0, from = 0; at + 4096 <= changed.size(); at += 16384, from += 4096)
    changed.replace(at, 4096, fresh, from, 4096);
  const fs::path archive = makeDelta({{"huge.pak", base}}, {{"huge.pak", changed}});
  ASSERT_EQ(kindOf("huge.pak"), publish::DeltaFile::Kind::Patch);
  ASSERT_GT(fs::file_size(archive), uint64_t{4} << 20);

  log_.setObserver([](uint32_t value) {
    if (value > 0) Cancel();
  });
  EXPECT_EQ(extract(archive), ARCHIVE_ERROR_CANCELLED);
  const std::vector<uint32_t> values = log_.values();
  ASSERT_GE(values.size(), 2u);
  EXPECT_GT(values[1], 0u);
  EXPECT_LT(values.back(), ARCHIVE_PROGRESS_SCALE);
  EXPECT_EQ(readFile(destination() / "huge.pak"), base);
  EXPECT_FALSE(hasTemporaries(destination()));
}

// A file whose base or result needs a window over the limit goes whole.
TEST_F(DeltaTest, FileOverTheWindowLimitGoesWhole) {
  const std::string base = gameData(300000, 31);
  const Files oldFiles = {{"large.pak", base}, {"fits.pak", gameData(20000, 32)}};
  const Files newFiles = {{"large.pak", edited(base, 10000, 5)},
                          {"fits.pak", edited(oldFiles.at("fits.pak"), 5000, 5)}};
  publish::DeltaOptions options = fastOptions();
  options.maxWindowLog = 16;  // 64 KiB
  const fs::path archive = makeDelta(oldFiles, newFiles, "patch-2.zip", options);
  EXPECT_EQ(kindOf("large.pak"), publish::DeltaFile::Kind::Whole);
  EXPECT_EQ(kindOf("fits.pak"), publish::DeltaFile::Kind::Patch);
  ASSERT_EQ(extract(archive), ARCHIVE_OK);
  EXPECT_EQ(readTree(destination()), newFiles);
}

// What a patch decodes to counts against the archive's unpack budget, as
// a whole file's data does, less the size of the base it replaces: a tiny
// patch may not grow a file past the budget, but may rewrite a large one.
TEST_F(DeltaTest, DecodedResultsCountAgainstTheBudget) {
  const std::string base = noise(1 << 20, 41);
  const std::string grown = base + std::string(20 << 20, '\0');  // 20 MiB over the 16 MiB floor
  const fs::path archive = makeDelta({{"bomb.pak", base}}, {{"bomb.pak", grown}});
  ASSERT_EQ(kindOf("bomb.pak"), publish::DeltaFile::Kind::Patch);
  ASSERT_LT(fs::file_size(archive), uint64_t{64} << 10);
  EXPECT_EQ(extract(archive), ARCHIVE_ERROR_UNSAFE_ENTRY);
  EXPECT_EQ(readFile(destination() / "bomb.pak"), base);
  EXPECT_FALSE(hasTemporaries(destination()));

  // The same tiny archive size, but the result replaces a base as large.
  const std::string large = noise(24 << 20, 42);
  std::string edit = large;
  edit[1000] ^= 1;
  const fs::path rewrite = makeDelta({{"large.pak", large}}, {{"large.pak", edit}}, "patch-3.zip");
  ASSERT_EQ(kindOf("large.pak"), publish::DeltaFile::Kind::Patch);
  ASSERT_LT(fs::file_size(rewrite), uint64_t{64} << 10);
  EXPECT_EQ(extract(rewrite), ARCHIVE_OK);
  EXPECT_EQ(readFile(destination() / "large.pak"), edit);
}

// A process killed at any moment while it applies a patch leaves the target
// old or new, never anything else.
TEST_F(DeltaTest, KilledWhileApplyingLeavesOldOrNew) {
  const std::string base = gameData(32 << 20, 51);
  const std::string changed = edited(base, 1 << 20, 300);
  const fs::path archive = makeDelta({{"big.pak", base}}, {{"big.pak", changed}});
  ASSERT_EQ(kindOf("big.pak"), publish::DeltaFile::Kind::Patch);
  const fs::path target = destination() / "big.pak";

  int sawOld = 0;
  int sawNew = 0;
  for (int delayMs : {0, 1, 3, 10, 30, 60, 100, 200, 400}) {
    SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
    writeTree(destination(), {{"big.pak", base}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(extract(archive) == ARCHIVE_OK ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string after = readFile(target);
    EXPECT_TRUE(after == base || after == changed) << "size " << after.size();
    (after == base ? sawOld : sawNew) += 1;
    // What a killed run leaves is only ever a temporary name, never the
    // target; the next run is not confused by it.
    for (const auto& entry : fs::directory_iterator(destination())) {
      if (entry.path().filename().string().rfind(".qvpart-", 0) == 0) fs::remove(entry.path());
    }
  }
  // Whatever the timing, a run that is not killed ends with the new file.
  writeTree(destination(), {{"big.pak", base}});
  ASSERT_EQ(extract(archive), ARCHIVE_OK);
  EXPECT_EQ(readFile(target), changed);
  RecordProperty("killed_old", sawOld);
  RecordProperty("killed_new", sawNew);
}

}  // namespace

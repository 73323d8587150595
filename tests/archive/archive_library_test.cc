// The launcher's side of the archive module: the callbacks it registers,
// the progress arithmetic, and extraction through the real module found by
// name, through a module without ExtractEx, and with no module at all.
#include "engine/archive_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "archive_maker.h"
#include "shell/interface_handler.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace fs = std::filesystem;

namespace {

// One recorded progress report as done out of total. The 64-bit fields hold the largest unsigned
// 32-bit progress value, 4294967295, without wrapping.
struct Pair {
  int64_t done;
  int64_t total;
  // EXPECT_EQ needs this to compare single pairs and, element by element, whole vectors of them.
  bool operator==(const Pair&) const = default;
};

// Keeps the reports of one kind in the order they were recorded, so front() is the first report
// and back() the last.
std::vector<Pair> pairs(const RecordingUI& ui, const std::string& op) {
  std::vector<Pair> result;
  for (const UiEvent& event : ui.events(op)) result.push_back({event.a, event.b});
  return result;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Pair;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const Pair& pair, std::ostream* out) { *out << "(" << pair.done << ", " << pair.total << ")"; }

// GoogleTest builds a new fixture for each test, so recorded events and installed files do not
// carry over between tests. They do add up between the cases of a loop inside one test.
class ArchiveLibraryTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingUI> ui_ = std::make_shared<RecordingUI>();
  // Initialised from ui_, so it must be declared after it.
  InterfaceHandler handler_{ui_};
  TempInstall install_;
};

TEST_F(ArchiveLibraryTest, ProgressCallbackArithmetic) {
  struct Case {
    int index;
    int pendingCount;
    uint32_t progress;
    Pair current;
    Pair overall;
  };
  // The expected overall value is (index - 1) * 100 + 50 + progress / 2000 in whole numbers, out
  // of pendingCount * 100: extraction fills the second half of each archive's hundred. For index 2
  // of 3 at 99999 that is 100 + 50 + 49 = 199 of 300. The pair 1999 and 2000 pins the rounding
  // down, giving 250 and then 251.
  const std::vector<Case> cases = {
      {1, 3, 0, {0, 100000}, {50, 300}},
      {1, 3, 100000, {100000, 100000}, {100, 300}},
      {1, 3, 99999, {99999, 100000}, {99, 300}},
      {2, 3, 99999, {99999, 100000}, {199, 300}},
      {3, 3, 1999, {1999, 100000}, {250, 300}},
      {3, 3, 2000, {2000, 100000}, {251, 300}},
      // Widened as an unsigned value, never negative.
      {1, 1, 0xFFFFFFFFu, {4294967295LL, 100000}, {2147533, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    // A new recorder for each case, so that the count of two events below covers a single callback
    // call.
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    ExtractProgress record{&handler, c.index, c.pendingCount};
    ArchiveLibrary::onExtractProgress(&record, 12345, c.progress);
    EXPECT_EQ(pairs(*ui, "setCurrentProgress"), std::vector<Pair>{c.current});
    EXPECT_EQ(pairs(*ui, "setTotalProgress"), std::vector<Pair>{c.overall});
    EXPECT_EQ(ui->events().size(), 2u);
  }
  // A record without a handler and a null record must both be tolerated; the check is that these
  // calls return.
  ExtractProgress noHandler{nullptr, 1, 1};
  ArchiveLibrary::onExtractProgress(&noHandler, 0, 5);
  ArchiveLibrary::onExtractProgress(nullptr, 0, 5);
}

TEST_F(ArchiveLibraryTest, RegistersTwelveCallbacksWithFixedAnswers) {
  ArchiveLibrary library(TEST_MODULE_WITHOUT_EXTRACT);
  ASSERT_TRUE(library.loaded());
  // The probe can report the registered callbacks only if this second load yields the module
  // instance that the library above has already initialised.
  auto probe = platform::findFunction<int (*)(int32_t*, int32_t*)>(
      platform::loadModuleFile(TEST_MODULE_WITHOUT_EXTRACT), "ProbeCallbacks");
  ASSERT_NE(probe, nullptr);
  // Starts at a value that is neither expected answer, so an output the probe leaves unwritten
  // fails the test.
  int32_t answer3 = -1;
  int32_t answer6 = -1;
  EXPECT_EQ(probe(&answer3, &answer6), 12);
  EXPECT_EQ(answer3, 1);
  EXPECT_EQ(answer6, 0);
  EXPECT_TRUE(ui_->events().empty());
}

TEST_F(ArchiveLibraryTest, ExtractsThroughTheModuleFoundByName) {
  ArchiveLibrary library;
  ASSERT_TRUE(library.loaded());
  // The launcher unpacks into its working folder.
  const fs::path destination = install_.root();
  // Already present under the name of an archive entry, so the extraction has to replace it.
  writeFile(destination / "data/old.bin", "old contents");
  std::vector<ArchiveItem> items = {ArchiveItem::file("data/old.bin", randomBytes(3 << 20, 5)),
                                    ArchiveItem::file("bin/game", textBytes(1 << 20, 6), 0755)};
  const fs::path archive = install_.path("patch.zip");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Zip, items));

  // Archive 2 of 3, so the overall progress below must run from 100 + 50 = 150 to 200 of 300.
  const ExtractOutcome outcome = library.extract(archive.string(), destination.string(), &handler_, 2, 3);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(outcome.code, ARCHIVE_OK);

  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(readFile(destination / "data/old.bin") == items[0].data);
  EXPECT_TRUE(readFile(destination / "bin/game") == items[1].data);
  EXPECT_EQ(permissionBits(destination / "bin/game"), 0755u);
  const std::vector<Pair> current = pairs(*ui_, "setCurrentProgress");
  const std::vector<Pair> overall = pairs(*ui_, "setTotalProgress");
  // Must stop the test here: front() and back() are undefined on an empty vector, and the equal
  // sizes let one index serve both lists in the loop.
  ASSERT_GE(current.size(), 3u);
  ASSERT_EQ(overall.size(), current.size());
  EXPECT_EQ(current.front(), (Pair{0, 100000}));
  EXPECT_EQ(current.back(), (Pair{100000, 100000}));
  EXPECT_EQ(overall.front(), (Pair{150, 300}));
  EXPECT_EQ(overall.back(), (Pair{200, 300}));
  for (size_t i = 1; i < current.size(); ++i) {
    // Equal neighbours are allowed, since overall progress moves by one only for every 2000 steps
    // of current progress.
    EXPECT_LE(current[i - 1].done, current[i].done);
    EXPECT_LE(overall[i - 1].done, overall[i].done);
  }
}

// The module's own code comes back, so the launcher can say which failure
// it was.
TEST_F(ArchiveLibraryTest, FailedExtractionReturnsTheModulesCode) {
  ArchiveLibrary library;
  ASSERT_TRUE(library.loaded());
  struct Case {
    const char* name;
    std::vector<ArchiveItem> items;  // empty: random bytes instead of an archive
    int code;
    bool progress;  // reports progress before it fails
  };
  // The case without progress must come first: ui_ is shared by the cases, and its check expects
  // an empty log.
  const std::vector<Case> cases = {
      {"not an archive", {}, ARCHIVE_ERROR_OPEN, false},
      {"an entry climbing out", {ArchiveItem::file("../escaped.txt", "x")}, ARCHIVE_ERROR_UNSAFE_ENTRY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = install_.path("broken.zip");
    if (c.items.empty()) {
      writeFile(archive, randomBytes(4096, 3));
    } else {
      ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Zip, c.items));
    }
    const ExtractOutcome outcome =
        library.extract(archive.string(), install_.root().string(), &handler_, 1, 1);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.code, c.code);
    // Never reported as done; an archive that does not open, not at all.
    const std::vector<UiEvent> progress = ui_->events("setCurrentProgress");
    // A false flag demands that nothing was reported; a true one only skips this check.
    if (!c.progress) {
      EXPECT_EQ(pairs(*ui_, "setCurrentProgress"), std::vector<Pair>{});
    }
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const UiEvent& e) { return e.a == ARCHIVE_PROGRESS_SCALE; }),
              0);
  }
  // The entry "../escaped.txt" would land beside the install root, so that is where to look for
  // it.
  EXPECT_FALSE(fs::exists(install_.root().parent_path() / "escaped.txt"));
}

TEST_F(ArchiveLibraryTest, CodesHaveMeanings) {
  struct Case {
    int code;
    std::string meaning;
  };
  const Case cases[] = {
      {ExtractOutcome::kNoModule, "no archive module: libQvMain.so missing or without ExtractEx"},
      {ARCHIVE_OK, "success"},
      {ARCHIVE_ERROR_BAD_REQUEST, "the module refused the request"},
      {ARCHIVE_ERROR_OPEN, "the archive cannot be opened or is not an archive"},
      {ARCHIVE_ERROR_CORRUPT, "corrupt or truncated archive data"},
      {ARCHIVE_ERROR_WRITE, "an entry could not be written"},
      {ARCHIVE_ERROR_UNSAFE_ENTRY, "an entry was refused as unsafe"},
      {ARCHIVE_ERROR_CANCELLED, "cancelled"},
      {42, "unknown archive module code"},
  };
  for (const Case& c : cases) EXPECT_EQ(archiveCodeMeaning(c.code), c.meaning) << c.code;
}

TEST_F(ArchiveLibraryTest, MissingModuleOrExportFailsWithoutACall) {
  const fs::path archive = install_.path("patch.zip");
  ASSERT_TRUE(makeArchive(archive, ArchiveFormat::Zip, {ArchiveItem::file("x", "payload")}));
  struct Case {
    std::string module;
    bool loads;
  };
  // Two ways to have nothing to call: the module file does not exist, or it loads but lacks
  // ExtractEx. Both must give kNoModule.
  const std::vector<Case> cases = {
      {install_.path("absent/libQvMain.so").string(), false},
      {TEST_MODULE_WITHOUT_EXTRACT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ArchiveLibrary library(c.module);
    EXPECT_EQ(library.loaded(), c.loads);
    const ExtractOutcome outcome =
        library.extract(archive.string(), install_.root().string(), &handler_, 1, 1);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.code, ExtractOutcome::kNoModule);
    // Must return quietly although there is no module function to pass the call to.
    library.cancel();
    // The valid archive holds an entry "x", so its absence shows that nothing was unpacked.
    EXPECT_FALSE(fs::exists(install_.path("x")));
    EXPECT_TRUE(ui_->events().empty());
  }
}

}  // namespace

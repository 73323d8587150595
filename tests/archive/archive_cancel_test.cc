// Cancel from another thread, and shutdown with a module that has no
// Cancel. These tests run threads of their own.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "archive_maker.h"
#include "engine/archive_library.h"
#include "module_test_support.h"
#include "shell/interface_handler.h"
#include "support/recording_ui.h"

namespace fs = std::filesystem;

namespace {

// A one-shot signal between two threads.
class Signal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;  // guarded by mutex_
};

constexpr int kParts = 24;

fs::path makeLargeArchive(const ModuleFixture& fixture, const fs::path& file) {
  std::vector<ArchiveItem> items;
  for (int i = 0; i < kParts; ++i)
    items.push_back(ArchiveItem::file("part" + std::to_string(i), randomBytes(1 << 20, i)));
  EXPECT_TRUE(makeArchive(file, ArchiveFormat::TarZstd, items));
  (void)fixture;
  return file;
}

int filesIn(const fs::path& folder) {
  int count = 0;
  for (const auto& item : fs::directory_iterator(folder)) count += item.is_regular_file() ? 1 : 0;
  return count;
}

using CancelTest = ModuleFixture;

// The extraction is held inside its first progress report after data has
// been written until the other thread has called Cancel, so the stop point
// does not depend on timing: the extraction may finish the block it is in
// and no more.
TEST_F(CancelTest, CancelFromAnotherThreadStopsWithinOneBlock) {
  const fs::path archive = makeLargeArchive(*this, archiveFile("large.tar.zst"));
  Signal started;
  Signal cancelled;
  std::atomic<bool> held{false};
  log_.setObserver([&](uint32_t value) {
    if (value > 0 && !held.exchange(true)) {
      started.raise();
      cancelled.wait();
    }
  });
  std::thread canceller([&] {
    if (started.wait()) Cancel();
    cancelled.raise();
  });

  const int result = extract(archive);
  canceller.join();

  EXPECT_EQ(result, ARCHIVE_ERROR_CANCELLED);
  EXPECT_TRUE(held.load());
  // Held during the first file's data; at most the block after it
  // follows, and the file cut short is removed with its temporary file.
  EXPECT_EQ(filesIn(destination()), 0);
  const std::vector<uint32_t> progress = log_.values();
  EXPECT_TRUE(isMonotonicProgress(progress));
  EXPECT_LE(progress.size(), 3u);
  EXPECT_LT(progress.back(), ARCHIVE_PROGRESS_SCALE / 4);
}

// The launcher cancels once, at shutdown; an extraction its logic thread
// starts just after must not run either, until a new engine initialises
// the module.
TEST_F(CancelTest, CancelLatchesUntilTheNextInitialisation) {
  const fs::path archive = makeLargeArchive(*this, archiveFile("large.tar.zst"));
  std::thread([] { Cancel(); }).join();

  EXPECT_EQ(extract(archive), ARCHIVE_ERROR_CANCELLED);
  EXPECT_EQ(extract(archive), ARCHIVE_ERROR_CANCELLED);
  EXPECT_EQ(filesIn(destination()), 0);
  EXPECT_TRUE(log_.values().empty());

  ASSERT_EQ(QvDllInitEx2(&table_), ARCHIVE_OK);
  EXPECT_EQ(extract(archive), ARCHIVE_OK);
  EXPECT_EQ(filesIn(destination()), kParts);
}

// Shutdown as the engine does it, with a module that exports ExtractEx but
// not Cancel: the running flag is cleared, cancel() has nothing to call,
// and the join waits until the module's extraction ends by itself.
TEST(ShutdownWithoutCancel, WaitsForTheExtractionToEndByItself) {
  TempInstall install;
  auto ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler(ui);
  ArchiveLibrary library(TEST_MODULE_WITH_EXTRACT);
  ASSERT_TRUE(library.loaded());
  const fs::path archive = install.path("patch.zip");
  writeFile(archive, "not read by the test module");

  std::atomic<bool> running{true};
  std::atomic<bool> returned{false};
  std::promise<bool> outcome;
  std::thread logic([&] {
    outcome.set_value(library.extract(archive.string(), install.root().string(), &handler, 2, 3));
    returned.store(true);
  });
  ASSERT_TRUE(ui->waitFor([](const UiEvent& e) { return e.op == "setCurrentProgress"; }));

  running.store(false);
  library.cancel();
  EXPECT_FALSE(returned.load());
  writeFile(fs::path(archive.string() + ".release"), "");
  logic.join();

  EXPECT_TRUE(outcome.get_future().get());
  EXPECT_TRUE(returned.load());
  const std::vector<UiEvent> overall = ui->events("setTotalProgress");
  ASSERT_EQ(overall.size(), 2u);
  EXPECT_EQ(overall.back().a, 200);
  EXPECT_EQ(overall.back().b, 300);
}

}  // namespace

#include "shell/interface_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/ui_extension.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace {

// Calls every operation once; returns the sum of the numeric results (a
// skipped call contributes 0) and counts true isReady answers.
int64_t callEverything(InterfaceHandler& handler, LauncherCallbacks* callbacks) {
  static char program[] = "launcher";
  static char first[] = "varno";
  static char* argv[] = {program, first, nullptr};
  int64_t sum = 0;
  sum += handler.isReady() ? 1 : 0;
  handler.start(2, argv, callbacks);
  sum += handler.run();
  handler.appendLog(L"line");
  handler.appendLogA("line");
  sum += handler.shouldStop(1);
  sum += handler.askUser(0);
  handler.setCurrentProgress(1, 2);
  handler.setTotalProgress(3, 4);
  handler.setStepText(L"1 / 2");
  handler.setDownloadRate(100);
  handler.setStatus(L"UPDATE_COMPLETE.");
  handler.setGameReady(1);
  return sum;
}

TEST(InterfaceHandler, ForwardsWhileTheUiLives) {
  auto ui = std::make_shared<RecordingUI>();
  ui->setShouldStopAnswer(1, 5);
  ui->setAskUserAnswer(0, 0x4000);
  ui->setRunBody([] { return 7; });
  InterfaceHandler handler(ui);
  LauncherCallbacks callbacks;
  EXPECT_EQ(callEverything(handler, &callbacks), 1 + 7 + 5 + 0x4000);
  std::vector<std::string> ops;
  for (const UiEvent& e : ui->events()) ops.push_back(e.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"start", "run", "appendLog", "appendLogA", "shouldStop", "askUser",
                                           "setCurrentProgress", "setTotalProgress", "setStepText",
                                           "setDownloadRate", "setStatus", "setGameReady"}));
  EXPECT_EQ(ui->callbacks(), &callbacks);
}

// After the UI object is gone every call is skipped and answers 0, through
// the handler and through a copy of it.
TEST(InterfaceHandler, SkipsEverythingOnceTheUiIsGone) {
  auto ui = std::make_shared<RecordingUI>();
  ui->setShouldStopAnswer(1, 5);
  ui->setAskUserAnswer(0, 0x4000);
  ui->setRunBody([] { return 7; });
  InterfaceHandler handler(ui);
  InterfaceHandler copy(handler);
  std::weak_ptr<RecordingUI> watch = ui;
  ui.reset();
  ASSERT_TRUE(watch.expired());
  EXPECT_EQ(callEverything(handler, nullptr), 0);
  EXPECT_EQ(callEverything(copy, nullptr), 0);
}

// Says when it has really been destroyed: a call in flight on another
// thread keeps the object alive past the entry's reset.
class WatchedUI : public RecordingUI {
 public:
  explicit WatchedUI(std::atomic<bool>& destroyed) : destroyed_(destroyed) {}
  ~WatchedUI() override { destroyed_.store(true); }

 private:
  std::atomic<bool>& destroyed_;
};

// The UI object is dropped while several threads call through their own
// copies: each call either reaches the live object or is skipped, and none
// reaches it after its destruction (the sanitizers watch that too).
TEST(InterfaceHandlerThreads, CallsRacingTheUiDestructionAreSafe) {
  std::atomic<bool> gone{false};
  auto ui = std::make_shared<WatchedUI>(gone);
  ui->setShouldStopAnswer(1, 5);
  InterfaceHandler handler(ui);
  std::atomic<bool> go{false};
  std::atomic<int64_t> afterGone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, copy = handler]() mutable {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        bool wasGone = gone.load();
        int64_t sum = callEverything(copy, nullptr);
        if (wasGone) afterGone.fetch_add(sum);
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ui.reset();
  for (std::thread& t : threads) t.join();
  // Only the entry's reference kept it alive: no copy holds it strongly.
  EXPECT_TRUE(gone.load());
  EXPECT_EQ(afterGone.load(), 0);
  EXPECT_EQ(callEverything(handler, nullptr), 0);
}

// --- the UI extension ------------------------------------------------------

namespace extension_test {

// A module's extension table that records what reaches it.
struct RecordingExtension {
  LauncherUIExtension table{};
  std::mutex mutex;
  std::vector<std::string> calls;  // "timeLeft N", "paused N"

  explicit RecordingExtension(uint32_t size = sizeof(LauncherUIExtension)) {
    table.size = size;
    table.version = kLauncherUIExtensionVersion;
    table.context = this;
    table.setTimeLeft = [](void* context, int64_t seconds) {
      static_cast<RecordingExtension*>(context)->add("timeLeft " + std::to_string(seconds));
    };
    table.setPaused = [](void* context, int paused) {
      static_cast<RecordingExtension*>(context)->add("paused " + std::to_string(paused));
    };
  }
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

}  // namespace extension_test

// The engine's time left and pause state reach the module's table while the
// UI object lives, and only the fields the module's table holds.
TEST(InterfaceHandlerExtension, ForwardsTimeLeftAndPauseWhileTheUiLives) {
  extension_test::RecordingExtension full;
  auto ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler(ui, usableExtension(&full.table));
  handler.setTimeLeft(125);
  handler.setTimeLeft(-1);
  handler.setPaused(true);
  handler.setPaused(false);
  EXPECT_EQ(full.taken(), (std::vector<std::string>{"timeLeft 125", "timeLeft -1", "paused 1", "paused 0"}));
  EXPECT_TRUE(ui->events().empty()) << "nothing of it goes through launcherUIInterface";

  // A table of a module that knows only setTimeLeft (a shorter size).
  extension_test::RecordingExtension shorter(
      static_cast<uint32_t>(offsetof(LauncherUIExtension, setTimeLeft) + sizeof(void*)));
  InterfaceHandler partial(ui, usableExtension(&shorter.table));
  partial.setTimeLeft(7);
  partial.setPaused(true);
  EXPECT_EQ(shorter.taken(), std::vector<std::string>{"timeLeft 7"});

  // A null function in a full table, and no table at all.
  extension_test::RecordingExtension withoutPause;
  withoutPause.table.setPaused = nullptr;
  InterfaceHandler noPause(ui, usableExtension(&withoutPause.table));
  noPause.setPaused(true);
  noPause.setTimeLeft(3);
  EXPECT_EQ(withoutPause.taken(), std::vector<std::string>{"timeLeft 3"});
  InterfaceHandler none(ui);
  none.setTimeLeft(1);
  none.setPaused(true);
}

TEST(InterfaceHandlerExtension, UnusableTablesAreRefused) {
  extension_test::RecordingExtension tooShort(static_cast<uint32_t>(offsetof(LauncherUIExtension, context)));
  EXPECT_EQ(usableExtension(&tooShort.table), nullptr);
  extension_test::RecordingExtension noVersion;
  noVersion.table.version = 0;
  EXPECT_EQ(usableExtension(&noVersion.table), nullptr);
  EXPECT_EQ(usableExtension(nullptr), nullptr);
  // A newer module's longer table is read as far as this launcher knows it.
  extension_test::RecordingExtension longer(sizeof(LauncherUIExtension) + 64);
  longer.table.version = kLauncherUIExtensionVersion + 3;
  EXPECT_EQ(usableExtension(&longer.table), &longer.table);
}

// After the UI object is gone nothing reaches its table, also from threads
// racing the destruction.
TEST(InterfaceHandlerExtension, NothingReachesTheTableOnceTheUiIsGone) {
  extension_test::RecordingExtension extension;
  std::atomic<bool> gone{false};
  auto ui = std::make_shared<WatchedUI>(gone);
  InterfaceHandler handler(ui, usableExtension(&extension.table));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, copy = handler]() mutable {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        copy.setTimeLeft(i);
        copy.setPaused(i % 2 == 0);
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ui.reset();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(gone.load());
  size_t before = extension.taken().size();
  handler.setTimeLeft(5);
  handler.setPaused(true);
  EXPECT_EQ(extension.taken().size(), before);
}

// The controls table as the launcher hands it to a module before the engine
// exists: a pause or limits asked for then are kept, the limits read before
// come from the player's settings file, and after the engine is detached a
// call changes nothing and answers no limits.
TEST(PlayerControls, BeforeAndAfterTheEngine) {
  TempInstall folder;
  folder.write("launcher/player.cfg", "[limits]\ndownload_kib_s = 300\nupload_kib_s = 40\n");
  PlayerControls controls(folder.path("launcher/player.cfg").string());
  const LauncherControls* table = controls.table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, sizeof(LauncherControls));
  EXPECT_EQ(table->version, kLauncherUIExtensionVersion);
  ASSERT_TRUE(LAUNCHER_UI_EXTENSION_HAS(LauncherControls, table, setPaused));
  ASSERT_TRUE(LAUNCHER_UI_EXTENSION_HAS(LauncherControls, table, setLimits));
  ASSERT_TRUE(LAUNCHER_UI_EXTENSION_HAS(LauncherControls, table, getLimits));

  int64_t down = -1, up = -1;
  ASSERT_EQ(table->getLimits(table->context, &down, &up), 1);
  EXPECT_EQ(down, 300);
  EXPECT_EQ(up, 40);
  EXPECT_EQ(table->getLimits(table->context, nullptr, &up), 0);

  // Kept (and clamped) until an engine is attached.
  table->setPaused(table->context, 1);
  table->setLimits(table->context, -5, int64_t{1} << 40);
  ASSERT_EQ(table->getLimits(table->context, &down, &up), 1);
  EXPECT_EQ(down, 0);
  EXPECT_EQ(up, PlayerSettings::kMaxKiBs);

  controls.detach();
  table->setPaused(table->context, 0);
  table->setLimits(table->context, 1, 1);
  EXPECT_EQ(table->getLimits(table->context, &down, &up), 0);
  controls.attach(nullptr);
  EXPECT_EQ(table->getLimits(table->context, &down, &up), 0);
}

}  // namespace

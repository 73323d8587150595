#include "shell/interface_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/recording_ui.h"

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

}  // namespace

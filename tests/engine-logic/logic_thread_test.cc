#include "engine/logic_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/interface_handler.h"
#include "support/recording_ui.h"

namespace {

using namespace std::chrono_literals;

// What the injected tasks did, in order, shared with the test thread.
class Journal {
 public:
  void add(int id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(id);
    }
    changed_.notify_all();
  }
  std::vector<int> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  bool waitForSize(size_t size, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= size; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<int> entries_;
};

Task recording(Journal& journal, int id, bool result) {
  return [&journal, id, result] {
    journal.add(id);
    return result;
  };
}

struct Fixture {
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler{ui};
  Journal journal;
};

TEST(LogicThread, TasksRunInOrderOnceTheUiIsReady) {
  Fixture f;
  f.ui->setReady(false);
  launcherLogicThread engine(
      nullptr, &f.handler,
      {recording(f.journal, 1, true), recording(f.journal, 2, true), recording(f.journal, 3, true)}, {});
  // A few polls go by without the UI being ready: nothing may run.
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(f.journal.entries().empty());
  f.ui->setReady(true);
  ASSERT_TRUE(f.journal.waitForSize(3));
  EXPECT_EQ(f.journal.entries(), (std::vector<int>{1, 2, 3}));
}

// A failing task drops the tasks behind it; the queue never runs again.
TEST(LogicThread, FalseDropsTheRestOfTheQueue) {
  struct Case {
    std::vector<bool> results;
    std::vector<int> ran;
  };
  const Case cases[] = {
      {{false, true, true}, {1}},
      {{true, false, true}, {1, 2}},
      {{true, true, false}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::list<Task> tasks;
    for (size_t i = 0; i < c.results.size(); ++i)
      tasks.push_back(recording(f.journal, static_cast<int>(i) + 1, c.results[i]));
    launcherLogicThread engine(nullptr, &f.handler, std::move(tasks), {});
    ASSERT_TRUE(f.journal.waitForSize(c.ran.size()));
    // A dropped task would follow within microseconds; give it ample time.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.journal.entries(), c.ran);
  }
}

// A UI that never becomes ready must not keep the launcher from ending.
TEST(LogicThread, DestroyingBeforeReadyEndsThePoll) {
  Fixture f;
  f.ui->setReady(false);
  {
    launcherLogicThread engine(nullptr, &f.handler, {recording(f.journal, 1, true)}, {});
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(f.journal.entries().empty());
}

// A task in a long wait sees running cleared, returns, and the tasks behind
// it do not start.
TEST(LogicThread, DestroyingDuringATaskEndsTheQueue) {
  Fixture f;
  launcherLogicThread* self = nullptr;
  std::mutex selfMutex;
  Task waiting = [&] {
    f.journal.add(1);
    launcherLogicThread* e = nullptr;
    while (e == nullptr) {
      {
        std::lock_guard<std::mutex> lock(selfMutex);
        e = self;
      }
      std::this_thread::sleep_for(1ms);
    }
    while (e->isRunning()) std::this_thread::sleep_for(5ms);
    f.journal.add(2);
    return true;
  };
  {
    launcherLogicThread logic(nullptr, &f.handler, {waiting, recording(f.journal, 3, true)}, {});
    {
      std::lock_guard<std::mutex> lock(selfMutex);
      self = &logic;
    }
    ASSERT_TRUE(f.journal.waitForSize(1));
  }
  EXPECT_EQ(f.journal.entries(), (std::vector<int>{1, 2}));
}

// The engine outlives every file check it started: destruction clears the
// flag, and returns only after the check has finished its work.
TEST(LogicThread, DestructionWaitsForRunningFileChecks) {
  Fixture f;
  std::atomic<int> finished{0};
  auto body = [&](launcherLogicThread& engine) {
    f.journal.add(1);
    while (engine.isRunning()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // work that still touches the engine
    EXPECT_FALSE(engine.isRunning());
    finished.fetch_add(1);
  };
  {
    launcherLogicThread engine(nullptr, &f.handler, {}, body);
    engine.checkFiles();
    engine.checkFiles();
    ASSERT_TRUE(f.journal.waitForSize(2));
  }
  EXPECT_EQ(finished.load(), 2);
}

// Checks that already ended are collected when the next one starts, and a
// check runs beside the task queue.
TEST(LogicThread, SuccessiveFileChecksEachRun) {
  Fixture f;
  auto body = [&](launcherLogicThread&) { f.journal.add(7); };
  launcherLogicThread engine(nullptr, &f.handler, {}, body);
  for (size_t i = 1; i <= 5; ++i) {
    engine.checkFiles();
    ASSERT_TRUE(f.journal.waitForSize(i));
  }
  EXPECT_EQ(f.journal.entries(), (std::vector<int>(5, 7)));
}

// No tasks and no body: nothing may reach the UI, so any event is a thread
// that checkFiles should not have started.
TEST(LogicThread, WithoutAFileCheckBodyCheckFilesStartsNothing) {
  Fixture f;
  launcherLogicThread engine(nullptr, &f.handler, {}, {});
  engine.checkFiles();
  EXPECT_TRUE(engine.isRunning());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.ui->events().empty());
}

}  // namespace

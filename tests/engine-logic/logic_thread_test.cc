#include "engine/logic_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/status.h"
#include "options/operator_settings.h"
#include "shell/interface_handler.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace status = launcher::status;

namespace {

using namespace std::chrono_literals;

// The process's operator settings are loaded once, before any test, from an
// installation whose operator.cfg the launcher does not take as written, so
// that OperatorSettings::instance().diagnostics has lines for the engine to
// log.
class MisconfiguredOperatorSettings : public ::testing::Environment {
 public:
  void SetUp() override {
    TempInstall install;
    install.write("launcher/operator.cfg", TempInstall::loopbackOperatorConfig("[fetch]\n"
                                                                               "stall_seconds = soon\n"
                                                                               "no_such_key = 1\n"));
    OperatorSettings::instance();
  }
};
const ::testing::Environment* const kSettings =
    ::testing::AddGlobalTestEnvironment(new MisconfiguredOperatorSettings);

const std::wstring kRefusedForACheck = L"file check refused : a file check is already running";
const std::wstring kRefusedForTheUpdate = L"file check refused : the update has not finished";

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

// Holds a task or check until the test lets it go on; a wait gives up after
// a generous limit so that a broken engine fails the test instead of hanging.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

Task recording(Journal& journal, int id, bool result) {
  return [&journal, id, result](EngineSink&) {
    journal.add(id);
    return result;
  };
}

struct Fixture {
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  InterfaceHandler handler{ui};
  Journal journal;

  size_t logged(const std::wstring& line) const {
    std::vector<std::wstring> lines = ui->logLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  size_t refusals() const {
    std::vector<std::wstring> lines = ui->logLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
      return line.rfind(L"file check refused : ", 0) == 0;
    }));
  }
};

TEST(LogicThread, OperatorSettingsDiagnosticsAreLoggedOnceBeforeReadiness) {
  const std::vector<std::string>& diagnostics = OperatorSettings::instance().diagnostics;
  ASSERT_FALSE(diagnostics.empty()) << "the environment's operator.cfg must give diagnostics";
  Fixture f;
  f.ui->setReady(false);
  {
    launcherLogicThread engine(nullptr, &f.handler, {recording(f.journal, 1, true)}, {});
    ASSERT_TRUE(f.ui->waitFor(
        [&](const UiEvent& e) { return e.op == "appendLogA" && e.narrowText == diagnostics.back(); }));
  }
  // Destruction joined the logic thread: no line can follow.
  EXPECT_EQ(f.ui->narrowLogLines(), diagnostics);
  EXPECT_TRUE(f.journal.entries().empty());
}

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
  Task waiting = [&](EngineSink&) {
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

// The engine outlives the file check it started: destruction clears the
// flag, and returns only after the check has finished its work.
TEST(LogicThread, DestructionWaitsForARunningFileCheck) {
  Fixture f;
  std::atomic<int> finished{0};
  auto body = [&](launcherLogicThread& engine, EngineSink&) {
    f.journal.add(1);
    while (engine.isRunning()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // work that still touches the engine
    EXPECT_FALSE(engine.isRunning());
    finished.fetch_add(1);
  };
  {
    launcherLogicThread engine(nullptr, &f.handler, {}, body);
    engine.checkFiles();
    // Refused: the first one runs until destruction.
    engine.checkFiles();
    ASSERT_TRUE(f.journal.waitForSize(1));
  }
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(f.journal.entries(), std::vector<int>{1});
  EXPECT_EQ(f.logged(kRefusedForACheck), 1u);
}

// Checks that already ended are collected when the next one starts, and a
// check may start once the previous one has sent its end status.
TEST(LogicThread, SuccessiveFileChecksEachRun) {
  Fixture f;
  auto body = [&](launcherLogicThread&, EngineSink& sink) {
    sink.setStatus(status::kUpdateComplete);
    f.journal.add(7);
  };
  launcherLogicThread engine(nullptr, &f.handler, {}, body);
  for (size_t i = 1; i <= 5; ++i) {
    engine.checkFiles();
    ASSERT_TRUE(f.journal.waitForSize(i));
  }
  EXPECT_EQ(f.journal.entries(), (std::vector<int>(5, 7)));
  EXPECT_EQ(f.refusals(), 0u);
}

// No tasks and no body: nothing may reach the UI but the settings'
// diagnostics, so any other event is a thread that checkFiles should not
// have started.
TEST(LogicThread, WithoutAFileCheckBodyCheckFilesStartsNothing) {
  Fixture f;
  launcherLogicThread engine(nullptr, &f.handler, {}, {});
  engine.checkFiles();
  EXPECT_TRUE(engine.isRunning());
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string>& diagnostics = OperatorSettings::instance().diagnostics;
  std::vector<UiEvent> events = f.ui->events();
  events.erase(std::remove_if(events.begin(), events.end(),
                              [&](const UiEvent& e) {
                                return e.op == "appendLogA" &&
                                       std::find(diagnostics.begin(), diagnostics.end(), e.narrowText) !=
                                           diagnostics.end();
                              }),
               events.end());
  EXPECT_TRUE(events.empty());
}

// While a check runs, further requests are refused with a log line and never
// start; once it has ended, the next request is taken.
TEST(LogicThread, ASecondFileCheckIsRefusedWhileOneRuns) {
  Fixture f;
  Gate release;
  std::atomic<int> started{0};
  auto body = [&](launcherLogicThread&, EngineSink& sink) {
    f.journal.add(started.fetch_add(1) + 1);
    release.wait();
    sink.setStatus(status::kUpdateComplete);
  };
  {
    launcherLogicThread engine(nullptr, &f.handler, {}, body);
    engine.checkFiles();
    ASSERT_TRUE(f.journal.waitForSize(1));
    engine.checkFiles();
    engine.checkFiles();
    EXPECT_EQ(f.logged(kRefusedForACheck), 2u);
    release.open();
    ASSERT_TRUE(f.ui->waitForStatus(status::kUpdateComplete));
    engine.checkFiles();
    ASSERT_TRUE(f.journal.waitForSize(2));
  }
  EXPECT_EQ(f.journal.entries(), (std::vector<int>{1, 2}));
  EXPECT_EQ(f.refusals(), 2u);
}

// A UI asks for the next check as soon as it sees the end status, while the
// check that sent it is still making its last calls: the request is taken,
// and the new check begins only after the old one's last call.
TEST(LogicThread, ACheckRequestedRightAfterTheCheckEndStatusIsTaken) {
  Fixture f;
  Gate secondBegan;
  std::atomic<int> started{0};
  auto body = [&](launcherLogicThread&, EngineSink& sink) {
    int number = started.fetch_add(1) + 1;
    if (number == 2) secondBegan.open();
    sink.setGameReady(0);
    f.journal.add(number);
    sink.setStatus(status::kUpdateComplete);
    // Like runFileCheck, the bars and the play button follow the end status.
    // The second check must not begin before they are sent; an engine that
    // let it would show here within the second (a correct one always waits
    // it out, so passing never depends on the time).
    if (number == 1) secondBegan.wait(1s);
    sink.setGameReady(1);
  };
  {
    launcherLogicThread engine(nullptr, &f.handler, {}, body);
    engine.checkFiles();
    ASSERT_TRUE(f.ui->waitForStatus(status::kUpdateComplete));
    engine.checkFiles();
    EXPECT_EQ(f.refusals(), 0u);
    ASSERT_TRUE(f.journal.waitForSize(2));
  }
  std::vector<int64_t> ready;
  for (const UiEvent& e : f.ui->events("setGameReady")) ready.push_back(e.a);
  EXPECT_EQ(ready, (std::vector<int64_t>{0, 1, 0, 1}));
  EXPECT_EQ(f.refusals(), 0u);
}

// Queued tasks hold checks back, before the UI is ready and while they run,
// until the queue is done or dropped, also when it ends without an end
// status.
TEST(LogicThread, AFileCheckIsRefusedUntilTheTasksHaveFinished) {
  for (bool result : {true, false}) {
    SCOPED_TRACE(result ? "the queue is done" : "the queue is dropped");
    Fixture f;
    f.ui->setReady(false);
    Gate release;
    Task blocking = [&](EngineSink&) {
      f.journal.add(1);
      release.wait();
      return result;
    };
    auto body = [&](launcherLogicThread&, EngineSink& sink) {
      f.journal.add(9);
      sink.setStatus(status::kUpdateComplete);
    };
    {
      launcherLogicThread engine(nullptr, &f.handler, {blocking, recording(f.journal, 2, true)}, body);
      engine.checkFiles();
      EXPECT_EQ(f.logged(kRefusedForTheUpdate), 1u);
      f.ui->setReady(true);
      ASSERT_TRUE(f.journal.waitForSize(1));
      engine.checkFiles();
      EXPECT_EQ(f.logged(kRefusedForTheUpdate), 2u);
      release.open();
      // Nothing tells the test when the queue has ended: ask until a request
      // is taken (a refusal is logged before checkFiles returns).
      bool taken = false;
      for (auto limit = std::chrono::steady_clock::now() + 30s;
           !taken && std::chrono::steady_clock::now() < limit;) {
        size_t before = f.refusals();
        engine.checkFiles();
        taken = f.refusals() == before;
        if (!taken) std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(taken);
      ASSERT_TRUE(f.ui->waitForStatus(status::kUpdateComplete));
    }
    EXPECT_EQ(f.journal.entries(), result ? (std::vector<int>{1, 2, 9}) : (std::vector<int>{1, 9}));
    EXPECT_EQ(f.logged(kRefusedForACheck), 0u);
  }
}

// The update's end status frees checks at once, before the task that sent it
// returns: the task here waits for the check it made possible.
TEST(LogicThread, ACheckRequestedRightAfterTheUpdateEndStatusIsTaken) {
  const std::wstring ends[] = {status::kUpdateComplete, L"UPDATE_ERROR.", L"UPDATE_ERROR.code : 5"};
  for (const std::wstring& end : ends) {
    SCOPED_TRACE(std::string(end.begin(), end.end()));
    Fixture f;
    Gate checked;
    Task ending = [&](EngineSink& sink) {
      f.journal.add(1);
      sink.setStatus(end);
      checked.wait();
      f.journal.add(2);
      return true;
    };
    auto body = [&](launcherLogicThread&, EngineSink&) {
      f.journal.add(9);
      checked.open();
    };
    {
      launcherLogicThread engine(nullptr, &f.handler, {ending}, body);
      ASSERT_TRUE(f.ui->waitForStatus(end));
      engine.checkFiles();
      EXPECT_EQ(f.refusals(), 0u);
      ASSERT_TRUE(f.journal.waitForSize(3));
    }
    EXPECT_EQ(f.journal.entries(), (std::vector<int>{1, 9, 2}));
  }
}

}  // namespace

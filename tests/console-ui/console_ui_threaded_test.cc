// The console UI module called from several threads while run() draws on
// the test's main thread, as the launcher's logic, torrent and file-check
// threads call it. Every thread here is started and joined by its test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_ui_module.h"
#include "platform/text_encoding.h"
#include "support/temp_install.h"

namespace {

char programName[] = "launcher";
char firstArgument[] = "varno";
char* launcherArgv[] = {programName, firstArgument, nullptr};

// Four reporting threads, each with its own numbered lines, while run()
// draws: every call is one well-formed line, each thread's calls keep their
// order, Korean text arrives as UTF-8, and nothing follows the destruction.
TEST(ConsoleUiThreaded, CallsFromManyThreadsAreRecordedInOrder) {
  std::setlocale(LC_ALL, "C");
  TempInstall folder;
  std::string events = folder.path("events.jsonl").string();
  ScopedUiEnvironment environment(
      {{"LAUNCHER_UI_EVENTS", events}, {"LAUNCHER_UI_AUTO", "1"}, {"LAUNCHER_UI_TIMEOUT", "60"}});
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  LauncherCallbacks callbacks;
  {
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    ui->start(2, launcherArgv, &callbacks);
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
      reporters.emplace_back([&ui, t] {
        for (int i = 0; i < kRounds; ++i) {
          std::wstring tag = std::to_wstring(t) + L":" + std::to_wstring(i);
          ui->appendLog(L"줄 " + tag);
          ui->appendLogA(platform::narrow(L"파일 " + tag));
          ui->setCurrentProgress(i, kRounds);
          ui->setTotalProgress(t * kRounds + i, kThreads * kRounds);
          ui->setDownloadRate(i * 1024);
          ui->setStepText(tag);
          ui->setStatus(L"DOWNLOADING.");
          ui->setGameReady(0);
          ui->isReady();
        }
      });
    }
    std::thread finisher([&] {
      for (std::thread& reporter : reporters) reporter.join();
      ui->setStatus(L"UPDATE_COMPLETE.");
    });
    EXPECT_EQ(ui->run(), 0);
    finisher.join();
  }
  std::string bad;
  std::vector<RecordedCall> calls = readRecordedCalls(events, &bad);
  EXPECT_EQ(bad, "");
  ASSERT_EQ(calls.size(), static_cast<size_t>(1 + kThreads * kRounds * 9 + 1 + 1 + 1));
  EXPECT_EQ(calls.front().op, "start");
  EXPECT_EQ(calls.back().op, "destroy");
  EXPECT_EQ(calls[calls.size() - 2].op, "setStatus");
  EXPECT_EQ(calls[calls.size() - 2].args.items.at(0).text, "UPDATE_COMPLETE.");
  std::vector<int> nextWide(kThreads, 0), nextNarrow(kThreads, 0);
  const std::string wideMark = "\xEC\xA4\x84 ";                // 줄
  const std::string narrowMark = "\xED\x8C\x8C\xEC\x9D\xBC ";  // 파일
  for (const RecordedCall& call : calls) {
    bool wide = call.op == "appendLog";
    if (!wide && call.op != "appendLogA") continue;
    const std::string& text = call.args.items.at(0).text;
    const std::string& mark = wide ? wideMark : narrowMark;
    ASSERT_EQ(text.rfind(mark, 0), 0u) << text;
    int thread = std::stoi(text.substr(mark.size()));
    int round = std::stoi(text.substr(text.find(':') + 1));
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
    std::vector<int>& next = wide ? nextWide : nextNarrow;
    EXPECT_EQ(round, next[static_cast<size_t>(thread)]) << text;
    next[static_cast<size_t>(thread)] = round + 1;
  }
  EXPECT_EQ(nextWide, std::vector<int>(kThreads, kRounds));
  EXPECT_EQ(nextNarrow, std::vector<int>(kThreads, kRounds));
}

// LAUNCHER_UI_THEN=check,start: after the update's end, checkFiles; then
// wait for that check's end (the first setGameReady(1) after
// "FILE_CHECK_START.", not an earlier one); then startGame; then return 0.
TEST(ConsoleUiThreaded, ThenChecksAndStartsInOrder) {
  ScopedUiEnvironment environment(
      {{"LAUNCHER_UI_AUTO", "1"}, {"LAUNCHER_UI_THEN", "check,start"}, {"LAUNCHER_UI_TIMEOUT", "60"}});
  UiPtr ui = makeConsoleUi();
  ASSERT_TRUE(ui);

  std::mutex mutex;
  std::vector<std::string> timeline;  // guarded by mutex
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    timeline.push_back(what);
  };
  std::thread checkThread;
  std::promise<void> releaseCheck;
  std::shared_future<void> checkReleased = releaseCheck.get_future().share();
  LauncherCallbacks callbacks;
  callbacks.checkFiles = [&] {
    note("checkFiles");
    // Like the engine: the check runs on a thread of its own, the callback returns at once.
    checkThread = std::thread([&, checkReleased] {
      ui->setGameReady(1);  // stale: before the check's start word
      ui->setGameReady(0);
      ui->setStatus(L"FILE_CHECK_START.");
      ui->setGameReady(0);
      checkReleased.wait();
      note("check ends");
      ui->setStatus(L"UPDATE_COMPLETE.");
      ui->setCurrentProgress(1, 1);
      ui->setTotalProgress(1, 1);
      ui->setGameReady(1);
    });
  };
  callbacks.startGame = [&] { note("startGame"); };
  ui->start(2, launcherArgv, &callbacks);

  std::thread update([&] {
    ui->setGameReady(0);
    ui->setStatus(L"READY_UPDATE.");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    note("update ends");
    ui->setGameReady(1);
    ui->setStatus(L"UPDATE_COMPLETE.");
  });
  std::thread releaser([&] {
    // Release the check only once it has begun, so that run() has been
    // waiting for its end meanwhile.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(timeline.begin(), timeline.end(), "checkFiles") != timeline.end()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    note("release");
    releaseCheck.set_value();
  });
  EXPECT_EQ(ui->run(), 0);
  update.join();
  releaser.join();
  if (checkThread.joinable()) checkThread.join();
  EXPECT_EQ(timeline,
            (std::vector<std::string>{"update ends", "checkFiles", "release", "check ends", "startGame"}));
}

// Interactive: isReady answers true once run() draws; a question asked by
// another thread meanwhile waits for y or n from the keyboard.
TEST(ConsoleUiThreaded, QuestionDuringRunWaitsForTheKey) {
  struct Case {
    char key;
    int expected;
  };
  for (Case c : {Case{'y', 1}, Case{'n', 0}}) {
    ScopedUiEnvironment environment({});
    StdinPipe keys;
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    LauncherCallbacks callbacks;
    ui->start(2, launcherArgv, &callbacks);
    EXPECT_FALSE(ui->isReady()) << "not before run() draws";
    std::future<int> result = std::async(std::launch::async, [&] { return ui->run(); });
    while (!ui->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::future<int> answer = std::async(std::launch::async, [&] { return ui->shouldStop(0); });
    // The key may come before the question is up; such keys are ignored,
    // so keep pressing until it is answered.
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      keys.write(std::string(1, c.key));
    EXPECT_EQ(answer.get(), c.expected);
    keys.write("q");
    EXPECT_EQ(result.get(), 0);
  }
}

// Quitting answers every waiting question with no, so no reporting thread
// stays blocked in the UI while the launcher shuts down; questions after
// run() are answered no at once.
TEST(ConsoleUiThreaded, QuitAnswersWaitingQuestionsWithNo) {
  ScopedUiEnvironment environment({});
  StdinPipe keys;
  UiPtr ui = makeConsoleUi();
  ASSERT_TRUE(ui);
  LauncherCallbacks callbacks;
  ui->start(2, launcherArgv, &callbacks);
  std::future<int> result = std::async(std::launch::async, [&] { return ui->run(); });
  while (!ui->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::future<int>> answers;
  answers.push_back(std::async(std::launch::async, [&] { return ui->askUser(0); }));
  answers.push_back(std::async(std::launch::async, [&] { return ui->shouldStop(0); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  keys.write("q");
  EXPECT_EQ(result.get(), 0);
  for (std::future<int>& answer : answers) EXPECT_EQ(answer.get(), 0);
  EXPECT_EQ(ui->askUser(0), 0);
  EXPECT_EQ(ui->shouldStop(0), 0);
}

// LAUNCHER_UI_HOLD_UNTIL: after the update's end run() stays until the
// file appears (a seeding launcher kept open), then returns 0.
TEST(ConsoleUiThreaded, HoldUntilKeepsRunOpenUntilTheFileAppears) {
  TempInstall folder;
  const std::string stop = (folder.root() / "stop").string();
  ScopedUiEnvironment environment(
      {{"LAUNCHER_UI_AUTO", "1"}, {"LAUNCHER_UI_HOLD_UNTIL", stop}, {"LAUNCHER_UI_TIMEOUT", "120"}});
  UiPtr ui = makeConsoleUi();
  ASSERT_TRUE(ui);
  LauncherCallbacks callbacks;
  ui->start(2, launcherArgv, &callbacks);
  std::atomic<bool> returned{false};
  std::atomic<bool> fileMade{false};
  std::thread update([&] {
    ui->setGameReady(1);
    ui->setStatus(L"UPDATE_COMPLETE.");
    // run() has seen the end and is held: it has not returned a while later.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(returned.load());
    fileMade = true;
    std::ofstream(stop) << "stop\n";
  });
  EXPECT_EQ(ui->run(), 0);
  const bool madeBeforeReturn = fileMade.load();
  returned = true;
  update.join();
  EXPECT_TRUE(madeBeforeReturn);
}

}  // namespace

// The desktop UI module loaded by its built path, driven as the launcher
// drives it: start() and run() on this (the main) thread, every other call
// from threads of the test while run() executes the event loop. What the
// window shows is read back from its widgets.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_ui_module.h"
#include "launcher/status.h"
#include "launcher/ui_module.h"

namespace status = launcher::status;

namespace {

using desktop_test::WindowView;
namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DesktopUiModule : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("desktop-ui-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    callbacks_.checkFiles = [this] { ++checks_; };
    callbacks_.startGame = [this] { ++starts_; };
  }
  void TearDown() override {
    ui_.reset();
    fs::remove_all(folder_);
  }

  // Makes the UI object and calls start() with a launcher's arguments.
  void startUi() {
    std::string error;
    ui_ = desktop_test::createUi(&error);
    ASSERT_NE(ui_, nullptr) << error;
    ui_->start(2, argv_, &callbacks_);
  }

  // run() on this thread while driver runs on another; the driver ends it
  // (by closing the window, or by ending the update in automatic mode).
  int runWith(const std::function<void()>& driver) {
    std::thread thread(driver);
    const int result = ui_->run();
    thread.join();
    return result;
  }

  // As the engine does before its tasks: questions come only after this.
  void waitUntilReady() {
    while (!ui_->isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  fs::path folder_;
  std::unique_ptr<launcherUIInterface> ui_;
  LauncherCallbacks callbacks_;
  std::atomic<int> checks_{0};
  std::atomic<int> starts_{0};
  char program_[32] = "/opt/game/launcher";
  char word_[8] = "varno";
  char* argv_[3] = {program_, word_, nullptr};
};

TEST_F(DesktopUiModule, GetObjRefusesWithoutADisplay) {
  desktop_test::ScopedEnvironment noDisplay(
      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
  std::string error;
  EXPECT_EQ(desktop_test::createUi(&error), nullptr);
  EXPECT_EQ(error, "getObj returned null");
}

TEST_F(DesktopUiModule, WindowShowsEachStatusWithItsIconAndRunEndsWhenItCloses) {
  startUi();
  // Interactive: the update waits until the player sees the window.
  EXPECT_FALSE(ui_->isReady());
  struct Shown {
    WindowView view;
    bool ready = false;
  };
  const std::vector<std::pair<const wchar_t*, const char*>> statuses = {
      {status::kReadyUpdate, "normal"},    {status::kDownloading, "normal"},
      {status::kArrangement, "normal"},    {status::kExtracting, "normal"},
      {status::kFileCheckStart, "normal"}, {status::kUpdateComplete, "good"},
      {L"UPDATE_ERROR.code : 2", "bad"},
  };
  WindowView initial;
  std::vector<Shown> shown;
  WindowView afterClose;
  const int result = runWith([&] {
    initial = desktop_test::readWindow();
    for (const auto& [word, tone] : statuses) {
      ui_->setStatus(word);
      shown.push_back({desktop_test::readWindow(), ui_->isReady()});
    }
    desktop_test::closeWindow();
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(initial.visible);
  EXPECT_EQ(initial.status, "Starting.");
  EXPECT_FALSE(initial.checkEnabled);
  EXPECT_FALSE(initial.startEnabled);
  EXPECT_FALSE(initial.logVisible);
  const char* sentences[] = {"Looking for updates.",
                             "Downloading the update.",
                             "Checking the downloaded update.",
                             "Installing the update.",
                             "Checking the game files.",
                             "Ready to play.",
                             "The update failed. The update's signature could not be verified (code 2)."};
  ASSERT_EQ(shown.size(), statuses.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].view.status, QString::fromUtf8(sentences[i]));
    EXPECT_EQ(shown[i].view.tone, QString::fromLatin1(statuses[i].second)) << sentences[i];
    EXPECT_TRUE(shown[i].ready);
  }
  // Calls after run() are dropped; the object is still whole.
  ui_->setStatus(status::kDownloading);
  EXPECT_FALSE(ui_->isReady());
}

TEST_F(DesktopUiModule, ButtonsAreOfferedOnlyWhileTheLastGameReadyValueIsOne) {
  startUi();
  struct Step {
    int ready;          // sent before the step; -1 sends nothing
    const char* press;  // button pressed after it, or null
    bool enabled;       // both buttons enabled after the step
    int checks;         // checkFiles calls so far
    int starts;         // startGame calls so far
  };
  const Step steps[] = {
      {-1, "start", false, 0, 0},      // nothing said yet: not offered
      {0, "checkFiles", false, 0, 0},  // an update runs
      {1, nullptr, true, 0, 0},        {-1, "start", true, 0, 1},
      {-1, "checkFiles", false, 1, 1},  // a check begins: offered no more until it ends
      {-1, "checkFiles", false, 1, 1}, {0, "start", false, 1, 1},
      {1, "checkFiles", false, 2, 1},  {1, nullptr, true, 2, 1},
      {5, "start", false, 2, 1},  // only exactly 1 means ready
  };
  std::vector<WindowView> views;
  std::vector<std::pair<int, int>> counts;
  runWith([&] {
    for (const Step& step : steps) {
      if (step.ready >= 0) ui_->setGameReady(step.ready);
      if (step.press != nullptr) desktop_test::click(step.press);
      views.push_back(desktop_test::readWindow());
      counts.emplace_back(checks_.load(), starts_.load());
    }
    desktop_test::closeWindow();
  });
  ASSERT_EQ(views.size(), std::size(steps));
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].checkEnabled, steps[i].enabled) << "step " << i;
    EXPECT_EQ(views[i].startEnabled, steps[i].enabled) << "step " << i;
    EXPECT_EQ(counts[i], std::make_pair(steps[i].checks, steps[i].starts)) << "step " << i;
  }
}

TEST_F(DesktopUiModule, ProgressRateStepAndLogAreShownAsPlainText) {
  startUi();
  WindowView downloading;
  WindowView finished;
  WindowView logOpen;
  runWith([&] {
    ui_->setCurrentProgress(512 * 1024, 2 * 1024 * 1024);
    ui_->setTotalProgress(50, 200);
    ui_->setDownloadRate(1024 * 1024);
    ui_->setStepText(L"<b>1</b> / 2");  // server-reached text is never markup
    ui_->appendLog(L"wide line \u00e9\u00e8");
    ui_->appendLogA("narrow line \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4");  // UTF-8: the test's locale is C
    downloading = desktop_test::readWindow();
    ui_->setDownloadRate(0);
    ui_->setCurrentProgress(1, 1);
    ui_->setTotalProgress(1, 1);
    finished = desktop_test::readWindow();
    desktop_test::click("logToggle");
    logOpen = desktop_test::readWindow();
    desktop_test::closeWindow();
  });
  EXPECT_EQ(downloading.current, 250);
  EXPECT_EQ(downloading.total, 250);
  EXPECT_EQ(downloading.rate, "1.0 MiB/s, 2 s left");
  EXPECT_EQ(downloading.step, "<b>1</b> / 2");
  EXPECT_EQ(downloading.log, QStringList({QString::fromStdWString(L"wide line \u00e9\u00e8"),
                                          QString::fromStdWString(L"narrow line \ud55c\uad6d\uc5b4")}));
  EXPECT_FALSE(downloading.logVisible);
  EXPECT_EQ(finished.current, 1000);
  EXPECT_EQ(finished.total, 1000);
  EXPECT_EQ(finished.rate, "");
  EXPECT_TRUE(logOpen.logVisible);
}

// The patch cycle asks from the logic thread while run() executes: the
// question waits for the player, and the answer comes back to that thread.
TEST_F(DesktopUiModule, QuestionsFromAnotherThreadWaitForThePlayersAnswer) {
  struct Case {
    bool viaAskUser;  // askUser(0), else shouldStop(0)
    bool yes;
    int expected;
    const char* textPart;
  };
  const Case cases[] = {
      {false, true, 1, "older than every update"},
      {false, false, 0, "older than every update"},
      {true, true, kAskUserYes, "Another launcher is already running"},
      {true, false, 0, "Another launcher is already running"},
  };
  startUi();
  std::vector<int> answers;
  std::vector<std::optional<desktop_test::ModalView>> modals;
  runWith([&] {
    waitUntilReady();
    for (const Case& c : cases) {
      int answer = -1;
      std::thread logic([&] {
        answer = c.viaAskUser ? ui_->askUser(kQuestionEndOtherLauncher) : ui_->shouldStop(kReasonTooOld);
      });
      modals.push_back(desktop_test::waitForModal());
      if (modals.back()) {
        desktop_test::answerModal(c.yes);
      } else {
        desktop_test::closeWindow();  // answers no, so the logic thread ends
      }
      logic.join();
      if (!modals.back()) return;
      answers.push_back(answer);
    }
    desktop_test::closeWindow();
  });
  ASSERT_EQ(modals.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(modals[i].has_value()) << "case " << i;
    EXPECT_EQ(answers[i], cases[i].expected) << "case " << i;
    EXPECT_EQ(modals[i]->objectName, "question");
    EXPECT_TRUE(modals[i]->text.contains(QString::fromLatin1(cases[i].textPart)))
        << modals[i]->text.toStdString();
  }
}

// The entry asks on the main thread after start() and before run(): the
// dialog runs its own event loop.
TEST_F(DesktopUiModule, AskUserBeforeRunOpensTheDialogOnTheMainThread) {
  startUi();
  EXPECT_EQ(ui_->shouldStop(kReasonStartup), 0);  // nothing to ask at start-up
  for (bool yes : {true, false}) {
    std::optional<desktop_test::ModalView> modal;
    std::thread player([&] {
      modal = desktop_test::waitForModal();
      desktop_test::answerModal(yes);
    });
    const int answer = ui_->askUser(kQuestionEndOtherLauncher);
    player.join();
    EXPECT_EQ(answer, yes ? kAskUserYes : 0);
    ASSERT_TRUE(modal.has_value());
    EXPECT_TRUE(modal->text.contains(QStringLiteral("End the other launcher")));
  }
  // The launcher ends after a no without run(): destroying the object then is clean.
}

TEST_F(DesktopUiModule, ClosingTheWindowAnswersAWaitingQuestionNo) {
  startUi();
  int answer = -1;
  bool asked = false;
  std::thread logic;
  const int result = runWith([&] {
    waitUntilReady();
    logic = std::thread([&] { answer = ui_->shouldStop(kReasonTooOld); });
    asked = desktop_test::waitForModal().has_value();
    desktop_test::closeWindow();
  });
  logic.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(answer, 0);
}

// After run() the launcher's threads go on calling until they are stopped;
// none of those calls may touch the closed window, and none may wait.
TEST_F(DesktopUiModule, CallsAfterRunAreDroppedWithoutWaiting) {
  startUi();
  runWith([] { desktop_test::closeWindow(); });
  std::vector<int> answers;
  std::thread late([&] {
    ui_->setStatus(status::kUpdateComplete);
    ui_->setGameReady(1);
    ui_->appendLog(L"late");
    ui_->appendLogA("late");
    ui_->setCurrentProgress(1, 2);
    ui_->setTotalProgress(1, 2);
    ui_->setStepText(L"1 / 2");
    ui_->setDownloadRate(5);
    answers.push_back(ui_->shouldStop(kReasonTooOld));
    answers.push_back(ui_->askUser(kQuestionEndOtherLauncher));
    answers.push_back(ui_->askUser(kQuestionTooOld));
  });
  late.join();
  answers.push_back(ui_->askUser(kQuestionEndOtherLauncher));  // the main thread too
  EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_FALSE(ui_->isReady());
}

// Automatic mode: answers from the environment, the actions of
// LAUNCHER_UI_THEN after the update's end, the event file, screenshots and
// the status the window showed at each moment.
TEST_F(DesktopUiModule, AutomaticModeRunsTheActionsAndRecordsWhatTheWindowShowed) {
  const fs::path events = folder_ / "events.jsonl";
  const fs::path statusFile = folder_ / "status.txt";
  const fs::path shots = folder_ / "shots";
  fs::create_directories(shots);
  desktop_test::ScopedEnvironment environment({{"LAUNCHER_UI_AUTO", "1"},
                                               {"LAUNCHER_UI_ASK_0", "16384"},
                                               {"LAUNCHER_UI_STOP_0", "1"},
                                               {"LAUNCHER_UI_THEN", "check,start"},
                                               {"LAUNCHER_UI_TIMEOUT", "60"},
                                               {"LAUNCHER_UI_EVENTS", events.string()},
                                               {"LAUNCHER_UI_SCREENSHOTS", shots.string()},
                                               {"LAUNCHER_UI_STATUS_FILE", statusFile.string()}});
  std::thread check;
  std::atomic<bool> checkEnded{false};
  std::atomic<bool> startedAfterCheck{false};
  callbacks_.checkFiles = [&] {
    ++checks_;
    // As the engine does: a thread of its own, reporting as the check does.
    check = std::thread([&] {
      ui_->setGameReady(0);
      ui_->setStatus(status::kFileCheckStart);
      ui_->setCurrentProgress(0, 1);
      ui_->setStepText(L"1 / 1");
      ui_->setStatus(status::kUpdateComplete);
      ui_->setCurrentProgress(1, 1);
      ui_->setTotalProgress(1, 1);
      checkEnded = true;
      ui_->setGameReady(1);
    });
  };
  callbacks_.startGame = [&] {
    ++starts_;
    startedAfterCheck = checkEnded.load();
  };
  startUi();
  EXPECT_TRUE(ui_->isReady());  // at once after start()
  EXPECT_EQ(ui_->shouldStop(kReasonStartup), 0);
  EXPECT_EQ(ui_->askUser(kQuestionEndOtherLauncher), kAskUserYes);
  const int result = runWith([&] {
    EXPECT_EQ(ui_->shouldStop(kReasonTooOld), 1);
    ui_->setGameReady(0);
    ui_->setStatus(status::kReadyUpdate);
    ui_->setTotalProgress(0, 100);
    ui_->setStatus(status::kDownloading);
    ui_->setCurrentProgress(300, 1000);
    ui_->setDownloadRate(2048);
    ui_->setStatus(status::kExtracting);
    ui_->setDownloadRate(0);
    ui_->setCurrentProgress(1, 1);
    ui_->setTotalProgress(1, 1);
    ui_->setGameReady(1);
    ui_->setStatus(status::kUpdateComplete);
  });
  if (check.joinable()) check.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(startedAfterCheck);
  ui_.reset();

  const std::vector<std::string> moments = readLines(statusFile);
  const std::vector<std::string> expected = {
      "ready-update\tready-update.png\tLooking for updates.",
      "downloading\tdownloading.png\tDownloading the update.",
      "extracting\textracting.png\tInstalling the update.",
      "update-complete\tupdate-complete.png\tReady to play.",
      "file-check-start\tfile-check-start.png\tChecking the game files.",
      "update-complete\tupdate-complete-2.png\tReady to play.",
      "file-check-done\tfile-check-done.png\tReady to play.",
  };
  EXPECT_EQ(moments, expected);
  for (const char* name : {"downloading.png", "update-complete.png", "file-check-done.png"}) {
    const QImage image(QString::fromStdString((shots / name).string()));
    EXPECT_FALSE(image.isNull()) << name;
    EXPECT_GT(image.width(), 100) << name;
  }

  const std::vector<std::string> lines = readLines(events);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), R"({"op":"start","args":[2,["/opt/game/launcher","varno"]]})");
  EXPECT_EQ(lines.back(), R"({"op":"destroy","args":[]})");
  // run() is recorded by this thread while the driver already reports.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"op":"run","args":[]})"), 1);
  const std::vector<std::string> mustAppear = {
      R"({"op":"shouldStop","args":[1]})",
      R"({"op":"askUser","args":[0]})",
      R"({"op":"shouldStop","args":[0]})",
      R"({"op":"setStatus","args":["DOWNLOADING."]})",
      R"({"op":"setCurrentProgress","args":[300,1000]})",
      R"({"op":"setStatus","args":["FILE_CHECK_START."]})",
  };
  size_t from = 0;
  for (const std::string& line : mustAppear) {
    auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line);
    EXPECT_NE(found, lines.end()) << line << " (in this order)";
    if (found != lines.end()) from = static_cast<size_t>(found - lines.begin());
  }
}

TEST_F(DesktopUiModule, AutomaticModeGivesUpWhenTheUpdateNeverEnds) {
  desktop_test::ScopedEnvironment environment({{"LAUNCHER_UI_AUTO", "1"}, {"LAUNCHER_UI_TIMEOUT", "0.3"}});
  startUi();
  const auto begun = std::chrono::steady_clock::now();
  const int result = runWith([&] { ui_->setStatus(status::kDownloading); });
  EXPECT_EQ(result, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
}

// --- the player controls of the UI extension ---------------------------------

// The launcher's side of the extension: records each call; a pause or
// resume is reported back to the module at once, as the launcher does.
class TestControls {
 public:
  TestControls() {
    table_.size = sizeof(LauncherControls);
    table_.version = kLauncherUIExtensionVersion;
    table_.context = this;
    table_.setPaused = [](void* context, int paused) { self(context).paused(paused); };
    table_.setLimits = [](void* context, int64_t down, int64_t up) {
      self(context).add("limits " + std::to_string(down) + " " + std::to_string(up));
    };
    table_.getLimits = [](void*, int64_t* down, int64_t* up) {
      *down = 300;
      *up = 0;
      return 1;
    };
  }
  const LauncherControls* table() const { return &table_; }
  void answerWith(const LauncherUIExtension* extension) { extension_ = extension; }
  void onPaused(std::function<void(int)> then) { then_ = std::move(then); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static TestControls& self(void* context) { return *static_cast<TestControls*>(context); }
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void paused(int paused) {
    add("paused " + std::to_string(paused));
    if (extension_ != nullptr) extension_->setPaused(extension_->context, paused);
    if (then_) then_(paused);
  }
  LauncherControls table_{};
  const LauncherUIExtension* extension_ = nullptr;
  std::function<void(int)> then_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class DesktopUiControls : public DesktopUiModule {
 protected:
  // The launcher's handshake before start(), or (offered false) an older
  // launcher's start() without it.
  const LauncherUIExtension* startOffered(bool offered) {
    std::string error;
    ui_ = desktop_test::createUi(&error);
    EXPECT_NE(ui_, nullptr) << error;
    if (ui_ == nullptr) return nullptr;
    GetObjExtensionFunction extend = desktop_test::moduleExtension();
    EXPECT_NE(extend, nullptr);
    const LauncherUIExtension* extension =
        offered && extend != nullptr ? extend(ui_.get(), controls_.table()) : nullptr;
    ui_->start(2, argv_, &callbacks_);
    if (!offered && extend != nullptr) {
      EXPECT_EQ(extend(ui_.get(), controls_.table()), nullptr) << "too late";
    }
    controls_.answerWith(extension);
    return extension;
  }
  TestControls controls_;
};

// Offered: Pause/Resume and Limits... are shown, the launcher's time left
// stands beside the rate (not the window's own estimate), and while paused
// the status, the overall bar and the rate say so.
TEST_F(DesktopUiControls, PauseButtonTimeLeftAndPausedState) {
  const LauncherUIExtension* extension = startOffered(true);
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(extension->size, sizeof(LauncherUIExtension));
  EXPECT_EQ(extension->version, kLauncherUIExtensionVersion);
  WindowView noEstimate, withTimeLeft, paused, resumed;
  runWith([&] {
    ui_->setStatus(status::kDownloading);
    ui_->setCurrentProgress(512 * 1024, 2 * 1024 * 1024);
    ui_->setTotalProgress(50, 200);
    ui_->setDownloadRate(1024 * 1024);
    extension->setTimeLeft(extension->context, -1);
    noEstimate = desktop_test::readWindow();
    extension->setTimeLeft(extension->context, 750);
    withTimeLeft = desktop_test::readWindow();
    desktop_test::click("pause");
    paused = desktop_test::readWindow();
    desktop_test::click("pause");
    resumed = desktop_test::readWindow();
    desktop_test::closeWindow();
  });
  EXPECT_TRUE(noEstimate.pauseVisible);
  EXPECT_TRUE(noEstimate.limitsVisible);
  EXPECT_EQ(noEstimate.pauseText, "Pause");
  EXPECT_EQ(noEstimate.rate, "1.0 MiB/s") << "no time left while the launcher has no estimate";
  EXPECT_EQ(withTimeLeft.rate, "1.0 MiB/s, 13 min left");
  EXPECT_EQ(paused.pauseText, "Resume");
  EXPECT_EQ(paused.status, "Paused: Downloading the update.");
  EXPECT_EQ(paused.totalText, "Paused (25%)");
  EXPECT_EQ(paused.rate, "Paused");
  EXPECT_EQ(resumed.pauseText, "Pause");
  EXPECT_EQ(resumed.status, "Downloading the update.");
  EXPECT_EQ(resumed.totalText, "25%");
  EXPECT_EQ(resumed.rate, "1.0 MiB/s, 13 min left");
  EXPECT_EQ(controls_.calls(), (std::vector<std::string>{"paused 1", "paused 0"}));
}

// Not offered (an older launcher): no controls, and the window's own
// estimate of the current item stays as before.
TEST_F(DesktopUiControls, HiddenWithoutTheOffer) {
  startOffered(false);
  ASSERT_NE(ui_, nullptr);
  WindowView view;
  runWith([&] {
    ui_->setCurrentProgress(512 * 1024, 2 * 1024 * 1024);
    ui_->setDownloadRate(1024 * 1024);
    view = desktop_test::readWindow();
    desktop_test::click("pause");
    desktop_test::click("limits");
    desktop_test::closeWindow();
  });
  EXPECT_FALSE(view.pauseVisible);
  EXPECT_FALSE(view.limitsVisible);
  EXPECT_EQ(view.rate, "1.0 MiB/s, 2 s left");
  EXPECT_TRUE(controls_.calls().empty());
}

// The limits dialog shows the limits in force and hands the new ones to the
// launcher on OK; Cancel changes nothing.
TEST_F(DesktopUiControls, LimitsDialogSetsBothLimits) {
  ASSERT_NE(startOffered(true), nullptr);
  bool cancelled = false, accepted = false;
  int shownDown = -1, shownUp = -1;
  runWith([&] {
    desktop_test::click("limits");
    cancelled = desktop_test::answerLimitsDialog(5, 5, false);
    desktop_test::click("limits");
    accepted = desktop_test::answerLimitsDialog(512, 64, true, &shownDown, &shownUp);
    desktop_test::closeWindow();
  });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(shownDown, 300);
  EXPECT_EQ(shownUp, 0);
  EXPECT_EQ(controls_.calls(), std::vector<std::string>{"limits 512 64"});
}

// LAUNCHER_UI_LIMITS at run(), LAUNCHER_UI_PAUSE at its percent; the
// launcher here ends the update once resumed. The "paused" and "time-left"
// moments are taken.
TEST_F(DesktopUiControls, AutomaticModePausesResumesAndTakesTheMoments) {
  const fs::path statusFile = folder_ / "status.txt";
  desktop_test::ScopedEnvironment environment({{"LAUNCHER_UI_AUTO", "1"},
                                               {"LAUNCHER_UI_PAUSE", "10:0.3"},
                                               {"LAUNCHER_UI_LIMITS", "256:64"},
                                               {"LAUNCHER_UI_TIMEOUT", "20"},
                                               {"LAUNCHER_UI_STATUS_FILE", statusFile.string()}});
  const LauncherUIExtension* extension = startOffered(true);
  ASSERT_NE(extension, nullptr);
  controls_.onPaused([this](int paused) {
    if (paused == 0) ui_->setStatus(status::kUpdateComplete);
  });
  const int result = runWith([&] {
    ui_->setStatus(status::kDownloading);
    ui_->setDownloadRate(4096);
    extension->setTimeLeft(extension->context, 45);
    ui_->setCurrentProgress(5, 100);  // too early for the picture
    ui_->setCurrentProgress(10, 100);
    ui_->setTotalProgress(5, 100);
    ui_->setTotalProgress(12, 100);
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(controls_.calls(), (std::vector<std::string>{"limits 256 64", "paused 1", "paused 0"}));
  const std::vector<std::string> shown = readLines(statusFile);
  const std::vector<std::string> wanted = {
      "downloading\t-\tDownloading the update.", "time-left\t-\tDownloading the update.",
      "paused\t-\tPaused: Downloading the update.", "update-complete\t-\tReady to play."};
  EXPECT_EQ(shown, wanted);
}

}  // namespace

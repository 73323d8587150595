// The console UI module and the player controls of the UI extension, with
// the test in the launcher's place: the handshake before start(), the keys p
// and l, the automatic pause and limits, and the plain lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "console_ui_module.h"

namespace {

using Clock = std::chrono::steady_clock;

char programName[] = "launcher";
char firstArgument[] = "varno";
char* launcherArgv[] = {programName, firstArgument, nullptr};

// The launcher's side: a controls table that records each call and, like
// the launcher, reports a pause or resume back to the module at once.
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
    table_.getLimits = [](void* context, int64_t* down, int64_t* up) {
      self(context).add("getLimits");
      *down = 100;
      *up = 0;
      return 1;
    };
  }
  const LauncherControls* table() const { return &table_; }
  void answerWith(const LauncherUIExtension* extension) { extension_ = extension; }
  // Runs after a pause or resume was reported back.
  void onPaused(std::function<void(int)> then) { then_ = std::move(then); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  Clock::time_point at(size_t call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(call);
  }

 private:
  static TestControls& self(void* context) { return *static_cast<TestControls*>(context); }
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    times_.push_back(Clock::now());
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
  std::vector<Clock::time_point> times_;
};

enum class Offer { kBeforeStart, kAfterStart, kNone };

// The handshake as the launcher makes it (or an older launcher does not);
// the module's table when it accepted.
const LauncherUIExtension* handshake(launcherUIInterface& ui, TestControls& controls, Offer offer,
                                     LauncherCallbacks* callbacks) {
  GetObjExtensionFunction extend = consoleUiExtension();
  const LauncherUIExtension* extension = nullptr;
  if (offer == Offer::kBeforeStart && extend != nullptr) extension = extend(&ui, controls.table());
  ui.start(2, launcherArgv, callbacks);
  if (offer == Offer::kAfterStart && extend != nullptr) extension = extend(&ui, controls.table());
  controls.answerWith(extension);
  return extension;
}

TEST(ConsoleUiControls, HandshakeOnlyBeforeStart) {
  ScopedUiEnvironment environment({});
  for (Offer offer : {Offer::kBeforeStart, Offer::kAfterStart}) {
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    TestControls controls;
    LauncherCallbacks callbacks;
    const LauncherUIExtension* extension = handshake(*ui, controls, offer, &callbacks);
    if (offer == Offer::kAfterStart) {
      EXPECT_EQ(extension, nullptr) << "an offer after start() is declined";
      continue;
    }
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->size, sizeof(LauncherUIExtension));
    EXPECT_EQ(extension->version, kLauncherUIExtensionVersion);
    EXPECT_TRUE(LAUNCHER_UI_EXTENSION_HAS(LauncherUIExtension, extension, setTimeLeft));
    EXPECT_TRUE(LAUNCHER_UI_EXTENSION_HAS(LauncherUIExtension, extension, setPaused));
  }
  // A table too short for the functions the module needs is declined.
  UiPtr ui = makeConsoleUi();
  ASSERT_TRUE(ui);
  LauncherControls shortTable{};
  shortTable.size = static_cast<uint32_t>(offsetof(LauncherControls, setLimits));
  shortTable.version = kLauncherUIExtensionVersion;
  shortTable.setPaused = [](void*, int) {};
  GetObjExtensionFunction extend = consoleUiExtension();
  ASSERT_NE(extend, nullptr);
  EXPECT_EQ(extend(ui.get(), &shortTable), nullptr);
}

// p pauses or resumes by the state the launcher reported, l asks for both
// limits in the bottom row; neither does anything without the offer.
TEST(ConsoleUiControls, KeysPauseResumeAndSetLimitsOnlyWhenOffered) {
  struct Case {
    const char* name;
    Offer offer;
    bool reportedPaused;  // the launcher reported a pause before the keys
    std::string keys;     // always ends in q
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"pause", Offer::kBeforeStart, false, "pq", {"paused 1"}},
      {"pause, then resume", Offer::kBeforeStart, false, "ppq", {"paused 1", "paused 0"}},
      {"resume what the launcher paused", Offer::kBeforeStart, true, "pq", {"paused 0"}},
      {"limits", Offer::kBeforeStart, false, "l512\r64\rq", {"getLimits", "limits 512 64"}},
      {"limits kept by empty answers", Offer::kBeforeStart, false, "l\r\rq", {"getLimits", "limits 100 0"}},
      {"limits cancelled", Offer::kBeforeStart, false, "l5\x1bq", {"getLimits"}},
      {"p typed into the prompt is no pause", Offer::kBeforeStart, false, "lp\x1bq", {"getLimits"}},
      {"no offer", Offer::kNone, false, "pl512\r64\rq", {}},
      {"offer too late", Offer::kAfterStart, false, "pl512\r64\rq", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUiEnvironment environment({});
    StdinPipe keys;
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    TestControls controls;
    LauncherCallbacks callbacks;
    const LauncherUIExtension* extension = handshake(*ui, controls, c.offer, &callbacks);
    if (c.reportedPaused && extension != nullptr) extension->setPaused(extension->context, 1);
    keys.write(c.keys);
    EXPECT_EQ(ui->run(), 0);
    EXPECT_EQ(controls.calls(), c.calls);
  }
}

// LAUNCHER_UI_LIMITS at start; LAUNCHER_UI_PAUSE once the overall progress
// reaches its percent, the resume when its time is up. Here the launcher
// ends the update as soon as it is resumed.
TEST(ConsoleUiControls, AutomaticModeSetsLimitsPausesAndResumes) {
  for (Offer offer : {Offer::kBeforeStart, Offer::kNone}) {
    SCOPED_TRACE(offer == Offer::kBeforeStart ? "offered" : "not offered");
    ScopedUiEnvironment environment({{"LAUNCHER_UI_AUTO", "1"},
                                     {"LAUNCHER_UI_PAUSE", "10:0.3"},
                                     {"LAUNCHER_UI_LIMITS", "256:64"},
                                     {"LAUNCHER_UI_TIMEOUT", "20"}});
    UiPtr ui = makeConsoleUi();
    ASSERT_TRUE(ui);
    TestControls controls;
    LauncherCallbacks callbacks;
    handshake(*ui, controls, offer, &callbacks);
    controls.onPaused([&ui](int paused) {
      if (paused == 0) ui->setStatus(L"UPDATE_COMPLETE.");
    });
    ui->setTotalProgress(5, 100);  // below the percent: nothing yet
    ui->setTotalProgress(12, 100);
    if (offer == Offer::kNone) ui->setStatus(L"UPDATE_COMPLETE.");
    Clock::time_point began = Clock::now();
    EXPECT_EQ(ui->run(), 0);
    if (offer == Offer::kNone) {
      EXPECT_EQ(controls.calls(), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(controls.calls(), (std::vector<std::string>{"limits 256 64", "paused 1", "paused 0"}));
    EXPECT_GE(controls.at(2) - controls.at(1), std::chrono::milliseconds(300));
    EXPECT_LT(controls.at(1) - began, std::chrono::seconds(10));
  }
}

// Plain lines (stdout not a terminal): the time left at the end of the
// progress lines once the launcher reports it, "paused" instead of the rate
// while paused, and a line for the pause and the resume.
TEST(ConsoleUiControls, PlainLinesShowTimeLeftAndPause) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::setlocale(LC_ALL, "C");
    setenv("LAUNCHER_UI_AUTO", "1", 1);
    int result = 10;
    {
      UiPtr ui = makeConsoleUi();
      if (!ui) _exit(20);
      TestControls controls;
      LauncherCallbacks callbacks;
      const LauncherUIExtension* extension = handshake(*ui, controls, Offer::kBeforeStart, &callbacks);
      if (extension == nullptr) _exit(21);
      ui->setStatus(L"DOWNLOADING.");
      ui->setDownloadRate(2 * 1048576);
      ui->setTotalProgress(5, 100);
      extension->setTimeLeft(extension->context, 750);
      ui->setTotalProgress(15, 100);
      extension->setPaused(extension->context, 1);
      ui->setTotalProgress(25, 100);
      extension->setPaused(extension->context, 0);
      extension->setTimeLeft(extension->context, -1);
      ui->setTotalProgress(35, 100);
      ui->setStatus(L"UPDATE_COMPLETE.");
      result = ui->run();
    }
    _exit(result);
  }
  close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  const std::vector<std::string> inOrder = {
      "Progress: current 0%, overall 5%, 2.0 MiB/s\n",
      "Progress: current 0%, overall 15%, 2.0 MiB/s, 13 min left\n",
      "Paused.\n",
      "Progress: current 0%, overall 25%, paused\n",
      "Resumed.\n",
      "Progress: current 0%, overall 35%, 2.0 MiB/s\n",
  };
  size_t previous = 0;
  for (const std::string& line : inOrder) {
    size_t found = output.find(line, previous);
    EXPECT_NE(found, std::string::npos) << line << output;
    if (found != std::string::npos) previous = found;
  }
}

}  // namespace

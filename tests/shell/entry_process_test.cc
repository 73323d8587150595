// The real launcher program, started as a process with a test UI module.
// These tests take the user's real named mutexes and kill processes named
// "launcher", so they hold the CTest resource lock launcher_processes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "shell/entry.h"
#include "support/child_process.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRefused = 255;  // the launcher's -1 as an exit status

// What the test UI sees when it is destroyed after every thread the launcher
// started has ended. ThreadSanitizer's runtime starts a background thread of
// its own with the launcher's first thread.
#ifdef __SANITIZE_THREAD__
const std::string kDestroyedLast = "destroyed threads=1";
#else
const std::string kDestroyedLast = "destroyed threads=0";
#endif

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The entry's own calls on the UI object, in order. The engine's poll and
// the reports of its update tasks (which run once the UI is ready, beside
// the entry) are left out.
bool isEngineReport(const std::string& line) {
  for (const char* op : {"isReady", "setGameReady", "appendLog", "setStatus", "setCurrentProgress",
                         "setTotalProgress", "setStepText", "setDownloadRate"}) {
    if (line.rfind(op, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> calls(const fs::path& file) {
  std::vector<std::string> out;
  for (const std::string& line : readLines(file))
    if (!isEngineReport(line)) out.push_back(line);
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool waitForLine(const fs::path& file, const std::string& line, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(readLines(file), line)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

fs::path lockFile(const std::string& name) {
  return fs::path(platform::namedMutexFolder()) / (name + ".lock");
}

// A launcher run in its own installation folder with one of the test UI
// modules; the events of its UI object go to events.txt there. A copy of
// the program in a folder of its own finds no module beside itself (the
// build folder holds the console UI).
class Launcher {
 public:
  explicit Launcher(std::vector<std::string> args, std::vector<std::string> env = {},
                    const std::string& moduleFolder = TEST_UI_FOLDER, bool copyProgram = false) {
    env.push_back("LD_LIBRARY_PATH=" + moduleFolder);
    env.push_back("TESTUI_EVENTS=" + events().string());
    ChildOptions options;
    options.env = env;
    options.cwd = install_.root().string();
    std::string program = LAUNCHER_PROGRAM;
    if (copyProgram) {
      fs::create_directories(install_.path("program"));
      fs::copy_file(program, install_.path("program/launcher"));
      program = install_.path("program/launcher").string();
    }
    process_.emplace(program, args, options);
  }
  fs::path events() const { return install_.path("events.txt"); }
  fs::path path(const std::string& relative) const { return install_.path(relative); }
  ChildProcess& process() { return *process_; }
  ChildExit exit() {
    std::optional<ChildExit> end = process_->wait(60s);
    EXPECT_TRUE(end.has_value()) << "the launcher did not end";
    return end.value_or(ChildExit{false, -1, -1});
  }
  int exitCode() {
    ChildExit end = exit();
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    return end.code;
  }

 private:
  TempInstall install_;
  std::optional<ChildProcess> process_;
};

class LauncherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Left-over launchers of an earlier, aborted run would turn every row
    // into the "another launcher runs" case.
    ASSERT_FALSE(platform::openNamedMutex("VarnoUpdate")) << "a launcher of this user is running";
    ASSERT_FALSE(platform::openNamedMutex("plork")) << "a game client of this user is running";
    // Nobody holds it, so removing the lock file races with no one; it lets
    // a test see whether a launcher created the mutex.
    std::error_code ignored;
    fs::remove(lockFile("VarnoUpdate"), ignored);
  }
};

TEST_F(LauncherProcess, RefusesWithoutTheExactFirstArgument) {
  const std::vector<std::vector<std::string>> cases = {{},       {"Varno"}, {"varnoo"},
                                                       {"varn"}, {""},      {"VARNO", "varno"}};
  for (const auto& args : cases) {
    Launcher launcher(args);
    std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(launcher.exitCode(), kRefused) << shown;
    EXPECT_FALSE(fs::exists(launcher.events())) << "the UI module was loaded for " << shown;
  }
  EXPECT_FALSE(fs::exists(lockFile("VarnoUpdate")));
}

TEST_F(LauncherProcess, DoesNothingWhileTheGameClientRuns) {
  ChildOptions options;
  options.pipeStdin = true;
  options.pipeStdout = true;
  ChildProcess gameClient(NAMED_MUTEX_HOLDER, {"plork"}, options);
  ASSERT_EQ(gameClient.readLine(), "created");

  Launcher launcher({"varno"});
  EXPECT_EQ(launcher.exitCode(), 0);
  EXPECT_FALSE(fs::exists(launcher.events()));
  EXPECT_FALSE(fs::exists(lockFile("VarnoUpdate")));

  // Once the game client has ended the launcher runs again.
  gameClient.closeStdin();
  ASSERT_TRUE(gameClient.wait().has_value());
  Launcher after({"varno"}, {"TESTUI_RUN_RESULT=4"});
  EXPECT_EQ(after.exitCode(), 4);
}

// Without a usable UI object nothing else starts.
TEST_F(LauncherProcess, ModuleWithoutAUiObjectIsRefused) {
  struct Case {
    const char* folder;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {TEST_UI_WITHOUT_GETOBJ_FOLDER, {"loaded"}},
      {TEST_UI_NULL_OBJECT_FOLDER, {"loaded", "getObj -> null"}},
      {"/nonexistent-module-folder", {}},  // no module anywhere
  };
  for (const Case& c : cases) {
    Launcher launcher({"varno"}, {}, c.folder, true);
    EXPECT_EQ(launcher.exitCode(), kRefused) << c.folder;
    EXPECT_EQ(readLines(launcher.events()), c.events) << c.folder;
  }
  EXPECT_FALSE(fs::exists(lockFile("VarnoUpdate")));
}

TEST_F(LauncherProcess, ShouldStopAtStartUpEndsWithoutTheMutex) {
  Launcher launcher({"varno"}, {"TESTUI_STOP_1=2", "TESTUI_READY=0"});
  EXPECT_EQ(launcher.exitCode(), kRefused);
  std::vector<std::string> seen = calls(launcher.events());
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2].rfind("start argc=2 ", 0), 0u) << seen[2];
  EXPECT_EQ(seen[3], "shouldStop 1 -> 2");
  EXPECT_EQ(seen.back(), kDestroyedLast);
  EXPECT_FALSE(contains(seen, "run"));
  EXPECT_FALSE(fs::exists(lockFile("VarnoUpdate")));
}

// A normal run ends with run's result, and the UI object is destroyed last:
// by then the engine's and the torrent side's threads are gone, and nothing
// reaches the object afterwards.
TEST_F(LauncherProcess, NormalRunEndsWithRunsResult) {
  for (int result : {0, 7, 200, -1}) {
    // run lasts long enough for the engine's readiness poll to see the UI ready.
    Launcher launcher({"varno", "second", "third"},
                      {"TESTUI_RUN_RESULT=" + std::to_string(result), "TESTUI_RUN_MS=250"});
    EXPECT_EQ(launcher.exitCode(), result & 0xFF);
    std::vector<std::string> seen = calls(launcher.events());
    std::vector<std::string> expected = {
        "loaded",
        "getObj",
        std::string("start argc=4 argv=") + LAUNCHER_PROGRAM + "|varno|second|third checkFiles",
        "shouldStop 1 -> 0",
        "run",
        "run -> " + std::to_string(result),
        kDestroyedLast,
    };
    EXPECT_EQ(seen, expected);
    std::vector<std::string> all = readLines(launcher.events());
    EXPECT_TRUE(contains(all, "isReady -> 1")) << "the engine never polled the UI";
    // Once ready, the queued tasks ran: with no update servers configured
    // the update index fails, and says so with its code.
    EXPECT_TRUE(contains(all, "setStatus READY_UPDATE."));
    EXPECT_TRUE(contains(all, "setStatus UPDATE_ERROR.code : 5"));
    EXPECT_EQ(all.back(), kDestroyedLast);
  }
}

// A UI that never reports ready does not keep the launcher from ending.
TEST_F(LauncherProcess, UiThatNeverGetsReadyStillShutsDown) {
  Launcher launcher({"varno"}, {"TESTUI_READY=0", "TESTUI_RUN_MS=300", "TESTUI_RUN_RESULT=9"});
  EXPECT_EQ(launcher.exitCode(), 9);
  std::vector<std::string> all = readLines(launcher.events());
  EXPECT_TRUE(contains(all, "isReady -> 0"));
  EXPECT_FALSE(contains(all, "isReady -> 1"));
  EXPECT_EQ(all.back(), kDestroyedLast);
}

TEST_F(LauncherProcess, SecondLauncherDeclinedLeavesTheFirstRunning) {
  Launcher first({"varno"}, {"TESTUI_RUN_RESULT=5", "TESTUI_RUN_UNTIL=release"});
  ASSERT_TRUE(waitForLine(first.events(), "run"));
  EXPECT_TRUE(platform::openNamedMutex("VarnoUpdate"));

  for (const char* answer : {"0", "1", "16383"}) {
    Launcher second({"varno"}, {std::string("TESTUI_ASK_0=") + answer});
    EXPECT_EQ(second.exitCode(), kRefused) << answer;
    std::vector<std::string> seen = calls(second.events());
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[3], "shouldStop 1 -> 0");
    EXPECT_EQ(seen[4], std::string("askUser 0 -> ") + answer);
    EXPECT_FALSE(contains(seen, "run"));
    EXPECT_EQ(seen.back(), kDestroyedLast);
    EXPECT_TRUE(first.process().running());
  }

  std::ofstream(first.path("release")).put('1');
  EXPECT_EQ(first.exitCode(), 5);
}

TEST_F(LauncherProcess, SecondLauncherAllowedEndsTheFirst) {
  Launcher first({"varno"}, {"TESTUI_RUN_UNTIL=release"});
  ASSERT_TRUE(waitForLine(first.events(), "run"));

  Launcher second({"varno"}, {"TESTUI_ASK_0=16384", "TESTUI_RUN_UNTIL=release", "TESTUI_RUN_RESULT=6"});
  ChildExit firstEnd = first.exit();
  EXPECT_FALSE(firstEnd.exited);
  EXPECT_EQ(firstEnd.signal, SIGKILL);
  ASSERT_TRUE(waitForLine(second.events(), "run"));
  std::vector<std::string> seen = calls(second.events());
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[4], "askUser 0 -> 16384");
  EXPECT_EQ(seen[5], "run");
  // The second one did not end itself, and holds the mutex now.
  EXPECT_TRUE(second.process().running());
  EXPECT_TRUE(platform::openNamedMutex("VarnoUpdate"));

  std::ofstream(second.path("release")).put('1');
  EXPECT_EQ(second.exitCode(), 6);
  EXPECT_FALSE(platform::openNamedMutex("VarnoUpdate"));
}

// Only processes whose executable is named exactly "launcher" are ended.
TEST_F(LauncherProcess, TerminationPassesHitOnlyTheExactName) {
  TempInstall install;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const char* name : {"launcher", "Launcher", "launcher2", "launcher.exe"}) {
    fs::create_directories(install.path("bin"));
    fs::copy_file(NAMED_MUTEX_HOLDER, install.path("bin") / name);
    ChildOptions options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    children.push_back(std::make_unique<ChildProcess>((install.path("bin") / name).string(),
                                                      std::vector<std::string>{}, options));
    ASSERT_EQ(children.back()->readLine(), "waiting") << name;
  }
  EXPECT_TRUE(terminateOtherLaunchers());
  std::optional<ChildExit> end = children[0]->wait(10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGKILL);
  for (size_t i = 1; i < children.size(); ++i) EXPECT_TRUE(children[i]->running()) << i;
  EXPECT_FALSE(terminateOtherLaunchers());
}

}  // namespace

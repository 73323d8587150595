// The Windows launcher (build-windows/bin/launcher.exe under Wine) on what
// only its Windows build does for real: named mutexes as kernel objects
// that other processes see, the game client started through the shell
// from Bin/x64 on a 64-bit system, and a delta update applied with the
// Windows file calls. Built only into the windows_e2e tests (the Linux
// build given LAUNCHER_WINDOWS_BUILD_DIR); every program runs in the same
// Wine prefix as the launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/version_record.h"
#include "launcher_run.h"
#include "support/file_contents.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr size_t kDataSize = 60000;
constexpr int kRefused = 255;  // the launcher's -1 as an exit status
constexpr int kAnswerYes = 16384;
const std::string kTokenKey = "QmVtzRkaPwLsYhBnEcJuDgXoFiT";

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Waits until the launcher's UI has seen `line`, or the launcher ended.
bool waitForEvent(LauncherRun& launcher, const std::string& line, std::chrono::seconds limit = 120s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(launcher.events(), line)) return true;
    if (!launcher.process().running()) return contains(launcher.events(), line);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A Windows program of the build holding the named mutex `name` until its
// stdin ends: what it printed ("created" or "exists").
struct MutexHolder {
  explicit MutexHolder(const std::string& name)
      : process(startUnderEmulator(WINDOWS_BIN_FOLDER "/named_mutex_holder.exe", {name}, pipes())) {}
  static ChildOptions pipes() {
    ChildOptions options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    return options;
  }
  // The line without the Windows line end.
  std::string outcome() {
    std::string line = process.readLine(120s).value_or("no answer");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  void release() {
    process.closeStdin();
    EXPECT_TRUE(process.wait(60s).has_value()) << "the mutex holder did not end";
  }
  ChildProcess process;
};

std::string statusOf(LauncherRun& launcher) {
  std::vector<std::string> statuses = launcher.statuses();
  return statuses.empty() ? "" : statuses.back();
}

class WindowsLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kWindowsLauncher) << "built without the Windows launcher";
    ASSERT_TRUE(fs::exists(LAUNCHER_PROGRAM)) << LAUNCHER_PROGRAM;
    ASSERT_EQ(windowsMutexSeenAs("VarnoUpdate"), "created") << "a launcher runs in the Wine prefix";
    ASSERT_EQ(windowsMutexSeenAs("plork"), "created") << "a game client runs in the Wine prefix";
  }
};

// The torrent itself: the version comes from the web seed, with no stall
// and no HTTP fallback (the other tests would pass through the fallback
// too, only slower).
TEST_F(WindowsLauncher, TorrentDownloadsFromTheWebSeed) {
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  TempInstall install;
  prepareInstall(install, server);
  std::string status;
  std::vector<std::string> events = runToEnd(install, false, status);
  EXPECT_EQ(status, "UPDATE_COMPLETE.") << logText(events);
  EXPECT_FALSE(loggedContaining(events, {"torrent stall : "})) << logText(events);
  EXPECT_EQ(install.read("data/v1.txt"), "version 1");
}

// Version 2 travels as a delta archive: the shared data file is patched in
// place from version 1, the new file comes whole, and no fallback to the
// full archive is needed.
TEST_F(WindowsLauncher, DeltaUpdatePatchesTheInstalledVersion) {
  PatchServer server;
  server.publish(1, deltaVersionFiles(1, kDataSize));
  TempInstall install;
  prepareInstall(install, server);
  std::string status;
  std::vector<std::string> first = runToEnd(install, false, status);
  ASSERT_EQ(status, "UPDATE_COMPLETE.") << logText(first);

  std::vector<publish::DeltaFile> made;
  server.publishDelta(2, deltaVersionFiles(2, kDataSize, 0, 5000), "zip", &made);
  ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const publish::DeltaFile& file) {
    return file.name == "data/common.bin" && file.kind == publish::DeltaFile::Kind::Patch;
  }));
  std::vector<std::string> second = runToEnd(install, false, status);
  EXPECT_EQ(status, "UPDATE_COMPLETE.") << logText(second);
  EXPECT_FALSE(loggedContaining(second, {"delta fallback : "})) << logText(second);
  std::string mismatch;
  EXPECT_TRUE(holdsFiles(install, deltaVersionFiles(2, kDataSize, 0, 5000), &mismatch)) << mismatch;
  EXPECT_EQ(readVersionRecord(), 2);
  EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(2));
}

// After the update the console UI starts the game: the shell starts
// Bin/x64/VarnoMain.exe (a 32-bit launcher on a 64-bit system), the demo
// game, with the mode word and the launch token sealed from the launcher's
// second argument, which it opens with the installation's key.
TEST_F(WindowsLauncher, StartsTheGameThroughTheShellWithItsToken) {
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  TempInstall install;
  install.write("launcher/update.cfg", server.updateConfig());
  install.write("launcher/operator.cfg", server.operatorConfig("[token]\nkey = " + kTokenKey + "\n"));
  fs::create_directories(install.path("Bin/x64"));
  fs::copy_file(WINDOWS_BIN_FOLDER "/VarnoMain.exe", install.path("Bin/x64/VarnoMain.exe"));

  LauncherRun launcher(install, UiKind::kConsoleUi, {"LAUNCHER_UI_TIMEOUT=120", "LAUNCHER_UI_THEN=start"},
                       {"varno", "player-7/zone"});
  std::optional<ChildExit> end = launcher.wait(150s);
  ASSERT_TRUE(end.has_value()) << "the launcher did not end";
  EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
  EXPECT_EQ(statusOf(launcher), "UPDATE_COMPLETE.") << logText(launcher.events());

  // The game runs on after the launcher; its record is complete once the
  // token line is in it.
  std::string record;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    record = install.exists("demo-game.txt") ? install.read("demo-game.txt") : "";
    if (record.find("token opens") != std::string::npos ||
        record.find("does not open") != std::string::npos ||
        record.find("no launch token") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(record.empty()) << "the game was not started\n" << logText(launcher.events());
  EXPECT_NE(record.find("demo game started with mode word \"plork\""), std::string::npos) << record;
  EXPECT_NE(record.find("token opens to: player-7/zone"), std::string::npos) << record;
}

// "VarnoUpdate" is a kernel mutex other processes see: while a launcher
// runs, another program finds it, a second launcher whose player declines
// leaves without running its UI, and one whose player agrees ends the
// first and takes the mutex over.
TEST_F(WindowsLauncher, SecondLauncherSeesTheFirst) {
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  TempInstall firstInstall;
  prepareInstall(firstInstall, server);
  const fs::path release =
      firstInstall.root().parent_path() / (firstInstall.root().filename().string() + ".release");
  LauncherRun first(firstInstall, UiKind::kConsoleUi,
                    {"LAUNCHER_UI_TIMEOUT=300", "LAUNCHER_UI_HOLD_UNTIL=" + launcherPath(release)});
  ASSERT_TRUE(waitForEvent(first, "setStatus UPDATE_COMPLETE.")) << logText(first.events());
  EXPECT_EQ(windowsMutexSeenAs("VarnoUpdate"), "exists");

  {
    TempInstall secondInstall;
    prepareInstall(secondInstall, server);
    LauncherRun declined(secondInstall, UiKind::kConsoleUi, {"LAUNCHER_UI_ASK_0=0"});
    std::optional<ChildExit> end = declined.wait(120s);
    ASSERT_TRUE(end.has_value()) << "the second launcher did not end";
    EXPECT_TRUE(end->exited && end->code == kRefused) << "signal " << end->signal << ", code " << end->code;
    std::vector<std::string> seen = declined.events();
    EXPECT_TRUE(contains(seen, "askUser 0")) << logText(seen);
    EXPECT_FALSE(contains(seen, "run"));
    EXPECT_FALSE(secondInstall.exists("launcher/version.cfg"));
    EXPECT_TRUE(first.process().running());
  }

  TempInstall thirdInstall;
  prepareInstall(thirdInstall, server);
  const fs::path thirdRelease =
      thirdInstall.root().parent_path() / (thirdInstall.root().filename().string() + ".release");
  LauncherRun allowed(thirdInstall, UiKind::kConsoleUi,
                      {"LAUNCHER_UI_ASK_0=" + std::to_string(kAnswerYes), "LAUNCHER_UI_TIMEOUT=300",
                       "LAUNCHER_UI_HOLD_UNTIL=" + launcherPath(thirdRelease)});
  EXPECT_TRUE(first.wait(120s).has_value()) << "the first launcher was not ended";
  ASSERT_TRUE(waitForEvent(allowed, "setStatus UPDATE_COMPLETE.")) << logText(allowed.events());
  EXPECT_TRUE(contains(allowed.events(), "askUser 0"));
  EXPECT_TRUE(allowed.process().running());
  EXPECT_EQ(windowsMutexSeenAs("VarnoUpdate"), "exists");

  std::ofstream(thirdRelease).put('1');
  std::optional<ChildExit> end = allowed.wait(120s);
  ASSERT_TRUE(end.has_value()) << "the launcher did not end when released";
  EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
  EXPECT_EQ(windowsMutexSeenAs("VarnoUpdate"), "created");
  std::error_code ignored;
  fs::remove(release, ignored);
  fs::remove(thirdRelease, ignored);
}

// While a process holds "plork" (the game client runs) the launcher does
// nothing: no UI, no update. Once it has ended the launcher updates.
TEST_F(WindowsLauncher, DoesNothingWhileTheGameClientRuns) {
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  TempInstall install;
  prepareInstall(install, server);

  MutexHolder gameClient("plork");
  ASSERT_EQ(gameClient.outcome(), "created");
  {
    LauncherRun launcher(install, UiKind::kConsoleUi, {"LAUNCHER_UI_TIMEOUT=120"});
    std::optional<ChildExit> end = launcher.wait(120s);
    ASSERT_TRUE(end.has_value()) << "the launcher did not end";
    EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
    EXPECT_TRUE(launcher.events().empty()) << "the UI module was loaded:\n" << logText(launcher.events());
    EXPECT_FALSE(install.exists("launcher/version.cfg"));
    EXPECT_FALSE(install.exists("data/v1.txt"));
  }

  gameClient.release();
  std::string status;
  std::vector<std::string> events = runToEnd(install, false, status);
  EXPECT_EQ(status, "UPDATE_COMPLETE.") << logText(events);
  EXPECT_EQ(install.read("data/v1.txt"), "version 1");
}

}  // namespace

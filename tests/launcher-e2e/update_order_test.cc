// A two-version update through the real launcher, with the shipped console
// UI in its automatic mode and with the test UI: what the player sees and
// what the installation holds at the end.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/version_record.h"
#include "launcher_run.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kDataSize = 40000;

TEST(LauncherUpdate, TwoVersionsReportTheirStepsInOrder) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  server.publish(2, versionFiles(2, kDataSize), "tar.zst");

  struct Case {
    const char* name;
    UiKind ui;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"console UI", UiKind::kConsoleUi, {"LAUNCHER_UI_TIMEOUT=60"}},
      {"test UI", UiKind::kTestUi, {"TESTUI_RUN_UNTIL_STATUS=UPDATE_"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test UI has no Windows build; the console UI's row is the test.
    if (kWindowsLauncher && c.ui != UiKind::kConsoleUi) continue;
    TempInstall install;
    prepareInstall(install, server);
    LauncherRun launcher(install, c.ui, c.env);
    std::optional<ChildExit> end = launcher.wait(90s);
    ASSERT_TRUE(end.has_value()) << "the launcher did not end";
    EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;

    EXPECT_EQ(launcher.statuses(),
              (std::vector<std::string>{"READY_UPDATE.", "DOWNLOADING.", "ARRANGEMENT.", "EXTRACTING",
                                        "DOWNLOADING.", "ARRANGEMENT.", "EXTRACTING", "UPDATE_COMPLETE."}))
        << logText(launcher.events());
    // After the last extraction: the counter, both bars full, the start
    // button ready, and only then the closing word.
    std::vector<std::string> events = launcher.events();
    auto counter = std::find(events.begin(), events.end(), "setStepText 2 / 2");
    ASSERT_NE(counter, events.end());
    auto current = std::find(counter, events.end(), "setCurrentProgress 1 1");
    auto total = std::find(counter, events.end(), "setTotalProgress 1 1");
    auto ready = std::find(counter, events.end(), "setGameReady 1");
    auto complete = std::find(counter, events.end(), "setStatus UPDATE_COMPLETE.");
    EXPECT_LT(current, ready);
    EXPECT_LT(total, ready);
    EXPECT_LT(ready, complete);
    EXPECT_NE(complete, events.end());

    std::string mismatch;
    EXPECT_TRUE(holdsFiles(install, versionFiles(2, kDataSize), &mismatch)) << mismatch;
    EXPECT_EQ(install.read("data/v1.txt"), "version 1");
    EXPECT_EQ(readVersionRecord(), 2);
    EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(2));
  }
}

}  // namespace

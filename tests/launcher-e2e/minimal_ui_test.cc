// The real launcher with a UI module that knows only include/: it reads the
// update's end and its failure code through launcher/status.h alone.
#include <gtest/gtest.h>

#include <fstream>

#include "keys.h"
#include "launcher/status.h"
#include "launcher_run.h"
#include "support/file_contents.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kDataSize = 20000;

// Both runs use one server. The first must complete; then only the seal in the published index is
// exchanged, so the second run differs in nothing but the check it has to fail. A fresh install
// makes it fetch version 1 again.
TEST(IncludeOnlyModule, ReadsTheEndOfAnUpdateAndItsFailureCode) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server;
  server.publish(1, versionFiles(1, kDataSize));
  {
    TempInstall install;
    prepareInstall(install, server);
    LauncherRun launcher(install, UiKind::kMinimalUi);
    // Longer than the module's own two minutes: a launcher that reports no end shows up as exit
    // code 1 from run(), not as a timeout here.
    std::optional<ChildExit> end = launcher.wait(150s);
    ASSERT_TRUE(end.has_value()) << "the launcher did not end";
    EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
    EXPECT_EQ(launcher.statuses(), (std::vector<std::string>{"READY_UPDATE.", "DOWNLOADING.", "ARRANGEMENT.",
                                                             "EXTRACTING", "UPDATE_COMPLETE."}));
    EXPECT_EQ(launcher.events().back(), "end complete");
  }

  // A valid seal of another digest: the archive does not match it.
  std::string sealed;
  ASSERT_TRUE(publish::sealText(server.publicKeyDer(), std::string(40, 'A'), sealed, nullptr));
  std::filesystem::path index = server.root() / "Update/Files/pure/urlinfo_new.ini";
  std::string text = slurp(index);
  // The old text is already in memory when opening the file empties it. The temporary stream
  // closes at the end of this statement, so the index is complete on disk before the launcher
  // starts.
  std::ofstream(index) << text.substr(0, text.find("validation=")) << "validation=" << sealed << "\n";
  TempInstall install;
  prepareInstall(install, server);
  LauncherRun launcher(install, UiKind::kMinimalUi);
  std::optional<ChildExit> end = launcher.wait(150s);
  ASSERT_TRUE(end.has_value()) << "the launcher did not end";
  // run() returns 10 + 4 = 14 for this failure, and the module takes the 10 off again for its last
  // event line.
  EXPECT_TRUE(end->exited && end->code == 10 + launcher::failure::kDigestMismatch)
      << "signal " << end->signal << ", code " << end->code;
  EXPECT_EQ(launcher.statuses().back(), "UPDATE_ERROR.code : 4");
  EXPECT_EQ(launcher.events().back(), "end failed 4");
}

}  // namespace

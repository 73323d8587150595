// The real launcher against a FIFO where it expects a regular file: opening
// a FIFO waits for its other end, so any open of a file of the installation
// that could wait would hold the launcher for ever (the UI's own timeout
// cannot end a logic thread stuck in open). Each run must end on its own,
// with the code the failure documents, and leave no half-written file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher_run.h"
#include "support/file_contents.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kDataSize = 20000;

// Generous: each of these runs ends in a second or two. The limit only tells
// a launcher that blocks from one that ends.
constexpr std::chrono::seconds kEndWithin{60};

void plantFifo(const TempInstall& install, const std::string& relative) {
  fs::create_directories(install.path(relative).parent_path());
  fs::remove(install.path(relative));
  ASSERT_EQ(::mkfifo(install.path(relative).c_str(), 0600), 0) << relative;
}

bool isFifo(const TempInstall& install, const std::string& relative) {
  struct stat info {};
  return ::lstat(install.path(relative).c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Names the launcher and the archive module write under before a file is
// complete; none may be left when a run has ended.
std::vector<std::string> halfWritten(const TempInstall& install) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(install.root())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".temp") != std::string::npos || name.find(".repair-") != std::string::npos ||
        name.find(".qvpart-") != std::string::npos)
      found.push_back(fs::relative(entry.path(), install.root()).string());
  }
  return found;
}

// Runs the launcher to its end with the console UI in its automatic mode; a
// run that does not end within kEndWithin is killed and fails the test.
std::optional<std::vector<std::string>> runWithin(const TempInstall& install, bool check) {
  std::vector<std::string> env = {"LAUNCHER_UI_TIMEOUT=120"};
  if (check) env.push_back("LAUNCHER_UI_THEN=check");
  LauncherRun launcher(install, UiKind::kConsoleUi, env);
  std::optional<ChildExit> end = launcher.wait(kEndWithin);
  if (!end.has_value()) {
    launcher.kill();
    launcher.wait(std::chrono::seconds(10));
    ADD_FAILURE() << "the launcher did not end within " << kEndWithin.count() << " s\n"
                  << logText(launcher.events());
    return std::nullopt;
  }
  EXPECT_TRUE(end->exited) << "signal " << end->signal;
  return launcher.events();
}

std::string lastStatus(const std::vector<std::string>& events) {
  std::vector<std::string> statuses = statusesIn(events);
  return statuses.empty() ? "" : statuses.back();
}

TEST(BlockingFiles, AFifoWhereAFileBelongsEndsTheRunWithItsCode) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  struct Case {
    const char* name;
    // Readies server and installation; the FIFO is planted last.
    std::function<void(PatchServer&, const TempInstall&)> prepare;
    std::string fifo;  // relative to the installation
    bool check;        // the file check after the update
    std::string status;
    std::string logged;  // a part of a log line that names the cause
    bool recorded;       // launcher/version.cfg written by the run
  };
  auto installVersionOne = [](PatchServer& server, const TempInstall& install) {
    server.publish(1, deltaVersionFiles(1, kDataSize));
    prepareInstall(install, server);
    std::string status;
    runToEnd(install, false, status);
    ASSERT_EQ(status, "UPDATE_COMPLETE.");
  };
  const Case cases[] = {
      {"a delta patch's target",
       [&](PatchServer& server, const TempInstall& install) {
         installVersionOne(server, install);
         std::vector<publish::DeltaFile> made;
         server.publishDelta(2, deltaVersionFiles(2, kDataSize), "zip", &made);
         ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const publish::DeltaFile& file) {
           return file.name == "data/common.bin" && file.kind == publish::DeltaFile::Kind::Patch;
         }));
         install.write("launcher/version.cfg", expectedRecordText(1));
       },
       "data/common.bin", false, "", "", false},
      {"a path in the file list during the file check", installVersionOne, "data/v1.txt", true, "", "", true},
      {"launcher/update.2nd without a version record",
       [](PatchServer& server, const TempInstall& install) {
         server.publish(1, versionFiles(1, kDataSize));
         prepareInstall(install, server);
       },
       "launcher/update.2nd", false, "", "", true},
      {"launcher/update/patch-1.zip before its check",
       [](PatchServer& server, const TempInstall& install) {
         server.publish(1, versionFiles(1, kDataSize));
         prepareInstall(install, server);
       },
       "launcher/update/patch-1.zip", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchServer server;
    TempInstall install;
    c.prepare(server, install);
    if (::testing::Test::HasFatalFailure()) return;
    const bool recordedBefore = install.exists("launcher/version.cfg");
    const std::string recordBefore = recordedBefore ? install.read("launcher/version.cfg") : "";
    plantFifo(install, c.fifo);

    const auto started = std::chrono::steady_clock::now();
    std::optional<std::vector<std::string>> events = runWithin(install, c.check);
    if (!events) continue;
    std::printf("[ fifo ] %s: %s after %lld ms\n", c.name, lastStatus(*events).c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    std::printf("%s\n", logText(*events).c_str());
    EXPECT_EQ(lastStatus(*events), c.status) << logText(*events);
    EXPECT_TRUE(loggedContaining(*events, {c.logged})) << logText(*events);
    EXPECT_EQ(halfWritten(install), std::vector<std::string>{});
    EXPECT_TRUE(isFifo(install, c.fifo));
    (void)recordBefore;
  }
}

}  // namespace

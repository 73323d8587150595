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
#include <map>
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

// What each of these ends with is what the same place ends with when it
// holds a damaged file (docs/failures.md): a delta's base that is no file
// is not the base, and the target is fetched whole over it; a listed file
// that is none fails its check and is repaired; an old version record that
// is none counts as no record, so the update starts from the beginning; and
// an archive download that is no file ends the version with code 3 before
// the torrent session ever opens it, and is removed for the next start.
TEST(BlockingFiles, AFifoWhereAFileBelongsEndsTheRunAsADamagedFileWould) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  struct Case {
    const char* name;
    // Readies server and installation; the FIFO is planted after it.
    std::function<void(PatchServer&, const TempInstall&)> prepare;
    std::string fifo;  // relative to the installation
    bool check;        // the file check after the update
    std::string status;
    std::string logged;   // a part of a log line that names what was done
    std::string record;   // launcher/version.cfg afterwards ("" none)
    std::string content;  // the file at fifo afterwards; "fifo": still the FIFO, "": nothing
  };
  const std::map<std::string, std::string> two = deltaVersionFiles(2, kDataSize);
  auto installVersionOne = [](PatchServer& server, const TempInstall& install) {
    server.publish(1, deltaVersionFiles(1, kDataSize));
    prepareInstall(install, server);
    std::string status;
    runToEnd(install, false, status);
    ASSERT_EQ(status, "UPDATE_COMPLETE.");
  };
  auto fresh = [](PatchServer& server, const TempInstall& install) {
    server.publish(1, versionFiles(1, kDataSize));
    prepareInstall(install, server);
  };
  const Case cases[] = {
      {"a delta patch's target",
       [&](PatchServer& server, const TempInstall& install) {
         installVersionOne(server, install);
         std::vector<publish::DeltaFile> made;
         server.publishDelta(2, two, "zip", &made);
         ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const publish::DeltaFile& file) {
           return file.name == "data/common.bin" && file.kind == publish::DeltaFile::Kind::Patch;
         }));
       },
       "data/common.bin", false, "UPDATE_COMPLETE.",
       "delta fallback : 1 fetched, 0 already as listed, 0 failed", expectedRecordText(2),
       two.at("data/common.bin")},
      {"a path in the file list during the file check", installVersionOne, "data/v1.txt", true,
       "UPDATE_COMPLETE.", "File other error : data/v1.txt", expectedRecordText(1), "version 1"},
      {"launcher/update.2nd without a version record", fresh, "launcher/update.2nd", false,
       "UPDATE_COMPLETE.", "extract complete", expectedRecordText(1), "fifo"},
      {"launcher/update/patch-1.zip before its check", fresh, "launcher/update/patch-1.zip", false,
       "UPDATE_ERROR.code : 3",
       "archive check fail : patch-1.zip : the archive cannot be read (not a regular file (a FIFO))", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchServer server;
    TempInstall install;
    c.prepare(server, install);
    if (::testing::Test::HasFatalFailure()) return;
    plantFifo(install, c.fifo);

    std::optional<std::vector<std::string>> events = runWithin(install, c.check);
    if (!events) continue;
    EXPECT_EQ(lastStatus(*events), c.status) << logText(*events);
    EXPECT_TRUE(loggedContaining(*events, {c.logged})) << c.logged << "\n" << logText(*events);
    EXPECT_EQ(halfWritten(install), std::vector<std::string>{});
    if (c.record.empty()) {
      EXPECT_FALSE(install.exists("launcher/version.cfg"));
    } else {
      EXPECT_EQ(install.read("launcher/version.cfg"), c.record);
    }
    if (c.content == "fifo") {
      EXPECT_TRUE(isFifo(install, c.fifo));
    } else if (c.content.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(install.path(c.fifo))));
    } else {
      ASSERT_FALSE(isFifo(install, c.fifo));
      EXPECT_EQ(install.read(c.fifo), c.content);
    }
  }
}

}  // namespace

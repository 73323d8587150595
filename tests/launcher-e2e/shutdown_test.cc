// The player closes the launcher in the middle of an update, during the
// download and during the extraction of the second of two versions (a
// whole archive, and a delta archive that patches the first version's
// files); the next start finishes the update from what the first one left
// behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/version_record.h"
#include "launcher_run.h"
#include "release.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kSmall = 20000;
constexpr size_t kLarge = 2000000;
// The second version's download lasts about two seconds.
constexpr int64_t kBytesPerSecond = 1000000;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Waits until the UI has started to close; false when it never did.
bool waitForClosing(LauncherRun& launcher) {
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && launcher.process().running()) {
    for (const std::string& line : launcher.fresh())
      if (line.rfind("closing at ", 0) == 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The events from the UI's closing on.
std::vector<std::string> afterClosing(const std::vector<std::string>& events) {
  auto closing = std::find_if(events.begin(), events.end(),
                              [](const std::string& line) { return line.rfind("closing at ", 0) == 0; });
  return {closing, events.end()};
}

// With delta, version 2 patches a shared file of kLarge bytes in place and
// brings a new one as large; else it replaces the shared file whole.
void closeMidUpdate(bool delta) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server(kBytesPerSecond);
  const std::map<std::string, std::string> second =
      delta ? deltaVersionFiles(2, kLarge, 0, kLarge) : versionFiles(2, kLarge);
  if (delta) {
    server.publish(1, deltaVersionFiles(1, kLarge));
    std::vector<publish::DeltaFile> made;
    server.publishDelta(2, second, "zip", &made);
    ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const publish::DeltaFile& file) {
      return file.name == "data/common.bin" && file.kind == publish::DeltaFile::Kind::Patch;
    }));
  } else {
    server.publish(1, versionFiles(1, kSmall));
    server.publish(2, second);
  }
  const fs::path archive = server.root() / "pds" / publish::archiveNameFor(2, "zip");
  ASSERT_TRUE(fs::exists(archive));
  const auto archiveSize = static_cast<int64_t>(fs::file_size(archive));

  // The overall bar runs over 100..150 while the second version downloads
  // and over 150..200 while it is unpacked.
  struct Case {
    const char* name;
    const char* closeAt;
    const char* lastStatus;  // of the closed run: no word follows the interruption
    int64_t mostRefetched;   // body bytes the next start may fetch, all files together
  };
  const Case cases[] = {
      // At 60 % or more of the archive's pieces on disk.
      {"during the download", "130-145", "DOWNLOADING.", archiveSize / 2},
      // The archive is complete: only the index and the torrent file again;
      // for a delta, also the patched file whole, when the close came after
      // its patch (it no longer holds its base when the version is
      // unpacked again).
      {"during the extraction", "155-195", "EXTRACTING",
       archiveSize / 20 + (delta ? static_cast<int64_t>(kLarge) + 100000 : 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall install;
    prepareInstall(install, server);
    {
      LauncherRun launcher(install, UiKind::kTestUi, {std::string("TESTUI_CLOSE_AT_TOTAL=") + c.closeAt});
      ASSERT_TRUE(waitForClosing(launcher)) << "the UI never closed";
      auto closed = Clock::now();
      std::optional<ChildExit> end = launcher.wait(3s);
      ASSERT_TRUE(end.has_value()) << "the launcher did not end within 3 s of the UI closing";
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
      std::vector<std::string> tail = afterClosing(launcher.events());
      ASSERT_FALSE(tail.empty());
      std::printf("[ shutdown ] %s: %s, ended %lld ms later\n", c.name, tail.front().c_str(),
                  static_cast<long long>(ms));
      // The interrupted step did not run on to its end.
      EXPECT_FALSE(contains(tail, "appendLogA extract complete"));
      EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
      std::vector<std::string> statuses = launcher.statuses();
      ASSERT_FALSE(statuses.empty());
      EXPECT_EQ(statuses.back(), c.lastStatus);
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "DOWNLOADING."), 2);
    }
    // The first version is unpacked and recorded; the second version's
    // torrent file and (partial) archive wait for the next start.
    EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(1));
    EXPECT_EQ(install.read("data/v1.txt"), "version 1");
    EXPECT_TRUE(install.exists("launcher/update/patch-2.zip"));
    EXPECT_TRUE(install.exists("launcher/update/patch-2.zip.torrent"));

    int64_t before = server.bytesSent();
    LauncherRun next(install, UiKind::kTestUi, {"TESTUI_RUN_UNTIL_STATUS=UPDATE_"});
    std::optional<ChildExit> end = next.wait(60s);
    ASSERT_TRUE(end.has_value()) << "the next start did not end";
    int64_t fetched = server.bytesSent() - before;
    std::printf("[ shutdown ] %s%s: the next start fetched %lld bytes (archive %lld)\n",
                delta ? "delta, " : "", c.name, static_cast<long long>(fetched),
                static_cast<long long>(archiveSize));
    EXPECT_EQ(next.statuses(), (std::vector<std::string>{"READY_UPDATE.", "DOWNLOADING.", "ARRANGEMENT.",
                                                         "EXTRACTING", "UPDATE_COMPLETE."}));
    EXPECT_TRUE(contains(next.events(), "setStepText 1 / 1"));
    EXPECT_LT(fetched, c.mostRefetched);
    std::string mismatch;
    EXPECT_TRUE(holdsFiles(install, second, &mismatch)) << mismatch;
    EXPECT_FALSE(install.exists("launcher/update/patch-2.zip.unpatched"));
    EXPECT_EQ(readVersionRecord(), 2);
    EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(2));
    EXPECT_FALSE(install.exists("launcher/update/patch-2.zip"));
  }
}

TEST(LauncherShutdown, ClosingMidUpdateKeepsWhatIsDoneForTheNextStart) { closeMidUpdate(false); }

TEST(LauncherShutdown, ClosingMidDeltaUpdateKeepsWhatIsDoneForTheNextStart) { closeMidUpdate(true); }

}  // namespace

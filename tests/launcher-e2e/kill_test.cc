// The launcher killed (SIGKILL) at random moments of a three-version
// update whose second version is a delta archive, then started again:
// every restart finishes the update with the published files and a
// well-formed version record. The kill moments come from a seeded
// generator; the seed is printed, and LAUNCHER_KILL_SEED=<n> repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "engine/version_record.h"
#include "launcher_run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fewer under Wine, where every start of the launcher costs seconds.
constexpr int kRuns = kWindowsLauncher ? 6 : 20;
constexpr int kVersions = 3;
constexpr size_t kDataSize = 150000;
// Packs to a few kilobytes; unpacking it takes tens of milliseconds.
constexpr size_t kFillerSize = 16 << 20;
// Each version's download lasts about a seventh of a second.
constexpr int64_t kBytesPerSecond = 1000000;

// Where a kill may be aimed: a number of milliseconds after the n-th
// appearance of an event line (n counted over the whole run; 0: a random
// one).
struct Aim {
  const char* after;
  int maxDelayMs;
  int occurrence = 0;
};
const Aim kAims[] = {
    {"run", 4500, 1},                 // anywhere in the update
    {"setStatus DOWNLOADING.", 200},  // during a download
    {"setStatus EXTRACTING", 40},     // during an extraction
    {"setStatus ARRANGEMENT.", 60},   // during the digest check or the extraction after it
    {"setStatus EXTRACTING", 40, 2},  // during the delta's patches, or the fallback after them
};

// The step a run was in when it died: its last event of these.
std::string stepOf(const std::vector<std::string>& events) {
  const std::map<std::string, std::string> steps = {
      {"setStatus READY_UPDATE.", "index"},       {"appendLogA torrent start", "torrent file"},
      {"setStatus DOWNLOADING.", "download"},     {"setStatus ARRANGEMENT.", "digest check"},
      {"setStatus EXTRACTING", "extraction"},     {"appendLogA extract complete", "record and clean-up"},
      {"setStatus UPDATE_COMPLETE.", "finished"},
  };
  std::string step = "start-up";
  int version = 0;
  const std::string finished = " download complete";
  for (const std::string& line : events) {
    if (line == "appendLogA torrent start") ++version;
    auto found = steps.find(line);
    if (found != steps.end()) step = found->second;
    // The torrent side's word for a finished torrent: the pause before the check.
    if (line.rfind("appendLogA ", 0) == 0 && line.size() > finished.size() &&
        line.compare(line.size() - finished.size(), finished.size(), finished) == 0)
      step = "pause after the download";
  }
  return version == 0 ? step : step + " of version " + std::to_string(version);
}

// The UI that runs an update to its end: the test UI, or for the Windows
// launcher the console UI in its automatic mode (the test UI has no Windows
// build).
const UiKind kUpdateUi = kWindowsLauncher ? UiKind::kConsoleUi : UiKind::kTestUi;
std::vector<std::string> updateUiSettings() {
  if (kWindowsLauncher) return {"LAUNCHER_UI_TIMEOUT=120"};
  return {"TESTUI_RUN_UNTIL_STATUS=UPDATE_"};
}
// Under Wine a start takes seconds more.
const auto kRunLimit = kWindowsLauncher ? 150s : 60s;

unsigned seed() {
  const char* chosen = std::getenv("LAUNCHER_KILL_SEED");
  return chosen != nullptr ? static_cast<unsigned>(std::strtoul(chosen, nullptr, 10))
                           : std::random_device{}();
}

// runs kills and restarts; with signedReleases the server signs its
// releases and the installations trust its key.
void killAndRestart(int runs, bool signedReleases) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server(kBytesPerSecond);
  if (signedReleases) server.enableSigning();
  // Version 2 patches the shared data file of version 1 in place: a kill
  // after a patch and before the record leaves a target that no longer
  // holds its base, which the restart fetches whole.
  for (int v = 1; v <= kVersions; ++v) {
    if (v == 2) {
      std::vector<publish::DeltaFile> made;
      server.publishDelta(v, deltaVersionFiles(v, kDataSize, kFillerSize), "zip", &made);
      ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const publish::DeltaFile& file) {
        return file.name == "data/common.bin" && file.kind == publish::DeltaFile::Kind::Patch;
      }));
    } else {
      server.publish(v, deltaVersionFiles(v, kDataSize, kFillerSize));
    }
  }

  const unsigned chosenSeed = seed();
  std::printf("[ kill ] seed %u (LAUNCHER_KILL_SEED=%u repeats this run)\n", chosenSeed, chosenSeed);
  std::mt19937 random(chosenSeed);
  std::map<std::string, int> landed;
  int fallbacks = 0;  // restarts that found targets of the delta unpatched
  auto started = Clock::now();

  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Aim& aim = kAims[static_cast<size_t>(run) % std::size(kAims)];
    int occurrence =
        aim.occurrence != 0 ? aim.occurrence : std::uniform_int_distribution<int>(1, kVersions)(random);
    int delayMs = std::uniform_int_distribution<int>(0, aim.maxDelayMs)(random);

    TempInstall install;
    prepareInstall(install, server);
    std::string step;
    {
      LauncherRun launcher(install, kUpdateUi, updateUiSettings());
      int seen = 0;
      auto deadline = Clock::now() + kRunLimit;
      while (seen < occurrence && launcher.process().running() && Clock::now() < deadline) {
        for (const std::string& line : launcher.fresh()) seen += line == aim.after;
        if (seen < occurrence) std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      launcher.kill();
      ASSERT_TRUE(launcher.wait(kWindowsLauncher ? 30s : 10s).has_value());
      step = stepOf(launcher.events());
    }
    ++landed[step];

    auto restarted = Clock::now();
    LauncherRun restart(install, kUpdateUi, updateUiSettings());
    std::optional<ChildExit> end = restart.wait(kRunLimit);
    ASSERT_TRUE(end.has_value()) << "the restarted launcher did not end";
    auto restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count();
    EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
    std::printf("[ kill ] run %2d: %d ms after \"%s\" #%d, killed in: %s; the restart took %lld ms\n", run,
                delayMs, aim.after, occurrence, step.c_str(), static_cast<long long>(restartMs));
    std::vector<std::string> statuses = restart.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "UPDATE_COMPLETE.");
    std::string mismatch;
    EXPECT_TRUE(holdsFiles(install, deltaVersionFiles(kVersions, kDataSize, kFillerSize), &mismatch))
        << mismatch;
    EXPECT_FALSE(install.exists("launcher/update/patch-2.zip.unpatched"));
    fallbacks += loggedContaining(restart.events(), {"delta fallback : "});
    for (int v = 1; v < kVersions; ++v)
      EXPECT_EQ(install.read("data/v" + std::to_string(v) + ".txt"), "version " + std::to_string(v));
    EXPECT_EQ(readVersionRecord(), kVersions);
    EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(kVersions));
    if (::testing::Test::HasFailure()) break;
  }

  auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() / 1000.0;
  std::printf("[ kill ] %d kills and restarts in %.1f s; killed in:\n", runs, seconds);
  for (const auto& [step, count] : landed) std::printf("[ kill ]   %2d x %s\n", count, step.c_str());
  std::printf("[ kill ] %d restarts found targets of the delta unpatched and ran its fallback\n", fallbacks);
}

TEST(LauncherKilled, EveryRestartCompletesTheUpdate) { killAndRestart(kRuns, false); }

// The manifest's fetch, the serial's record and the checks of each file add
// moments to be killed in; fewer runs, since the rest is the same path.
TEST(LauncherKilled, EveryRestartCompletesTheSignedUpdate) { killAndRestart(kRuns / 2, true); }

}  // namespace

// The player controls of the UI extension (launcher/ui_extension.h) with the
// real launcher: the handshake with a module that has the extension, the
// same module under a launcher that never offers it, today's module without
// it, and a pause of the console UI's automatic mode measured at the update
// server.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "launcher/ui_extension.h"
#include "launcher_run.h"
#include "options/player_settings.h"
#include "support/file_contents.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto at = std::find(lines.begin(), lines.end(), line);
  return at == lines.end() ? -1 : at - lines.begin();
}

// The module with the extension, run by the real launcher: the offer comes
// before start(); the limits it sets from inside the handshake, before the
// engine exists, reach the engine (written to launcher/player.cfg, read back
// through getLimits); the update completes.
TEST(ExtensionModule, GetsTheControlsBeforeStartAndBeforeTheEngine) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  PatchServer server;
  server.publish(1, versionFiles(1, 20000));
  TempInstall install;
  prepareInstall(install, server);
  fs::path events = install.root().parent_path() / (install.root().filename().string() + ".ext-events.txt");
  fs::remove(events);
  ChildOptions options;
  options.env = {"LD_LIBRARY_PATH=" MINIMAL_UI_EXTENSION_FOLDER ":" PROGRAM_FOLDER,
                 "MINIMAL_UI_EVENTS=" + events.string(), "MINIMAL_UI_LIMITS=300:40"};
  options.cwd = install.root().string();
  ChildProcess launcher(LAUNCHER_PROGRAM, {"varno"}, options);
  std::optional<ChildExit> end = launcher.wait(150s);
  ASSERT_TRUE(end.has_value()) << "the launcher did not end";
  EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;

  std::vector<std::string> lines = readLines(events);
  fs::remove(events);
  const std::string offer = "getObjExtension size " + std::to_string(sizeof(LauncherControls)) + " version " +
                            std::to_string(kLauncherUIExtensionVersion);
  ptrdiff_t offered = indexOf(lines, offer);
  ptrdiff_t started = indexOf(lines, "start controls offered");
  ASSERT_GE(offered, 0) << "no offer";
  ASSERT_GT(started, offered) << "start() came before the offer, or not at all";
  EXPECT_EQ(indexOf(lines, "start controls hidden"), -1);
  EXPECT_GE(indexOf(lines, "setStatus UPDATE_COMPLETE."), 0);
  EXPECT_GE(indexOf(lines, "limits 300 40"), 0) << "the limits did not reach the engine";
  EXPECT_EQ(lines.back(), "end complete");
  std::vector<std::string> diagnostics;
  PlayerSettings kept = loadPlayerSettings(install.path("launcher/player.cfg").string(), &diagnostics);
  EXPECT_EQ(kept.downloadKiBs, 300);
  EXPECT_EQ(kept.uploadKiBs, 40);
  EXPECT_TRUE(diagnostics.empty());
}

// Under a launcher that never calls getObjExtension (as an older one): the
// module sees start() come without the offer and hides its controls.
TEST(ExtensionModule, HidesTheControlsWhenNoOfferCameBeforeStart) {
  TempInstall folder;
  fs::path events = folder.path("events.txt");
  ASSERT_EQ(::setenv("MINIMAL_UI_EVENTS", events.c_str(), 1), 0);
  void* module = ::dlopen(MINIMAL_UI_EXTENSION_FOLDER "/libUI.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto getObj = reinterpret_cast<launcherUIInterface* (*)()>(::dlsym(module, "getObj"));
  auto extend = reinterpret_cast<GetObjExtensionFunction>(::dlsym(module, kGetObjExtensionSymbol));
  ASSERT_TRUE(getObj != nullptr && extend != nullptr);
  {
    std::unique_ptr<launcherUIInterface> ui(getObj());
    char program[] = "launcher";
    char* argv[] = {program, nullptr};
    ui->start(1, argv, nullptr);
    // An offer after start() is too late: declined.
    LauncherControls controls{};
    controls.size = sizeof(controls);
    controls.version = kLauncherUIExtensionVersion;
    EXPECT_EQ(extend(ui.get(), &controls), nullptr);
  }
  ::unsetenv("MINIMAL_UI_EVENTS");
  EXPECT_EQ(readLines(events), std::vector<std::string>{"start controls hidden"});
}

// Today's module (minimal_ui_module.cc, built against the header as it was
// before the extension) exports no getObjExtension, so
// IncludeOnlyModule.ReadsTheEndOfAnUpdateAndItsFailureCode runs this
// launcher with a module without the extension.
TEST(ExtensionModule, TodaysModuleHasNoExtension) {
  void* module = ::dlopen(MINIMAL_UI_FOLDER "/libUI.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(module, "getObj"), nullptr);
  EXPECT_EQ(::dlsym(module, kGetObjExtensionSymbol), nullptr);
}

// The number of bytes the update server has sent, sampled against the
// monotonic clock (the one the UI's event file gives its pause and resume).
class ByteSampler {
 public:
  explicit ByteSampler(const PatchServer& server)
      : thread_([this, &server] {
          while (!stop_.load()) {
            Sample sample{std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count(),
                          server.bytesSent()};
            {
              std::lock_guard<std::mutex> lock(mutex_);
              samples_.push_back(sample);
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~ByteSampler() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  struct Sample {
    int64_t ms;
    int64_t bytes;
  };
  std::vector<Sample> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// The number argument at position index of the first event line that
// starts with op; -1 when there is none.
int64_t numberOf(const std::vector<std::string>& events, const std::string& op, size_t index) {
  for (const std::string& line : events) {
    if (line.rfind(op + " ", 0) != 0) continue;
    std::istringstream in(line.substr(op.size()));
    int64_t value = -1;
    for (size_t i = 0; i <= index; ++i) in >> value;
    return in ? value : -1;
  }
  return -1;
}

// LAUNCHER_UI_PAUSE=10:4 on an update from a throttled loopback web seed:
// the console UI pauses at 10 % overall for 4 s; from 1 s after the pause
// until the resume the server sends nothing; then the update completes.
TEST(AutomaticPause, NoByteIsServedWhilePausedAndTheUpdateCompletes) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  // About 12 s of download at the throttle: 10 % overall is a fifth of it.
  constexpr size_t kDataSize = 1800 * 1024;
  PatchServer server(150 * 1024);
  std::map<std::string, std::string> files = versionFiles(1, kDataSize);
  server.publish(1, files);
  TempInstall install;
  prepareInstall(install, server);
  ByteSampler sampler(server);
  LauncherRun launcher(install, UiKind::kConsoleUi, {"LAUNCHER_UI_TIMEOUT=240", "LAUNCHER_UI_PAUSE=10:4"});
  std::optional<ChildExit> end = launcher.wait(260s);
  sampler.stop();
  ASSERT_TRUE(end.has_value()) << "the launcher did not end";
  EXPECT_TRUE(end->exited && end->code == 0) << "signal " << end->signal << ", code " << end->code;
  std::vector<std::string> events = launcher.events();
  ASSERT_FALSE(launcher.statuses().empty());
  EXPECT_EQ(launcher.statuses().back(), "UPDATE_COMPLETE.") << logText(events);
  std::string mismatch;
  EXPECT_TRUE(holdsFiles(install, files, &mismatch)) << mismatch;

  EXPECT_GE(indexOf(events, "getObjExtension 1"), 0);
  const int64_t percent = numberOf(events, "autoPause", 0);
  const int64_t pausedAt = numberOf(events, "autoPause", 1);
  const int64_t resumedAt = numberOf(events, "autoResume", 0);
  ASSERT_GE(pausedAt, 0) << "no pause";
  ASSERT_GE(resumedAt, 0) << "no resume";
  EXPECT_GE(percent, 10);
  EXPECT_GE(resumedAt - pausedAt, 3990);  // each read in whole milliseconds
  ptrdiff_t pausedShown = indexOf(events, "setPaused 1");
  ptrdiff_t resumedShown = indexOf(events, "setPaused 0");
  EXPECT_GE(pausedShown, 0) << "the launcher never reported the pause";
  EXPECT_GT(resumedShown, pausedShown) << "the launcher never reported the resume";

  std::vector<ByteSampler::Sample> samples = sampler.samples();
  ASSERT_FALSE(samples.empty());
  auto at = [&](int64_t ms) {  // the last sample taken at or before ms
    int64_t bytes = 0;
    for (const ByteSampler::Sample& s : samples)
      if (s.ms <= ms) bytes = s.bytes;
    return bytes;
  };
  const int64_t quietFrom = at(pausedAt + 1000);
  const int64_t quietTo = at(resumedAt);
  EXPECT_GT(at(pausedAt), 0) << "nothing was served before the pause";
  EXPECT_LT(at(pausedAt), static_cast<int64_t>(kDataSize)) << "the download was over before the pause";
  EXPECT_EQ(quietTo, quietFrom) << (quietTo - quietFrom) << " bytes served between 1 s after the pause ("
                                << pausedAt << " ms) and the resume (" << resumedAt << " ms)";
  EXPECT_GT(samples.back().bytes, quietTo) << "nothing was served after the resume";
  std::cout << "paused at " << percent << " %, " << at(pausedAt) << " bytes served by then, "
            << (at(pausedAt + 1000) - at(pausedAt)) << " more in the first second, " << (quietTo - quietFrom)
            << " from then to the resume " << (resumedAt - pausedAt) << " ms after the pause, "
            << samples.back().bytes << " in all\n";
}

}  // namespace

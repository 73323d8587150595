// The real launcher program as a child process, updating a temporary
// installation from a PatchServer, for the end-to-end tests of this folder.
// LauncherRun starts one launcher with one of the UI modules and reads the
// calls its UI object received from the module's event file, while the
// launcher runs or after it has ended. Used from the test's thread only.
#ifndef LAUNCHER_TESTS_LAUNCHER_E2E_LAUNCHER_RUN_H
#define LAUNCHER_TESTS_LAUNCHER_E2E_LAUNCHER_RUN_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "patch_server.h"
#include "support/child_process.h"
#include "support/temp_install.h"

// True while a launcher or a game client of this user runs: its named
// mutex would turn a test's launcher away at start-up. For the Windows
// launcher the mutexes are kernel objects of the Wine prefix, asked of a
// Windows program there (windowsMutexSeenAs).
bool launcherOrGameRuns();

// True when the launcher under test is the Windows build, run under Wine
// (the windows_e2e tests, built with LAUNCHER_EMULATOR): only the console UI
// has a Windows build there, and the test UI cases are skipped.
constexpr bool kWindowsLauncher =
#if defined(LAUNCHER_EMULATOR)
    true;
#else
    false;
#endif

// A path of this machine as the launcher is to read it from its
// environment or arguments: under Wine, on drive Z:, which shows the host's
// root.
std::string launcherPath(const std::filesystem::path& path);

// The Windows program `program` (a path of this machine) under the same
// emulator and Wine prefix as the launcher; elsewhere the program itself.
ChildProcess startUnderEmulator(const std::string& program, const std::vector<std::string>& args,
                                const ChildOptions& options);

// For the Windows launcher: what the build's named_mutex_holder.exe says of
// the kernel mutex `name` in the Wine prefix, "created" (nobody held it) or
// "exists"; it lets it go at once.
std::string windowsMutexSeenAs(const std::string& name);

// The files of one published version: a shared data file of `size`
// incompressible bytes that every version changes, one file of its own,
// and a readme every version rewrites; with fillerSize, also a shared file
// of that many bytes of repeated text, which packs small but takes a while
// to unpack.
std::map<std::string, std::string> versionFiles(int version, size_t size, size_t fillerSize = 0);

// The same files for publishing versions as deltas: the shared data file
// is one set of bytes edited in place by every version (so that it travels
// as a patch), the rest as versionFiles gives them; with newSize, also a
// file of that many incompressible bytes of this version's own.
std::map<std::string, std::string> deltaVersionFiles(int version, size_t size, size_t fillerSize = 0,
                                                     size_t newSize = 0);

// Points the installation at the server: update.cfg, and the loopback
// operator.cfg that holds the server's private key.
void prepareInstall(const TempInstall& install, const PatchServer& server);

// True when the installation holds exactly these contents at these paths.
bool holdsFiles(const TempInstall& install, const std::map<std::string, std::string>& files,
                std::string* mismatch);

// The version record as the launcher writes it, byte for byte.
std::string expectedRecordText(int version);

enum class UiKind {
  kTestUi,     // tests/shell's module, driven by TESTUI_* variables
  kConsoleUi,  // the shipped console UI in its automatic mode
  kMinimalUi,  // a third party's module built from include/ alone
};

class LauncherRun {
 public:
  // Starts the launcher in the installation's folder with args as its
  // arguments; env adds the UI's settings ("NAME=value").
  LauncherRun(const TempInstall& install, UiKind ui, std::vector<std::string> env = {},
              const std::vector<std::string>& args = {"varno"});
  // Removes the event file; a launcher still running is ended.
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  ChildProcess& process() { return process_; }
  // Waits for the end; nullopt when it did not come in time.
  std::optional<ChildExit> wait(std::chrono::milliseconds timeout);
  void kill() { process_.kill(); }

  // The complete event lines written so far, each as "op argument"
  // ("setStatus DOWNLOADING.", "setTotalProgress 120 200"), the same for
  // both UI modules.
  std::vector<std::string> events();
  // Only the lines written since the previous call to fresh().
  std::vector<std::string> fresh();
  // The statuses among the events, in order.
  std::vector<std::string> statuses();

 private:
  std::string translate(const std::string& raw) const;

  UiKind ui_;
  std::filesystem::path eventFile_;
  std::vector<std::string> lines_;  // translated, complete lines read so far
  size_t offset_ = 0;               // bytes of the event file consumed
  size_t freshFrom_ = 0;            // first line fresh() has not returned
  ChildProcess process_;
};

// The part of each "setStatus ..." line after the operation.
std::vector<std::string> statusesIn(const std::vector<std::string>& events);

// The installation's files (path -> contents), without what the launcher
// keeps for itself while it works (downloads, the inflated file list).
std::map<std::string, std::string> snapshot(const TempInstall& install);
// "" when both hold the same; else the first path that differs and how.
std::string firstDifference(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after);
// True when a logged line holds one of parts.
bool loggedContaining(const std::vector<std::string>& events, const std::vector<std::string>& parts);
// The logged lines, one per line, for a failure message.
std::string logText(const std::vector<std::string>& events);

// Runs the launcher with the console UI in its automatic mode to its end
// (with check, the file check after the update), adding a test failure when
// it does not end in time or ends by a signal; the events it reported, and
// its last status in statusOut.
std::vector<std::string> runToEnd(const TempInstall& install, bool check, std::string& statusOut);

#endif  // LAUNCHER_TESTS_LAUNCHER_E2E_LAUNCHER_RUN_H

// The real launcher in signed mode with two update servers that disagree: the
// first lags behind (the previous release, no manifest at all, a stale index
// or torrent file beside the current manifest), the second is current. Each
// file must come from a server whose copy matches the accepted manifest.
// And a tree that is published into again and again while launchers update
// from it: no launcher may fail for it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/release_manifest.h"
#include "launcher_run.h"
#include "support/file_contents.h"
#include "tools/fileserver/web_seed_server.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kDataSize = 30000;

// What version `version` installs, the program file among it.
std::map<std::string, std::string> releaseFiles(int version) {
  std::map<std::string, std::string> files = versionFiles(version, kDataSize);
  files["varno.exe"] = "#!/bin/sh\necho launcher program of version " + std::to_string(version) + "\n";
  return files;
}

// Everything versions 1 to `version` install, the later ones over the earlier.
std::map<std::string, std::string> installedBy(int version) {
  std::map<std::string, std::string> all;
  for (int v = 1; v <= version; ++v)
    for (const auto& [name, contents] : releaseFiles(v)) all[name] = contents;
  return all;
}

// Another byte in place of the first: the same size, another SHA-256.
void spoil(const fs::path& path) {
  std::string contents = slurp(path);
  ASSERT_FALSE(contents.empty()) << path;
  contents[0] = static_cast<char>(contents[0] ^ 0x01);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// text with each "{first}" and "{second}" replaced by that server's base.
std::string withBases(std::string text, const std::string& first, const std::string& second) {
  for (const auto& [name, base] :
       {std::pair<std::string, std::string>{"{first}", first}, {"{second}", second}}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + base.size()))
      text.replace(at, name.size(), base);
  }
  return text;
}

void copyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// A fresh installation of version 0 that trusts the current server's key and
// asks `first`, then `second`.
void prepare(const TempInstall& install, const PatchServer& current, const std::string& first,
             const std::string& second) {
  install.write("launcher/update.cfg", "<info code=\"KR\"><first value=\"" + first + "\"/><second value=\"" +
                                           second + "\"/></info>");
  install.write("launcher/operator.cfg", current.operatorConfig("[fetch]\nstall_seconds = 5\n"));
  install.write("launcher/clone/launcher.cfg", slurp(current.root() / "Update/Files_2/pure/launcher.cfg"));
  install.write("varno.exe", "#!/bin/sh\necho the installed program\n");
}

struct Outcome {
  std::string status;
  std::vector<std::string> events;
};

Outcome run(const TempInstall& install) {
  Outcome outcome;
  outcome.events = runToEnd(install, false, outcome.status);
  return outcome;
}

uint64_t serialIn(const fs::path& root) {
  std::string why;
  std::optional<ReleaseManifest> manifest = parseManifest(slurp(root / kManifestPath), &why);
  EXPECT_TRUE(manifest.has_value()) << why;
  return manifest ? manifest->serial : 0;
}

struct LagCase {
  const char* name;
  // Makes the first server's tree from the previous release's tree and the
  // current one (and may spoil the current one too).
  std::function<void(const fs::path& first, const fs::path& previous, const fs::path& current)> stage;
  bool seenCurrent;  // the installation has accepted the current serial before
  const char* status;
  int version;  // installed afterwards (0: nothing of the release)
  // A log line that holds this ("{first}", "{second}": the servers' bases).
  const char* logged;
};

const std::vector<LagCase>& lagCases() {
  static const std::vector<LagCase> cases = {
      // The first's manifest is refused, so the second's server is asked first.
      {"the previous release, its serial below the one this installation accepted",
       [](const fs::path& first, const fs::path& previous, const fs::path&) { copyTree(previous, first); },
       true, "UPDATE_COMPLETE.", 2, "요청 주소 : {second}/Update/Files/pure/urlinfo_new.ini"},
      {"the previous release, for an installation that has seen no newer one: that release, whole",
       [](const fs::path& first, const fs::path& previous, const fs::path&) { copyTree(previous, first); },
       false, "UPDATE_COMPLETE.", 1, "요청 주소 : {first}/Update/Files/pure/urlinfo_new.ini"},
      {"no manifest at all",
       [](const fs::path& first, const fs::path& previous, const fs::path&) {
         copyTree(previous, first);
         fs::remove(first / kManifestPath);
         fs::remove(first / kSignaturePath);
       },
       false, "UPDATE_COMPLETE.", 2, "요청 주소 : {second}/Update/Files/pure/urlinfo_new.ini"},
      {"the current manifest beside a stale index",
       [](const fs::path& first, const fs::path&, const fs::path& current) {
         copyTree(current, first);
         spoil(first / "Update/Files/pure/urlinfo_new.ini");
       },
       false, "UPDATE_COMPLETE.", 2,
       "release copy refused : {first}/Update/Files/pure/urlinfo_new.ini : SHA-256"},
      {"the current manifest beside a stale torrent file",
       [](const fs::path& first, const fs::path&, const fs::path& current) {
         copyTree(current, first);
         spoil(first / "pds/patch-2.zip.torrent");
       },
       false, "UPDATE_COMPLETE.", 2, "release copy refused : {first}/pds/patch-2.zip.torrent : SHA-256"},
      {"both servers with a wrong index",
       [](const fs::path& first, const fs::path&, const fs::path& current) {
         copyTree(current, first);
         spoil(first / "Update/Files/pure/urlinfo_new.ini");
         spoil(current / "Update/Files/pure/urlinfo_new.ini");
       },
       false, "UPDATE_ERROR.code : 18", 0,
       "release check fail : Update/Files/pure/urlinfo_new.ini : SHA-256"},
  };
  return cases;
}

TEST(LaggingMirror, EachFileComesFromAServerWhoseCopyMatchesTheManifest) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  for (const LagCase& c : lagCases()) {
    SCOPED_TRACE(c.name);
    PatchServer current;
    current.enableSigning();
    current.publish(1, releaseFiles(1), "zip", "varno.exe");
    TempInstall scratch;
    const fs::path previous = scratch.path("previous");
    copyTree(current.root(), previous);
    current.publish(2, releaseFiles(2), "zip", "varno.exe");
    const fs::path firstTree = scratch.path("first");
    c.stage(firstTree, previous, current.root());
    WebSeedServer first(firstTree);

    TempInstall install;
    prepare(install, current, first.base(), current.base());
    if (c.seenCurrent)
      install.write("launcher/release.serial", std::to_string(serialIn(current.root())) + "\n");
    const auto before = snapshot(install);
    Outcome outcome = run(install);
    EXPECT_EQ(outcome.status, c.status) << logText(outcome.events);
    EXPECT_TRUE(loggedContaining(outcome.events, {withBases(c.logged, first.base(), current.base())}))
        << logText(outcome.events);
    if (c.version == 0) {
      // Nothing of the release: the accepted serial may rise, and the
      // self-update, which comes before the index, may have installed the
      // listed program file.
      std::map<std::string, std::string> after = snapshot(install);
      std::map<std::string, std::string> expected = before;
      for (auto* files : {&after, &expected}) {
        files->erase("launcher/release.serial");
        files->erase("varno.exe");
      }
      EXPECT_EQ(firstDifference(expected, after), "");
      EXPECT_FALSE(install.exists("launcher/version.cfg"));
      continue;
    }
    std::string mismatch;
    std::map<std::string, std::string> installed = installedBy(c.version);
    // The program file is the self-update's; it follows its own rules.
    installed.erase("varno.exe");
    EXPECT_TRUE(holdsFiles(install, installed, &mismatch)) << mismatch << "\n" << logText(outcome.events);
    EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(c.version));
  }
}

// The operator publishes release after release into the tree the launchers
// update from. Each publish waits until a launcher run has begun since the
// one before, so that publishing and updating overlap; every run must end
// complete, holding whole the release it found.
TEST(LaggingMirror, PublishingWhileLaunchersUpdateFailsNone) {
  ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  constexpr int kLastVersion = 6;
  PatchServer server;
  server.enableSigning();
  server.publish(1, releaseFiles(1), "zip", "varno.exe");

  std::mutex mutex;
  std::condition_variable changed;
  int runsStarted = 0;  // guarded by mutex
  bool published = false;
  std::string publishError;
  bool stopPublishing = false;  // guarded by mutex: the runs ended early
  std::thread publisher([&] {
    try {
      for (int version = 2; version <= kLastVersion; ++version) {
        std::unique_lock<std::mutex> lock(mutex);
        const int seen = runsStarted;
        changed.wait_for(lock, std::chrono::seconds(120),
                         [&] { return runsStarted > seen || stopPublishing; });
        if (stopPublishing) break;
        lock.unlock();
        server.publish(version, releaseFiles(version), "zip", "varno.exe");
      }
    } catch (const std::exception& error) {
      std::lock_guard<std::mutex> lock(mutex);
      publishError = error.what();
    }
    std::lock_guard<std::mutex> lock(mutex);
    published = true;
  });
  // However the runs end, the publisher is stopped and joined.
  struct Joiner {
    std::function<void()> stop;
    ~Joiner() { stop(); }
  } joiner{[&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopPublishing = true;
    }
    changed.notify_all();
    if (publisher.joinable()) publisher.join();
  }};

  int runs = 0;
  int fetchedAgain = 0;  // runs that met a release being published
  for (bool last = false; !last && runs < 40;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // One more run once publishing is over, against the finished tree.
      last = published;
    }
    TempInstall install;
    prepare(install, server, server.base(), server.base());
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++runsStarted;
    }
    changed.notify_all();
    ++runs;
    Outcome outcome = run(install);
    if (loggedContaining(outcome.events, {"release manifest fetched again"})) ++fetchedAgain;
    ASSERT_EQ(outcome.status, "UPDATE_COMPLETE.") << "run " << runs << "\n" << logText(outcome.events);
    // Whatever release it found, it holds it whole.
    int version = 0;
    for (int v = 1; v <= kLastVersion; ++v)
      if (install.exists("launcher/version.cfg") &&
          install.read("launcher/version.cfg") == expectedRecordText(v))
        version = v;
    ASSERT_GT(version, 0) << "run " << runs << ": no version recorded";
    std::map<std::string, std::string> installed = installedBy(version);
    installed.erase("varno.exe");
    std::string mismatch;
    EXPECT_TRUE(holdsFiles(install, installed, &mismatch)) << "run " << runs << ": " << mismatch;
    if (last) {
      EXPECT_EQ(version, kLastVersion);
    }
  }
  joiner.stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(publishError, "");
  EXPECT_GE(runs, kLastVersion);
  std::cout << runs << " runs, " << fetchedAgain << " of them fetched the manifest again\n";
}

}  // namespace

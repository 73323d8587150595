// The real launcher on an installation that lives on a small tmpfs the test
// mounts (root only): a disk too small for the next version, a disk that
// fills during the extraction, during the file check's repairs and before
// the update index arrives. Each run must end with "UPDATE_ERROR.code : 9"
// and the line "not enough disk space: N MB needed, M MB free", record
// nothing, and leave an installation that the next run, with room, brings
// to the published version byte for byte.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher_run.h"
#include "support/file_contents.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A tmpfs of a given size mounted over the installation's folder, which is
// filled again with the files the launcher needs to start.
class SmallDisk {
 public:
  SmallDisk(const TempInstall& install, const PatchServer& server, size_t bytes) : root_(install.root()) {
    std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    prepareInstall(install, server);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Room for the next run.
  bool grow(size_t bytes) {
    std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", root_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }
  // Writes a file outside the game's files until the disk is full, to the
  // last byte.
  void fill() {
    std::FILE* out = std::fopen((root_ / "filler.bin").c_str(), "wb");
    if (out == nullptr) return;
    std::setvbuf(out, nullptr, _IONBF, 0);
    std::string block(64 * 1024, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (std::fwrite(block.data(), 1, size, out) == size) {
      }
      std::clearerr(out);
    }
    std::fclose(out);
  }
  void unfill() { fs::remove(root_ / "filler.bin"); }

 private:
  fs::path root_;
  bool mounted_ = false;
  std::string error_;
};

std::map<std::string, std::string> gameFiles(const TempInstall& install) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(install.root())) {
    if (!entry.is_regular_file()) continue;
    std::string name = fs::relative(entry.path(), install.root()).string();
    if (name.rfind("launcher/update/", 0) == 0 || name.rfind("launcher/FileInfo.dat", 0) == 0 ||
        name == "filler.bin")
      continue;
    out[name] = slurp(entry.path());
  }
  return out;
}

struct RunEnd {
  std::string status;
  std::vector<std::string> events;
};

RunEnd runLauncher(const TempInstall& install, bool check) {
  std::vector<std::string> env = {"LAUNCHER_UI_TIMEOUT=120"};
  if (check) env.push_back("LAUNCHER_UI_THEN=check");
  LauncherRun launcher(install, UiKind::kConsoleUi, env);
  std::optional<ChildExit> end = launcher.wait(150s);
  if (!end) {
    launcher.kill();
    launcher.wait(10s);
    ADD_FAILURE() << "the launcher did not end";
    return {};
  }
  std::vector<std::string> statuses = launcher.statuses();
  return {statuses.empty() ? "" : statuses.back(), launcher.events()};
}

bool saysNotEnoughSpace(const std::vector<std::string>& events) {
  for (const std::string& line : events)
    if (line.rfind("appendLog", 0) == 0 && line.find("not enough disk space: ") != std::string::npos &&
        line.find(" MB needed, ") != std::string::npos && line.find(" MB free") != std::string::npos)
      return true;
  return false;
}

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; run as root (CI does)";
    ASSERT_FALSE(launcherOrGameRuns()) << "a launcher or game client of this user is running";
  }
};

// Each case: what version 1 holds, the size of the disk, and what happens
// before the run that must fail.
TEST_F(DiskFull, EachStepEndsWithNotEnoughSpaceAndTheNextRunCompletes) {
  constexpr size_t kMiB = 1024 * 1024;
  enum class Before { kNothing, kInstallDamageAndFill, kFill };
  struct Case {
    const char* name;
    size_t dataSize;    // incompressible bytes
    size_t fillerSize;  // bytes of text that pack small
    size_t diskSize;
    Before before;
    bool check;
  };
  const Case cases[] = {
      // The archive alone needs more than the disk: refused before it is fetched.
      {"too small for the archive", 3 * kMiB, 0, 4 * kMiB, Before::kNothing, false},
      // A small archive that unpacks to more than the disk holds.
      {"full during the extraction", 20000, 12 * kMiB, 6 * kMiB, Before::kNothing, false},
      // Installed, one file damaged, then the disk filled: the repair cannot be written.
      {"full during a repair", 200000, 0, 8 * kMiB, Before::kInstallDamageAndFill, true},
      // Nothing fits, not even the update index.
      {"full before the index", 20000, 0, 4 * kMiB, Before::kFill, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchServer server;
    std::map<std::string, std::string> files = versionFiles(1, c.dataSize, c.fillerSize);
    server.publish(1, files);
    TempInstall install;
    SmallDisk disk(install, server, c.diskSize);
    ASSERT_TRUE(disk.mounted()) << "tmpfs mount failed: " << disk.error();

    if (c.before == Before::kInstallDamageAndFill) {
      ASSERT_EQ(runLauncher(install, false).status, "UPDATE_COMPLETE.");
      std::string damaged = install.read("data/common.bin");
      damaged[100] = static_cast<char>(damaged[100] ^ 0x5A);
      install.write("data/common.bin", damaged);
    }
    if (c.before != Before::kNothing) disk.fill();
    const std::map<std::string, std::string> before = gameFiles(install);
    const bool recorded = install.exists("launcher/version.cfg");

    RunEnd failed = runLauncher(install, c.check);
    EXPECT_EQ(failed.status, "UPDATE_ERROR.code : 9");
    EXPECT_TRUE(saysNotEnoughSpace(failed.events)) << "no \"not enough disk space\" line";
    if (failed.status != "UPDATE_ERROR.code : 9")
      for (const std::string& line : failed.events) ADD_FAILURE() << line;
    EXPECT_EQ(install.exists("launcher/version.cfg"), recorded);
    if (c.before != Before::kNothing) {
      // What was installed stays as it was, the damaged file included.
      EXPECT_EQ(gameFiles(install), before);
    }

    disk.unfill();
    ASSERT_TRUE(disk.grow(64 * kMiB));
    RunEnd recovered = runLauncher(install, c.check);
    EXPECT_EQ(recovered.status, "UPDATE_COMPLETE.");
    std::string mismatch;
    EXPECT_TRUE(holdsFiles(install, files, &mismatch)) << mismatch;
    EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(1));
  }
}

// A tar.zst says nothing cheaply about what it unpacks to, so a version
// that unpacks to more than the disk holds fails in the middle of its
// extraction: still code 9 and the space line, version 1 stays recorded,
// every other file is whole, of version 1 or of version 2, and no
// temporary file is left beside them.
TEST_F(DiskFull, ExtractionThatFillsTheDiskIsReportedAndRecordsNothing) {
  constexpr size_t kMiB = 1024 * 1024;
  PatchServer server;
  std::map<std::string, std::string> first = versionFiles(1, 20000);
  server.publish(1, first);
  TempInstall install;
  SmallDisk disk(install, server, 6 * kMiB);
  ASSERT_TRUE(disk.mounted()) << "tmpfs mount failed: " << disk.error();
  ASSERT_EQ(runLauncher(install, false).status, "UPDATE_COMPLETE.");

  std::map<std::string, std::string> second = versionFiles(2, 20000, 12 * kMiB);
  server.publish(2, second, "tar.zst");
  RunEnd failed = runLauncher(install, false);
  EXPECT_EQ(failed.status, "UPDATE_ERROR.code : 9");
  EXPECT_TRUE(saysNotEnoughSpace(failed.events)) << "no \"not enough disk space\" line";
  EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(1));
  for (const auto& [name, contents] : second) {
    // Every file is one version or the other (the entry the disk filled in
    // is not put in place); the version is not recorded, so the next start
    // writes it again.
    if (!install.exists(name)) continue;
    std::string now = install.read(name);
    auto old = first.find(name);
    EXPECT_TRUE(now == contents || (old != first.end() && now == old->second))
        << name << " is neither version";
  }
  for (const auto& entry : fs::recursive_directory_iterator(install.root())) {
    std::string leaf = entry.path().filename().string();
    EXPECT_FALSE(entry.is_regular_file() && leaf.front() == '.' &&
                 entry.path().parent_path().filename() != "launcher")
        << "left behind: " << entry.path();
  }

  ASSERT_TRUE(disk.grow(64 * kMiB));
  EXPECT_EQ(runLauncher(install, false).status, "UPDATE_COMPLETE.");
  std::string mismatch;
  EXPECT_TRUE(holdsFiles(install, second, &mismatch)) << mismatch;
  EXPECT_EQ(install.read("launcher/version.cfg"), expectedRecordText(2));
}

// The disk fills while the torrent downloads (a slow web seed, and the test
// fills the disk once "DOWNLOADING." shows): the torrent's file error, then
// the HTTP fallback that cannot write either, end with code 9 and the space
// line, not with a crash and not as complete.
TEST_F(DiskFull, DiskThatFillsDuringTheDownloadIsReported) {
  constexpr size_t kMiB = 1024 * 1024;
  PatchServer server(400 * 1024);
  std::map<std::string, std::string> files = versionFiles(1, 2 * kMiB);
  server.publish(1, files);
  TempInstall install;
  SmallDisk disk(install, server, 16 * kMiB);
  ASSERT_TRUE(disk.mounted()) << "tmpfs mount failed: " << disk.error();
  // A torrent whose file cannot be written may also just stall: a short
  // limit keeps the fallback's turn near.
  install.write("launcher/operator.cfg",
                TempInstall::loopbackOperatorConfig(
                    "stall_seconds = 5\n[seal]\nprivate_key = " + server.privateKeyHex() + "\n"));

  RunEnd failed;
  {
    LauncherRun launcher(install, UiKind::kConsoleUi, {"LAUNCHER_UI_TIMEOUT=120"});
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool downloading = false;
    while (!downloading && std::chrono::steady_clock::now() < deadline && launcher.process().running()) {
      for (const std::string& status : launcher.statuses())
        downloading = downloading || status == "DOWNLOADING.";
      if (!downloading) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(downloading) << "the download never began";
    disk.fill();
    std::optional<ChildExit> end = launcher.wait(150s);
    ASSERT_TRUE(end.has_value()) << "the launcher did not end";
    EXPECT_TRUE(end->exited) << "signal " << end->signal;
    std::vector<std::string> statuses = launcher.statuses();
    failed = {statuses.empty() ? "" : statuses.back(), launcher.events()};
  }
  EXPECT_EQ(failed.status, "UPDATE_ERROR.code : 9");
  EXPECT_TRUE(saysNotEnoughSpace(failed.events)) << "no \"not enough disk space\" line";
  EXPECT_FALSE(install.exists("launcher/version.cfg"));

  disk.unfill();
  RunEnd recovered = runLauncher(install, false);
  EXPECT_EQ(recovered.status, "UPDATE_COMPLETE.");
  std::string mismatch;
  EXPECT_TRUE(holdsFiles(install, files, &mismatch)) << mismatch;
}

// A read-only installation: nothing is fetched into it, the update and the
// file check each say so once, and nothing changes.
TEST_F(DiskFull, ReadOnlyInstallationSaysSoAndChangesNothing) {
  PatchServer server;
  std::map<std::string, std::string> files = versionFiles(1, 20000);
  server.publish(1, files);
  TempInstall install;
  prepareInstall(install, server);
  const std::map<std::string, std::string> before = gameFiles(install);
  const std::string root = install.root().string();
  ASSERT_EQ(::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  bool readOnly = ::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  std::string error = std::strerror(errno);
  if (!readOnly) {
    ::umount2(root.c_str(), MNT_DETACH);
    FAIL() << "read-only remount failed: " << error;
  }

  RunEnd failed = runLauncher(install, true);
  ::umount2(root.c_str(), MNT_DETACH);
  EXPECT_EQ(failed.status, "UPDATE_ERROR.code : 13");
  bool said = false;
  for (const std::string& line : failed.events)
    said = said || line.find("the installation folder cannot be written: ") != std::string::npos;
  EXPECT_TRUE(said) << "no line says the folder cannot be written";
  EXPECT_EQ(gameFiles(install), before);

  RunEnd recovered = runLauncher(install, false);
  EXPECT_EQ(recovered.status, "UPDATE_COMPLETE.");
  std::string mismatch;
  EXPECT_TRUE(holdsFiles(install, files, &mismatch)) << mismatch;
}

}  // namespace

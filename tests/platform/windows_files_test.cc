// The file and system services against the real Windows calls: moves with
// replace, opening below a folder through no reparse point and no name the
// system would read as something else, whole-file reads, mappings,
// attributes, work paths, the private-profile reader with the ANSI code
// page, text conversions, the system's bitness, modules and system facts.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/beneath.h"
#include "platform/crash_stack.h"
#include "platform/durable_move.h"
#include "platform/file_attributes.h"
#include "platform/file_bytes.h"
#include "platform/file_mapping.h"
#include "platform/local_time.h"
#include "platform/module_loader.h"
#include "platform/private_profile.h"
#include "platform/system_bitness.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// Paths are built here as fs::path, while most of the platform calls take a narrow std::string.
// Going through wstring() and platform::narrow gives them the program's own narrow encoding
// instead of a conversion chosen by the library.
std::string narrowPath(const fs::path& path) { return platform::narrow(path.wstring()); }

// Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A file that
// can't be opened gives an empty string, so a match with non-empty text also proves that the file
// exists.
std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsDurableMove, ReplacedFileHoldsTheNewContent) {
  TempInstall install;
  install.write("game.dat", "old content");
  install.write("game.dat.new", "new content");
  // Both names lie in the same folder and the target already exists, so this is the replacing
  // case. The ASSERT stops the test here because the reads below mean nothing after a failed move.
  ASSERT_TRUE(platform::durableReplace(narrowPath(install.path("game.dat.new")),
                                       narrowPath(install.path("game.dat"))));
  EXPECT_EQ(install.read("game.dat"), "new content");
  EXPECT_FALSE(install.exists("game.dat.new"));
  // Onto a name that is not there yet.
  install.write("fresh.new", "fresh");
  ASSERT_TRUE(
      platform::durableReplace(narrowPath(install.path("fresh.new")), narrowPath(install.path("fresh"))));
  EXPECT_EQ(install.read("fresh"), "fresh");
}

TEST(WindowsDurableMove, FailuresLeaveTheSource) {
  TempInstall install;
  install.write("source", "kept");
  fs::create_directories(install.path("folder"));
  // A file can't take the place of a folder, so the call has to fail with both sides as they were:
  // the source still readable and the folder still a folder.
  EXPECT_FALSE(
      platform::durableReplace(narrowPath(install.path("source")), narrowPath(install.path("folder"))));
  EXPECT_EQ(install.read("source"), "kept");
  EXPECT_TRUE(fs::is_directory(install.path("folder")));
  // With no source there is nothing to move, and the failed call must not leave an empty target
  // behind.
  EXPECT_FALSE(
      platform::durableReplace(narrowPath(install.path("missing")), narrowPath(install.path("target"))));
  EXPECT_FALSE(install.exists("target"));
}

// The folders root and outside are siblings in one temporary installation, so a single step up
// from root would reach outside/victim. Tests try to get there through rootFd_ and then read the
// victim to see whether anything did.
class WindowsBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_.path("root"));
    install_.write("outside/victim", "original");
    rootFd_ = platform::openBeneathRoot(narrowPath(install_.path("root")));
    ASSERT_GE(rootFd_, 0) << errno;
  }
  // TearDown runs before the fixture's members are destroyed, so the descriptor on root is closed
  // before install_ goes.
  void TearDown() override { ::_close(rootFd_); }
  fs::path root() const { return install_.path("root"); }
  fs::path outside() const { return install_.path("outside"); }

  TempInstall install_;
  int rootFd_ = -1;
};

// Makes a single _write and does not retry: a short write counts as failure, and so does the -1 of
// an error, because it can't equal the size of the data.
bool writeAll(int fd, const std::string& data) {
  return ::_write(fd, data.data(), static_cast<unsigned>(data.size())) == static_cast<int>(data.size());
}

TEST_F(WindowsBeneath, NestedPathsWork) {
  // Neither data nor maps exists yet, so one call has to make both levels. The repeated call shows
  // that existing folders count as success, which lets callers ask without checking first.
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "data/maps", 0755));
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "data/maps", 0755));  // there already
  int fd = platform::openBeneath(rootFd_, "data/maps/one.map", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_TRUE(writeAll(fd, "map one"));
  ::_close(fd);
  EXPECT_EQ(contentsOf(root() / "data/maps/one.map"), "map one");
  // Backslashes separate too, and "." and empty components are skipped.
  fd = platform::openBeneath(rootFd_, "data\\.\\maps//one.map", O_RDONLY);
  ASSERT_GE(fd, 0) << errno;
  char buffer[16] = {};
  // The 7 is the length of "map one". The buffer has room for 16 bytes, so a longer file would
  // give a larger count and fail here.
  EXPECT_EQ(::_read(fd, buffer, sizeof buffer), 7);
  ::_close(fd);
  // O_EXCL demands that the call itself creates the file. Since one.map exists, the answer is
  // EEXIST and its content stays for the checks further down.
  EXPECT_EQ(platform::openBeneath(rootFd_, "data/maps/one.map", O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  // The next three failures are told apart by errno: a missing folder on the way gives ENOENT, a
  // file used as a folder ENOTDIR, and a folder opened for writing EISDIR. Each errno is read
  // straight after its call, before another call can change it.
  EXPECT_EQ(platform::openBeneath(rootFd_, "data/missing/x", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform::openBeneath(rootFd_, "data/maps/one.map/below", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(platform::openBeneath(rootFd_, "data", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EISDIR);
  fd = platform::openBeneath(rootFd_, "data", O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0) << errno;
  if (fd >= 0) ::_close(fd);
  fd = platform::openBeneath(rootFd_, "", O_RDONLY | O_DIRECTORY);  // the root itself
  EXPECT_GE(fd, 0) << errno;
  if (fd >= 0) ::_close(fd);

  std::string leaf;
  // Returns a descriptor for data/maps and puts the last component in leaf. The leaf need not
  // exist: two.map is never made.
  fd = platform::openParentBeneath(rootFd_, "data/maps/two.map", leaf);
  ASSERT_GE(fd, 0) << errno;
  EXPECT_EQ(leaf, "two.map");
  ::_close(fd);
  // Since "." components are skipped, this path has no last component left to hand back as a leaf,
  // hence EINVAL.
  EXPECT_EQ(platform::openParentBeneath(rootFd_, ".", leaf), -1);
  EXPECT_EQ(errno, EINVAL);

  // Renamed over an existing file, and into another folder.
  fd = platform::openBeneath(rootFd_, "data/maps/one.map.new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(writeAll(fd, "map one, new"));
  ::_close(fd);
  // The target exists with the older text, so success depends on the rename replacing it. The
  // writing descriptor was closed just before, because Windows can refuse to rename a file that is
  // still open.
  ASSERT_TRUE(platform::renameBeneath(rootFd_, "data/maps/one.map.new", "data/maps/one.map")) << errno;
  EXPECT_EQ(contentsOf(root() / "data/maps/one.map"), "map one, new");
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "archive", 0755));
  ASSERT_TRUE(platform::renameBeneath(rootFd_, "data/maps/one.map", "archive/one.map")) << errno;
  EXPECT_EQ(contentsOf(root() / "archive/one.map"), "map one, new");
  EXPECT_FALSE(fs::exists(root() / "data/maps/one.map"));
  // The source was never made, so the rename reports ENOENT.
  EXPECT_FALSE(platform::renameBeneath(rootFd_, "data/maps/gone", "data/maps/x"));
  EXPECT_EQ(errno, ENOENT);
}

// Every name that would leave the root or that the system's path rules read
// as another file, a stream or a device is refused, whatever the call, and
// nothing is made anywhere.
TEST_F(WindowsBeneath, HostileNamesAreRefused) {
  // The expected errno separates two kinds of refusal: EXDEV for paths that are absolute, name a
  // drive or contain "..", and EINVAL for components that Windows would read as something other
  // than a plain file name.
  struct Case {
    const char* path;
    int error;
  };
  // The ".." rule goes by the component and not by where the path ends up: "a/../b" would stay
  // inside the root and still gives EXDEV. Folders such as data don't exist here, yet the rows
  // expect the name's error and not ENOENT, so names have to be judged before anything is looked
  // up.
  const Case cases[] = {
      {"..", EXDEV},
      {"../outside/victim", EXDEV},
      {"data/../../outside/victim", EXDEV},
      {"data\\..\\..\\outside\\victim", EXDEV},
      {"a/../b", EXDEV},
      {"/outside/victim", EXDEV},
      {"\\outside\\victim", EXDEV},
      {"C:\\windows\\win.ini", EXDEV},
      {"C:/windows/win.ini", EXDEV},
      {"c:win.ini", EXDEV},
      {"Z:", EXDEV},
      {"\\\\server\\share\\file", EXDEV},
      {"//server/share/file", EXDEV},
      {"\\\\?\\C:\\windows\\win.ini", EXDEV},
      {"\\\\.\\COM1", EXDEV},
      {"file:stream", EINVAL},
      {"data/file.txt:hidden:$DATA", EINVAL},
      {"file::$DATA", EINVAL},
      {"CON", EINVAL},
      {"con", EINVAL},
      {"NUL", EINVAL},
      {"nul.txt", EINVAL},
      {"data/AUX.dat", EINVAL},
      {"PRN", EINVAL},
      {"COM1", EINVAL},
      {"com9.log", EINVAL},
      {"LPT1", EINVAL},
      {"lpt9.tar.gz", EINVAL},
      {"CON .txt", EINVAL},
      {"CONIN$", EINVAL},
      {"conout$", EINVAL},
      {"name.", EINVAL},
      {"name ", EINVAL},
      {"data./file", EINVAL},
      {"data /file", EINVAL},
      {"...", EINVAL},
      {"what?", EINVAL},
      {"star*", EINVAL},
      {"a<b", EINVAL},
      {"a>b", EINVAL},
      {"a|b", EINVAL},
      {"a\"b", EINVAL},
      {"tab\there", EINVAL},
  };
  // The names below must be left alone: they only look like the ones above.
  const char* const allowed[] = {"COM0",  "COM10", "LPT",     "console", "nul_",
                                 "x.con", "CONIN", ".hidden", "a b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared before each call so that a value left by the previous call or row can't satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(platform::openBeneath(rootFd_, c.path, O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(platform::openBeneath(rootFd_, c.path, O_RDONLY), -1);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_FALSE(platform::mkdirsBeneath(rootFd_, c.path, 0755));
    EXPECT_EQ(errno, c.error);
    std::string leaf;
    // Appending "/x" moves the refused name from the last component to a parent one, so "NUL" is
    // tried as "NUL/x". Only the failure is checked here, not its errno.
    EXPECT_EQ(platform::openParentBeneath(rootFd_, std::string(c.path) + "/x", leaf), -1);
    EXPECT_FALSE(platform::renameBeneath(rootFd_, "nothing", c.path));
  }
  // These two checks cover all the rows at once: the victim was not truncated and no row created
  // anything in root. They have to come before the next loop, which does create files there.
  EXPECT_EQ(contentsOf(outside() / "victim"), "original");
  EXPECT_TRUE(fs::is_empty(root()));
  // Each name misses a rule narrowly: COM10 has two digits, x.con has the device name only as its
  // extension, and CONIN lacks the dollar sign. The creating open must succeed for all of them.
  for (const char* name : allowed) {
    SCOPED_TRACE(name);
    int fd = platform::openBeneath(rootFd_, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << errno;
    if (fd >= 0) ::_close(fd);
  }
}

// A reparse point anywhere on the way, or as the last component, is refused
// even when it points inside the root. Made with CreateSymbolicLinkW (and a
// junction where the system lets the test make one); a row the system does
// not let the test make is reported as skipped.
TEST_F(WindowsBeneath, ReparsePointsAreRefused) {
  fs::create_directories(root() / "inside");
  std::ofstream(root() / "inside/file") << "inside";
  // The folder field is needed because Windows keeps directory links and file links apart, and the
  // kind has to be given when the link is made.
  struct Link {
    const char* name;
    fs::path target;
    bool folder;
  };
  const Link links[] = {{"to-outside", outside(), true},
                        {"to-inside", root() / "inside", true},
                        {"file-link", outside() / "victim", false}};
  int made = 0;
  for (const Link& link : links) {
    const DWORD flags = (link.folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* allow unprivileged */;
    const std::wstring path = (root() / link.name).wstring();
    BOOL created = ::CreateSymbolicLinkW(path.c_str(), link.target.wstring().c_str(), flags);
    // Success is only believed when the link is there: Wine 8 answers TRUE
    // and makes nothing.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A link counts as made only if the call succeeded, the name exists and it carries the reparse
    // attribute. Otherwise both removals below are tried, since a leftover could be a folder or a
    // file, and a plain one must not stand in for a link.
    if (!created || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      std::printf("skipped link '%s': CreateSymbolicLinkW made none (answer %d, error %lu)\n", link.name,
                  created, ::GetLastError());
      ::RemoveDirectoryW(path.c_str());
      ::DeleteFileW(path.c_str());
      continue;
    }
    ++made;
  }
  // Skips only when no link could be made. With some of them made, the loop below leaves out the
  // rows whose link is absent.
  if (made == 0) GTEST_SKIP() << "this system makes no symbolic links";
  struct Case {
    const char* path;
    int flags;
  };
  // The rows cross a link on the way and end on one, for reading, truncating and creating. The
  // rows through to-inside show that a target within the root earns no exception.
  const Case cases[] = {{"to-outside/victim", O_RDONLY},
                        {"to-outside/victim", O_WRONLY | O_TRUNC},
                        {"to-outside/new", O_WRONLY | O_CREAT},
                        {"to-inside/file", O_RDONLY},
                        {"to-inside", O_RDONLY | O_DIRECTORY},
                        {"file-link", O_RDONLY},
                        {"file-link", O_WRONLY | O_CREAT | O_TRUNC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Takes the component that is the link itself: "to-outside/victim" is cut at index 10 to
    // "to-outside". For "file-link" find returns npos, and substr then keeps the whole name.
    const std::string first = std::string(c.path).substr(0, std::string(c.path).find('/'));
    const DWORD attributes = ::GetFileAttributesW((root() / first).wstring().c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit included, so testing the bit
    // alone would take a missing link for a present one.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) continue;
    errno = 0;
    int fd = platform::openBeneath(rootFd_, c.path, c.flags, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ELOOP);
    if (fd >= 0) ::_close(fd);
  }
  if ((::GetFileAttributesW((root() / "to-outside").wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      ::GetFileAttributesW((root() / "to-outside").wstring().c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Making a folder and opening a parent have to stop at the link as well. The exists check
    // shows that nothing was created on the far side before the error came back.
    EXPECT_FALSE(platform::mkdirsBeneath(rootFd_, "to-outside/made", 0755));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(fs::exists(outside() / "made"));
    std::string leaf;
    EXPECT_EQ(platform::openParentBeneath(rootFd_, "to-outside/x", leaf), -1);
    EXPECT_EQ(errno, ELOOP);
  }
  // Some rows opened the victim with O_TRUNC. Its unchanged text shows that the refusal came
  // before the truncation, and not merely that the call returned -1 afterwards.
  EXPECT_EQ(contentsOf(outside() / "victim"), "original");
  EXPECT_FALSE(fs::exists(outside() / "new"));
}

// Links of the host's file system under Wine, made by the test run before
// this program starts (LAUNCHER_HOST_LINKS names the folder, seen from
// Windows): Wine follows them and shows them as plain files and folders,
// so only the resolved path gives them away. Nothing outside the root may
// change through them, not even by creating or truncating.
TEST(WindowsBeneathHostLinks, LinksOfTheHostAreRefused) {
  const char* fixture = std::getenv("LAUNCHER_HOST_LINKS");
  if (fixture == nullptr) GTEST_SKIP() << "LAUNCHER_HOST_LINKS is not set (only a run under Wine makes them)";
  const fs::path base = platform::widen(fixture);
  // This test has no fixture, so it opens its own root descriptor from the prepared folder and
  // closes it before the final checks.
  int rootFd = platform::openBeneathRoot(narrowPath(base / "root"));
  ASSERT_GE(rootFd, 0) << errno;
  struct Case {
    const char* path;
    int flags;
  };
  // The rows pair each kind of link with the flags that could do harm through it. Truncating or
  // creating would change the target as soon as the file is opened, so refusing after an ordinary
  // open would be too late.
  const Case cases[] = {{"dir-link/victim", O_RDONLY},
                        {"dir-link/victim", O_WRONLY | O_TRUNC},
                        {"dir-link/new", O_WRONLY | O_CREAT | O_TRUNC},
                        {"file-link", O_RDONLY},
                        {"file-link", O_WRONLY | O_TRUNC},
                        {"file-link", O_WRONLY | O_CREAT | O_TRUNC},
                        {"dangling", O_WRONLY | O_CREAT | O_TRUNC},
                        {"dangling", O_WRONLY | O_CREAT | O_EXCL},
                        {"inside-link/file", O_RDONLY},
                        {"dir-link", O_RDONLY | O_DIRECTORY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    int fd = platform::openBeneath(rootFd, c.path, c.flags, 0644);
    EXPECT_EQ(fd, -1);
    // A dangling link is either refused as a link or found in the way.
    if (std::string(c.path) == "dangling") {
      EXPECT_TRUE(errno == ELOOP || errno == EEXIST) << errno;
    } else {
      EXPECT_EQ(errno, ELOOP);
    }
    if (fd >= 0) ::_close(fd);
  }
  EXPECT_FALSE(platform::mkdirsBeneath(rootFd, "dir-link/made", 0755));
  EXPECT_EQ(errno, ELOOP);
  // Here a dangling link is used as a folder on the way. Only the failure is required, not a
  // particular errno.
  EXPECT_FALSE(platform::mkdirsBeneath(rootFd, "dangling/made", 0755));
  std::string leaf;
  EXPECT_EQ(platform::openParentBeneath(rootFd, "dir-link/x", leaf), -1);
  EXPECT_EQ(errno, ELOOP);
  // A counter-check: an ordinary file in an ordinary folder of the same root still opens, so the
  // refusals above don't come from a root that rejects everything.
  int fd = platform::openBeneath(rootFd, "inside/file", O_RDONLY);
  EXPECT_GE(fd, 0) << "the real folder still opens: " << errno;
  if (fd >= 0) ::_close(fd);
  ::_close(rootFd);
  // The text has a line end because the prepared folder supplies this file. The victim written by
  // the WindowsBeneath fixture has none.
  EXPECT_EQ(contentsOf(base / "outside/victim"), "original\n");
  EXPECT_FALSE(fs::exists(base / "outside/new"));
  EXPECT_FALSE(fs::exists(base / "outside/missing"));
  EXPECT_FALSE(fs::exists(base / "outside/made"));
}

TEST(WindowsFileBytes, OnlyRegularFilesAreRead) {
  TempInstall install;
  install.write("settings.cfg", "a=1\r\n");
  install.write("big.cfg", std::string(100, 'x'));
  // Filled beforehand so the test can tell whether the call replaced the string. On success it
  // must hold just the file's bytes, with the carriage return kept.
  std::string contents = "stale";
  EXPECT_TRUE(platform::readFileBytes(narrowPath(install.path("settings.cfg")), contents));
  EXPECT_EQ(contents, "a=1\r\n");
  // A folder, a missing file, device names and a pipe must all fail. Opening a name such as CON
  // could otherwise wait for console input instead of returning. On each failure the output is
  // emptied, so a caller can't go on with old content.
  for (std::string path :
       {narrowPath(install.root()), narrowPath(install.path("missing")), std::string("NUL"),
        std::string("CON"), std::string("\\\\.\\pipe\\none"), std::string("\\\\.\\NUL")}) {
    contents = "stale";
    EXPECT_FALSE(platform::readFileBytes(path, contents)) << path;
    EXPECT_EQ(contents, "") << path;
  }
  // The limit is inclusive: a file of 100 bytes fails with a limit of 99 and is read with a limit
  // of 100.
  EXPECT_FALSE(platform::readFileBytes(narrowPath(install.path("big.cfg")), contents, 99));
  EXPECT_TRUE(platform::readFileBytes(narrowPath(install.path("big.cfg")), contents, 100));
}

TEST(WindowsFileMapping, MapsAFileThatIsClosedAtOnce) {
  TempInstall install;
  install.write("mapped.bin", "mapped bytes");
  int fd = ::_wopen(install.path("mapped.bin").wstring().c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  platform::FileMapping mapping;
  // The 12 is the length of "mapped bytes". The descriptor is closed right after this call and the
  // bytes are read later, so the mapping has to keep the file's contents available without it.
  ASSERT_TRUE(mapping.map(fd, 12));
  ::_close(fd);
  // The mapped bytes have no terminating zero, so the string is built from the pointer and the
  // size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()), "mapped bytes");
  platform::FileMapping moved = std::move(mapping);
  EXPECT_EQ(moved.size(), 12u);
  // A move hands over the view and leaves the source with a null pointer, so just one object holds
  // the mapping.
  EXPECT_EQ(mapping.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  // A failed map on an object that already holds a mapping drops the old one: data() is null
  // afterwards and doesn't point at the previous file.
  EXPECT_FALSE(moved.map(-1, 4));
  EXPECT_EQ(moved.data(), nullptr);
}

TEST(WindowsFileAttributes, ReadOnlyIsTheAttribute) {
  TempInstall install;
  install.write("locked.dat", "x");
  const std::string file = narrowPath(install.path("locked.dat"));
  EXPECT_FALSE(platform::isReadOnly(file));
  // Set through the Windows call directly, so isReadOnly is measured against the system and not
  // against another function of the same module.
  ASSERT_TRUE(::SetFileAttributesW(install.path("locked.dat").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(platform::isReadOnly(file));
  EXPECT_TRUE(platform::clearReadOnly(file));
  EXPECT_FALSE(platform::isReadOnly(file));
  // Clearing an attribute that is already clear succeeds, so callers needn't ask first. A missing
  // file makes clearReadOnly fail, while isReadOnly answers false for it, so that false doesn't
  // prove the file exists.
  EXPECT_TRUE(platform::clearReadOnly(file));
  EXPECT_FALSE(platform::clearReadOnly(narrowPath(install.path("missing"))));
  EXPECT_FALSE(platform::isReadOnly(narrowPath(install.path("missing"))));
}

TEST(WindowsWorkPaths, FileExistsAndCreateDirectories) {
  TempInstall install;
  install.write("data/test.enc", "");
  // The temporary installation is the current directory while the test runs. The workPath checks
  // below depend on this.
  EXPECT_EQ(currentDirectory(), install.root().wstring());
  // The relative part is joined with a forward slash and its own separators are kept, so the
  // result mixes both kinds.
  EXPECT_EQ(workPath(L"data/test.enc"), install.root().wstring() + L"/data/test.enc");
  struct Case {
    std::wstring relative;
    bool expected;
  };
  // Despite its name, fileExists also answers true for a folder, as the row for data shows. A path
  // that goes on below a file answers false.
  const Case cases[] = {{L"data/test.enc", true}, {L"data\\test.enc", true},
                        {L"data", true},          {L"data/missing.enc", false},
                        {L"missing/x", false},    {L"data/test.enc/below", false}};
  for (const Case& c : cases)
    EXPECT_EQ(fileExists(workPath(c.relative)), c.expected) << platform::narrow(c.relative);
  EXPECT_FALSE(fileExists(L""));

  // Both calls must make every missing level. The second one mixes the two separators and ends in
  // a backslash, which must not count as another component.
  createDirectories(workPath(L"launcher/update"));
  createDirectories(workPath(L"a\\b/c\\"));
  EXPECT_TRUE(fs::is_directory(install.path("launcher/update")));
  EXPECT_TRUE(fs::is_directory(install.path("a/b/c")));
  install.write("game", "a file");
  // A file named game blocks the way, so the folder can't be made. The test looks at the file
  // afterwards: it must not be replaced or emptied to make room.
  createDirectories(workPath(L"game/update"));
  EXPECT_EQ(install.read("game"), "a file");
  // A path with its drive, as an absolute installation path has.
  createDirectories(install.path("abs/one").wstring());
  EXPECT_TRUE(fs::is_directory(install.path("abs/one")));
}

// The system's reader decodes the file with the ANSI code page: the bytes
// of each row are the text in that code page. The run sets the code page
// (through the locale Wine is started with); the rows of other code pages
// are skipped, and at least one row applies.
TEST(WindowsPrivateProfile, AnsiFileIsDecodedWithTheCodePage) {
  struct Row {
    UINT codePage;
    std::string bytes;
    std::wstring text;
  };
  const Row rows[] = {
      {949, "\xC7\xD1\xB1\xDB \xBC\xAD\xB9\xF6", L"\uD55C\uAE00 \uC11C\uBC84"},  // "한글 서버"
      {1252, "Caf\xE9 \xFC", L"Caf\u00E9 \u00FC"},
      {65001, "\xED\x95\x9C\xEA\xB8\x80", L"\uD55C\uAE00"},
  };
  // GetACP gives the code page this process runs with. The rows have distinct code pages, so at
  // most one can match.
  const UINT codePage = ::GetACP();
  int applied = 0;
  for (const Row& row : rows) {
    if (row.codePage != codePage) continue;
    ++applied;
    TempInstall install;
    // The section and keys are written in one letter case and asked for in others, because the
    // reader ignores case. The blanks around the first equals sign must not become part of the
    // value.
    install.write("data/internal.txt", "[DownloadPath]\r\nName = " + row.bytes +
                                           "\r\nPath=http://127.0.0.1/" + row.bytes + "\r\n");
    const std::wstring file = install.path("data/internal.txt").wstring();
    EXPECT_EQ(platform::privateProfileString(L"DOWNLOADPATH", L"name", L"", platform::kPrivateProfileCapacity,
                                             file),
              row.text);
    EXPECT_EQ(platform::privateProfileString(L"downloadpath", L"PATH", L"", platform::kPrivateProfileCapacity,
                                             file),
              L"http://127.0.0.1/" + row.text);
    // The launcher's own narrow encoding agrees with the reader.
    EXPECT_EQ(platform::widen(row.bytes), row.text);
    EXPECT_EQ(platform::narrow(row.text), row.bytes);
  }
  // Without this count, a run under a code page that has no row would pass without checking
  // anything.
  EXPECT_EQ(applied, 1) << "no row for the ANSI code page " << codePage;
}

TEST(WindowsTextEncoding, NoLookAlikeCharacters) {
  // Full-width solidus, division slash, full-width full stop, one dot
  // leader and a fraction slash: the system's best fit would give "/", "."
  // or "..", which in a path leaves the folder.
  for (wchar_t c : {L'\uFF0F', L'\u2215', L'\uFF0E', L'\u2024', L'\u2044', L'\uFF3C'}) {
    // The character sits between two letters, so a conversion to a slash would turn one name into
    // the path "a/b". The search includes the backslash because the last character in the list is
    // a full-width one.
    std::string out = platform::narrow(std::wstring(L"a") + c + L"b");
    EXPECT_EQ(out.find_first_of("/.\\"), std::string::npos) << static_cast<unsigned>(c) << ": " << out;
  }
  // The explicit length 5 keeps the zero and the letters after it in the input. Both directions
  // stop at the first zero and return only "ab".
  EXPECT_EQ(platform::narrow(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(platform::widen(std::string("ab\0cd", 5)), L"ab");
}

TEST(WindowsTextEncoding, Utf8PairsSurrogates) {
  EXPECT_EQ(sizeof(wchar_t), 2u);
  // With 16-bit wchar_t, U+1F600 needs two units. Taking away 0x10000 leaves 0xF600; its upper ten
  // bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
  EXPECT_EQ(platform::fromUtf8("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
  EXPECT_EQ(platform::toUtf8(std::wstring(L"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
  // Half a pair has no UTF-8 form, so it becomes U+FFFD, the bytes EF BF BD. The next line shows
  // that the character after a lone low half is kept.
  EXPECT_EQ(platform::toUtf8(std::wstring(1, L'\xD83D')), "\xEF\xBF\xBD");  // unpaired
  EXPECT_EQ(platform::toUtf8(std::wstring(L"\xDE00x")), "\xEF\xBF\xBDx");
}

TEST(WindowsTextEncoding, InvalidAnsiBytesBecomeReplacement) {
  if (::GetACP() != 949) GTEST_SKIP() << "for the Korean code page; this run has " << ::GetACP();
  // A lead byte with no trail, and one followed by a byte that is no trail.
  EXPECT_EQ(platform::widen("a\xC7"), L"a\uFFFD");
  // Only the lead byte is replaced. The 0x01 after it is no trail byte, so it must come through as
  // a character of its own and not be swallowed with the lead.
  EXPECT_EQ(platform::widen("\xC7\x01z"), L"\uFFFD\x01z");
}

// The launcher picks Bin/x64 from this. The test run says what the Wine
// prefix is (LAUNCHER_EXPECT_64BIT_SYSTEM); either way the answer agrees
// with the machine the system reports.
TEST(WindowsSystemBitness, AgreesWithTheNativeMachine) {
  SYSTEM_INFO native{};
  ::GetNativeSystemInfo(&native);
  const bool native64 = native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                        native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;
  // GetNativeSystemInfo describes the real machine, while GetSystemInfo would describe the
  // emulated 32-bit one to a 32-bit process on 64-bit Windows. The pointer size of this process
  // can't serve as the answer for the same reason.
  EXPECT_EQ(platform::is64BitSystem(), native64);
  if (const char* expected = std::getenv("LAUNCHER_EXPECT_64BIT_SYSTEM")) {
    EXPECT_EQ(platform::is64BitSystem(), std::string(expected) == "1");
  }
  EXPECT_EQ(sizeof(void*), 4u) << "this test is meant for the 32-bit build";
}

TEST(WindowsModuleLoader, LoadsModulesBesideTheProgram) {
  EXPECT_EQ(platform::moduleFileName("UI"), "UI.dll");
  EXPECT_EQ(platform::moduleFileName("QvMain"), "QvMain.dll");
  std::string error;
  // The module is asked for by its bare name, and loadModule finds the DLL that was built beside
  // this program.
  platform::ModuleHandle module = platform::loadModule("platform_probe_module", &error);
  ASSERT_NE(module, nullptr) << error;
  auto answer = platform::findFunction<int (*)()>(module, "probeAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // An unknown symbol and a null module both give null, so a caller may pass on the result of a
  // failed load and test only the final pointer.
  EXPECT_EQ(platform::findSymbol(module, "noSuchSymbol"), nullptr);
  EXPECT_EQ(platform::findSymbol(nullptr, "probeAnswer"), nullptr);

  // Emptied so that the text searched below can only come from the load that fails next.
  error.clear();
  EXPECT_EQ(platform::loadModule("no_such_module", &error), nullptr);
  EXPECT_NE(error.find("no_such_module.dll"), std::string::npos) << error;
  // The same DLL has just loaded through loadModule, so this refusal is about the form of the
  // name: loadModuleFile wants a path and says so in its error.
  EXPECT_EQ(platform::loadModuleFile("platform_probe_module.dll", &error), nullptr);
  EXPECT_NE(error.find("not a path"), std::string::npos);
}

TEST(WindowsModuleLoader, CurrentDirectoryIsNotSearched) {
  TempInstall install;
  wchar_t self[MAX_PATH * 4];
  DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  const fs::path built = fs::path(std::wstring(self, length)).parent_path() / "platform_probe_module.dll";
  // The copy gets a name that doesn't exist beside the program. The current directory, which is
  // the temporary installation, is then the one place where a bare-name load could pick it up.
  fs::copy_file(built, install.path("planted_module.dll"));
  EXPECT_EQ(platform::loadModule("planted_module"), nullptr);
  std::string error;
  // The same copy loads by its full path. This shows that the null above came from where the
  // loader searched and not from a damaged file.
  platform::ModuleHandle byPath =
      platform::loadModuleFile(narrowPath(install.path("planted_module.dll")), &error);
  EXPECT_NE(byPath, nullptr) << error;
}

TEST(WindowsSystemFacts, FiguresAndDescription) {
  platform::MemoryFigures figures = platform::memoryFigures();
  EXPECT_GT(figures.totalPhysical, 0u);
  EXPECT_LE(figures.memoryLoad, 100u);
  EXPECT_GT(figures.workingSet, 0u);
  EXPECT_GT(figures.privateCommitted, 0u);
  // rfind with start position 0 can only match at the beginning, so this is a prefix test.
  EXPECT_EQ(platform::systemDescription().rfind("Windows ", 0), 0u) << platform::systemDescription();
  std::string address = platform::firstHostAddress();
  // A machine without a network may have no address, so an empty answer is accepted. Otherwise
  // three dots are expected, as in a dotted IPv4 address.
  if (!address.empty()) {
    EXPECT_EQ(std::count(address.begin(), address.end(), '.'), 3) << address;
  }
}

TEST(WindowsLocalTime, AgreesWithTheRunTime) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::time_t before = std::time(nullptr);
    std::tm now = platform::localTimeNow();
    std::tm expected{};
    // The Microsoft localtime_s takes the result first and the time second, and returns 0 on
    // success.
    ASSERT_EQ(::localtime_s(&expected, &before), 0);
    // localTimeNow reads the clock itself, between the two readings here. If both readings give
    // the same second, the two results describe the same moment and can be compared even around
    // midnight; otherwise the attempt is repeated.
    if (std::time(nullptr) != before) continue;  // a second passed in between
    EXPECT_EQ(now.tm_year, expected.tm_year);
    EXPECT_EQ(now.tm_mon, expected.tm_mon);
    EXPECT_EQ(now.tm_mday, expected.tm_mday);
    EXPECT_EQ(now.tm_yday, expected.tm_yday);
    EXPECT_EQ(now.tm_wday, expected.tm_wday);
    EXPECT_EQ(now.tm_hour, expected.tm_hour);
    return;
  }
}

TEST(WindowsCrashStack, InstallsOnEveryThread) {
  EXPECT_TRUE(installCrashStack());
  // The second call on the same thread must also report success, so installing twice does no harm.
  EXPECT_TRUE(installCrashStack());
  bool onThread = false;
  // The new thread installs for itself and stores the answer through a reference. The join before
  // the check makes the value ready to read and keeps onThread alive while the thread uses it.
  std::thread([&] { onThread = installCrashStack(); }).join();
  EXPECT_TRUE(onThread);
}

}  // namespace

// Resolution below a root folder: ordinary nested paths work; absolute
// paths, "..", and symbolic links anywhere in a path (to /tmp, to a folder
// beside the root, chains that climb through a link to "..", links that
// stay inside) are refused, and nothing outside the root changes. Every
// test runs with the kernel's resolver and with the component walk.
#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_install.h"

namespace fs = std::filesystem;
using platform::BeneathResolver;

namespace {

// A file that can't be opened yields an empty string, not an error, so a comparison with non-empty
// text also proves that the file exists.
std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every path below root without following links, files with contents.
std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> names;
  // The iterator doesn't descend into linked folders unless asked to, so a link is listed once as
  // an entry and the walk stays below root.
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string name = item.path().lexically_relative(root).string();
    // The link test has to come first, because is_regular_file follows links and would record the
    // target's contents. Entries look like "victim=original" for a file, "name->target" for a link
    // and the bare path for a folder, so comparing two sets shows added, removed and rewritten
    // files, but not changed modes.
    if (item.is_symlink()) {
      name += "->" + fs::read_symlink(item.path()).string();
    } else if (item.is_regular_file()) {
      name += "=" + contentsOf(item.path());
    }
    names.insert(name);
  }
  return names;
}

// Makes a single write call; a short write counts as failure just as -1 does.
bool writeAll(int fd, const std::string& data) {
  return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

class BeneathTest : public ::testing::TestWithParam<BeneathResolver> {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
    std::ofstream(outside() / "victim") << "original";
    // O_PATH gives a descriptor that serves only as a starting point for path lookups, which is
    // how the tests use it. The folder has to exist by now.
    rootFd_ = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd_, 0);
  }
  void TearDown() override { ::close(rootFd_); }

  fs::path root() const { return install_.path("root"); }
  // The name and the place beside the root matter: the escape case "../outside/victim" spells them
  // out literally.
  fs::path outside() const { return install_.path("outside"); }
  BeneathResolver resolver() const { return GetParam(); }

  // The links of a case, made in the root: "@" in a target stands for
  // the folder beside the root.
  void makeLinks(const std::vector<std::pair<std::string, std::string>>& links) const {
    for (const auto& [path, target] : links) {
      std::string resolved = target;
      // Only the first "@" is replaced, so "@/victim" becomes the full path of the victim file.
      if (size_t at = resolved.find('@'); at != std::string::npos)
        resolved.replace(at, 1, outside().string());
      // Parent folders are made with plain filesystem calls, so list order counts: "a/real/keep"
      // creates a/real before "inner" is linked to "a".
      fs::create_directories((root() / path).parent_path());
      fs::create_symlink(resolved, root() / path);
    }
  }

  TempInstall install_;
  int rootFd_ = -1;
};

TEST_P(BeneathTest, NestedPathsAreCreatedAndOpened) {
  // The folder to create, the file to open in it, and the plain path where that file must turn up:
  // "./a/./b//d.txt" lands at a/b/d.txt.
  struct Case {
    std::string folder;
    std::string file;
    std::string landsAt;
  };
  const std::vector<Case> cases = {
      {"", "top.txt", "top.txt"},
      {"a/b", "a/b/c.txt", "a/b/c.txt"},
      {"./a/./b//", "./a/./b//d.txt", "a/b/d.txt"},
      {"a/b/c/d/e", "a/b/c/d/e/deep.txt", "a/b/c/d/e/deep.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, c.folder, 0755, resolver())) << std::strerror(errno);
    const int fd = platform::openBeneath(rootFd_, c.file, O_WRONLY | O_CREAT | O_TRUNC, 0600, resolver());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(writeAll(fd, c.file));
    ::close(fd);
    // Each file holds its own spelling from the table, so reading it back by ordinary path shows
    // that this very call created it there.
    EXPECT_EQ(contentsOf(root() / c.landsAt), c.file);
    // A common umask such as 022 takes no bits from 0600, so the mode can be compared exactly.
    EXPECT_EQ(fs::status(root() / c.landsAt).permissions() & fs::perms::all, fs::perms(0600));

    const int reread = platform::openBeneath(rootFd_, c.landsAt, O_RDONLY, 0, resolver());
    EXPECT_GE(reread, 0) << std::strerror(errno);
    ::close(reread);
  }
  // A path of nothing but "." names the root itself.
  for (const std::string& self : {std::string(), std::string("."), std::string("././/")}) {
    const int fd = platform::openBeneath(rootFd_, self, O_RDONLY | O_DIRECTORY, 0, resolver());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat opened {};
    struct stat expected {};
    ASSERT_EQ(::fstat(fd, &opened), 0);
    ASSERT_EQ(::stat(root().c_str(), &expected), 0);
    // The same inode number shows that the descriptor refers to the root folder, not to some other
    // folder that also opened.
    EXPECT_EQ(opened.st_ino, expected.st_ino);
    ::close(fd);
  }
}

struct EscapeCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> links;
  std::string path;  // "@" stands for the folder beside the root
  // ELOOP where a link is refused, EXDEV where the path itself is absolute or contains "..", even
  // if it would come back down inside the root.
  int expectedErrno;
};

// Some links exist only for their parent folders: "a/keep" makes folder a, so that "a/../a/x" is
// refused for its ".." and not because a is absent.
std::vector<EscapeCase> escapeCases() {
  return {
      {"symlink to /tmp", {{"tmp", "/tmp"}}, "tmp/beneath-test-probe", ELOOP},
      {"symlink to a folder beside the root", {{"out", "@"}}, "out/victim", ELOOP},
      {"symlink deeper down to a folder beside the root", {{"a/b/out", "@"}}, "a/b/out/new.txt", ELOOP},
      {"link chain through a link to ..",
       {{"d/up", ".."}, {"chain", "d/up/../../outside"}},
       "chain/victim",
       ELOOP},
      {"link as the last component", {{"last", "@/victim"}}, "last", ELOOP},
      {"dangling link as the last component", {{"dangling", "@/created.txt"}}, "dangling", ELOOP},
      {"link that stays inside the root", {{"a/real/keep", "@"}, {"inner", "a"}}, "inner/real/x", ELOOP},
      {"dot-dot", {}, "../outside/victim", EXDEV},
      {"dot-dot that comes back down", {{"a/keep", "@"}}, "a/../a/x", EXDEV},
      {"absolute path", {}, "@/victim", EXDEV},
  };
}

class BeneathEscapeTest : public BeneathTest {
 protected:
  std::string pathOf(const EscapeCase& c) const {
    std::string path = c.path;
    if (size_t at = path.find('@'); at != std::string::npos) path.replace(at, 1, outside().string());
    return path;
  }
};

TEST_P(BeneathEscapeTest, EveryFunctionRefusesTheEscape) {
  for (const EscapeCase& c : escapeCases()) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty root. remove_all deletes links without following them, so the
    // folder beside the root survives.
    fs::remove_all(root());
    fs::create_directories(root());
    ::close(rootFd_);
    // The old descriptor refers to the deleted folder, so the recreated one has to be opened
    // again; TearDown closes the last.
    rootFd_ = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd_, 0);
    makeLinks(c.links);
    const std::string path = pathOf(c);
    const std::set<std::string> outsideBefore = treeOf(outside());
    // Something else may have left this file in /tmp, so the test compares before and after
    // instead of requiring its absence.
    const bool probeExisted = fs::exists("/tmp/beneath-test-probe");

    // Cleared before each call so that a value left by an earlier one can't satisfy the check.
    errno = 0;
    // Were the path followed, these flags would create the target or empty it, which the tree
    // comparison at the end would show.
    EXPECT_EQ(platform::openBeneath(rootFd_, path, O_WRONLY | O_CREAT | O_TRUNC, 0644, resolver()), -1);
    EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);

    errno = 0;
    EXPECT_EQ(platform::openBeneath(rootFd_, path, O_RDONLY, 0, resolver()), -1);
    EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);

    std::string leaf;
    errno = 0;
    // With "/sub" appended, the whole escaping path becomes the parent, so a link that was the
    // last component is now tested in the middle.
    const int parent = platform::openParentBeneath(rootFd_, path + "/sub", leaf, resolver());
    EXPECT_EQ(parent, -1);
    if (parent >= 0) ::close(parent);
    EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);

    errno = 0;
    EXPECT_FALSE(platform::mkdirsBeneath(rootFd_, path + "/made", 0755, resolver()));
    EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);

    ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "src", 0755, resolver()));
    std::ofstream(root() / "src/moved") << "moved";
    errno = 0;
    EXPECT_FALSE(platform::renameBeneath(rootFd_, "src/moved", path + "/moved", resolver()));
    EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);
    // A refused rename must leave its source in place.
    EXPECT_EQ(contentsOf(root() / "src/moved"), "moved");

    EXPECT_EQ(treeOf(outside()), outsideBefore);
    EXPECT_EQ(fs::exists("/tmp/beneath-test-probe"), probeExisted);
  }
}

TEST_P(BeneathTest, MkdirsKeepsFoldersAndRefusesFilesInTheWay) {
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "a/b", 0700, resolver()));
  std::ofstream(root() / "a/b/kept") << "kept";
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "a/b", 0755, resolver()));
  EXPECT_EQ(contentsOf(root() / "a/b/kept"), "kept");
  // The second call asked for 0755, but a folder that already exists keeps its mode.
  EXPECT_EQ(fs::status(root() / "a/b").permissions() & fs::perms::all, fs::perms(0700));

  std::ofstream(root() / "file") << "file";
  errno = 0;
  EXPECT_FALSE(platform::mkdirsBeneath(rootFd_, "file/sub", 0755, resolver()));
  // Either errno is accepted: entering a file as a folder gives ENOTDIR, creating a folder over it
  // gives EEXIST.
  EXPECT_TRUE(errno == ENOTDIR || errno == EEXIST) << std::strerror(errno);
  EXPECT_TRUE(fs::is_regular_file(root() / "file"));
}

TEST_P(BeneathTest, ParentIsOpenedAndLeafNamed) {
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "a/b", 0755, resolver()));
  std::string leaf;
  const int parent = platform::openParentBeneath(rootFd_, "./a//b/new.txt", leaf, resolver());
  ASSERT_GE(parent, 0) << std::strerror(errno);
  EXPECT_EQ(leaf, "new.txt");
  // The *at calls on it create in the folder named.
  const int fd = ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  ::close(parent);
  EXPECT_TRUE(fs::is_regular_file(root() / "a/b/new.txt"));

  // These paths name the root itself and leave no last component to return, hence EINVAL, although
  // openBeneath accepts such paths.
  for (const std::string& self : {std::string(), std::string("./.")}) {
    errno = 0;
    EXPECT_EQ(platform::openParentBeneath(rootFd_, self, leaf, resolver()), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_P(BeneathTest, RenameReplacesALinkInsteadOfFollowingIt) {
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "from", 0755, resolver()));
  ASSERT_TRUE(platform::mkdirsBeneath(rootFd_, "to", 0755, resolver()));
  std::ofstream(root() / "from/x") << "new";
  // Here the link is the destination's last component, which rename replaces; in the escape cases
  // it stands in the middle and is refused.
  makeLinks({{"to/y", "@/victim"}});

  ASSERT_TRUE(platform::renameBeneath(rootFd_, "from/x", "to/y", resolver())) << std::strerror(errno);

  EXPECT_FALSE(fs::exists(root() / "from/x"));
  EXPECT_FALSE(fs::is_symlink(root() / "to/y"));
  EXPECT_EQ(contentsOf(root() / "to/y"), "new");
  EXPECT_EQ(contentsOf(outside() / "victim"), "original");
}

const auto kResolvers = ::testing::Values(BeneathResolver::Automatic, BeneathResolver::Walk);
std::string resolverName(const ::testing::TestParamInfo<BeneathResolver>& info) {
  // Any value other than Automatic is named "walk", so a third resolver needs its own name here:
  // googletest rejects duplicate test names.
  return info.param == BeneathResolver::Automatic ? "automatic" : "walk";
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, kResolvers, resolverName);
// The derived suite needs its own instantiation; it does not run the tests defined on BeneathTest.
INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathEscapeTest, kResolvers, resolverName);

}  // namespace

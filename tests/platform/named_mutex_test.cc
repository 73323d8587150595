/*
 * Checks how named mutexes are created, opened, moved and released, first inside one process and
 * then against a helper process that holds or requests the same name. The tests that take a mutex
 * pass the path of a fresh folder to each call, so they share no state. The helper prints its
 * result after its attempt to create the mutex, so reading that line tells the parent that the
 * attempt is over. Further tests cover the folder's mode and owner, the folders and names that are
 * refused, and the default folder's path.
 */
#include "platform/named_mutex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// A private mutex folder per test, so the user's real mutexes are untouched.
struct MutexFolder {
  // Must stay above folder, whose initialiser calls install.root(); members are initialised in the
  // order they are declared.
  TempInstall install;
  // Just a path: nothing creates the folder here, so the first createNamedMutex has to make it,
  // and the refusal test can put something else in its place.
  std::string folder = (install.root() / "mutexes").string();
};

// Starts the helper with both pipes. It blocks reading stdin, so it keeps the mutex while that
// pipe stays open, and its stdout carries the one-word result.
ChildProcess holder(const std::string& name, const std::string& folder) {
  ChildOptions options;
  options.pipeStdin = true;
  options.pipeStdout = true;
  return ChildProcess(NAMED_MUTEX_HOLDER, {name, folder}, options);
}

TEST(NamedMutex, CreateThenOpenInOneProcess) {
  MutexFolder m;
  EXPECT_FALSE(platform::openNamedMutex("VarnoUpdate", m.folder));
  platform::NamedMutex first;
  ASSERT_EQ(platform::createNamedMutex("VarnoUpdate", first, m.folder), platform::CreateOutcome::kCreated);
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(platform::openNamedMutex("VarnoUpdate", m.folder));
  EXPECT_FALSE(platform::openNamedMutex("plork", m.folder));

  platform::NamedMutex second;
  EXPECT_EQ(platform::createNamedMutex("VarnoUpdate", second, m.folder),
            platform::CreateOutcome::kAlreadyExisted);
  // kAlreadyExisted leaves the object empty, so second can be passed to createNamedMutex again
  // below.
  EXPECT_FALSE(second.held());

  first.close();
  EXPECT_FALSE(platform::openNamedMutex("VarnoUpdate", m.folder));
  EXPECT_EQ(platform::createNamedMutex("VarnoUpdate", second, m.folder), platform::CreateOutcome::kCreated);
}

TEST(NamedMutex, MoveKeepsOwnership) {
  MutexFolder m;
  platform::NamedMutex original;
  ASSERT_EQ(platform::createNamedMutex("plork", original, m.folder), platform::CreateOutcome::kCreated);
  platform::NamedMutex moved = std::move(original);
  EXPECT_TRUE(platform::openNamedMutex("plork", m.folder));
  // Assigning an empty mutex has to release the one that moved holds. original is still in scope,
  // so the last check would also fail if the move had left a share of the mutex with it.
  moved = platform::NamedMutex();
  EXPECT_FALSE(platform::openNamedMutex("plork", m.folder));
}

// Another process holds the mutex until it closes it or is killed.
TEST(NamedMutex, HeldByAnotherProcessUntilItEnds) {
  MutexFolder m;
  // Both rounds use the same folder. mine takes the mutex at the end of round one and gives it up
  // when the loop body ends; otherwise the second child would print "exists".
  for (bool kill : {false, true}) {
    ChildProcess child = holder("plork", m.folder);
    ASSERT_TRUE(child.started());
    // Waits for the child's attempt to finish; without it the checks below could run before the
    // mutex exists.
    ASSERT_EQ(child.readLine(), "created");
    EXPECT_TRUE(platform::openNamedMutex("plork", m.folder));
    platform::NamedMutex mine;
    EXPECT_EQ(platform::createNamedMutex("plork", mine, m.folder), platform::CreateOutcome::kAlreadyExisted);

    if (kill) {
      child.kill();
    } else {
      child.closeStdin();
    }
    std::optional<ChildExit> end = child.wait();
    ASSERT_TRUE(end.has_value());
    // A child whose stdin ends returns from main, so exited is true; a killed one ends by a
    // signal, so it is false.
    EXPECT_EQ(end->exited, !kill);
    EXPECT_FALSE(platform::openNamedMutex("plork", m.folder)) << "kill=" << kill;
    EXPECT_EQ(platform::createNamedMutex("plork", mine, m.folder), platform::CreateOutcome::kCreated);
  }
}

TEST(NamedMutex, ChildSeesTheParentsMutex) {
  MutexFolder m;
  platform::NamedMutex mine;
  ASSERT_EQ(platform::createNamedMutex("VarnoUpdate", mine, m.folder), platform::CreateOutcome::kCreated);
  ChildProcess child = holder("VarnoUpdate", m.folder);
  EXPECT_EQ(child.readLine(), "exists");
}

TEST(NamedMutex, MissingFolderIsCreatedPrivate) {
  MutexFolder m;
  platform::NamedMutex mine;
  ASSERT_EQ(platform::createNamedMutex("plork", mine, m.folder), platform::CreateOutcome::kCreated);
  struct stat info {};
  // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(m.folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 keeps the set-id and sticky bits too, so the mode must be 0700 exactly.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

// A folder that someone else could have prepared is never used: creating
// fails (the launcher goes on) and opening reports no mutex.
TEST(NamedMutex, UnsafeFolderIsRefused) {
  struct Case {
    const char* what;
    void (*prepare)(const std::string& folder, const fs::path& root);
  };
  const Case cases[] = {
      {"group and others may enter",
       [](const std::string& f, const fs::path&) {
         // The mode is set by a separate chmod because the umask can remove bits from the mode a
         // new directory gets.
         fs::create_directory(f);
         ::chmod(f.c_str(), 0755);
       }},
      {"group may write",
       [](const std::string& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0770);
       }},
      {"a link to a private folder",
       [](const std::string& f, const fs::path& root) {
         // The target has the right owner and mode, which leaves the link itself as the reason to
         // refuse.
         fs::create_directory(root / "real");
         ::chmod((root / "real").c_str(), 0700);
         fs::create_directory_symlink(root / "real", f);
       }},
      {"a plain file",
       [](const std::string& f, const fs::path&) {
         std::FILE* file = std::fopen(f.c_str(), "w");
         if (file != nullptr) std::fclose(file);
       }},
      {"another user's folder",
       [](const std::string& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         // Only root may give a folder away; elsewhere the row is skipped below.
         [[maybe_unused]] int ignored = ::chown(f.c_str(), 65534, 65534);
       }},
  };
  for (const Case& c : cases) {
    MutexFolder m;
    c.prepare(m.folder, m.install.root());
    struct stat info {};
    if (std::string(c.what) == "another user's folder" &&
        (::lstat(m.folder.c_str(), &info) != 0 || info.st_uid == ::geteuid())) {
      std::printf("skipped '%s': changing a folder's owner needs root\n", c.what);
      continue;
    }
    platform::NamedMutex mine;
    EXPECT_EQ(platform::createNamedMutex("plork", mine, m.folder), platform::CreateOutcome::kFailed)
        << c.what;
    EXPECT_FALSE(mine.held()) << c.what;
    EXPECT_FALSE(platform::openNamedMutex("plork", m.folder)) << c.what;
  }
}

TEST(NamedMutex, NamesThatAreNotFileNamesFail) {
  MutexFolder m;
  // "", "." and ".." would lead to the folder itself or its parent, and a slash would lead to
  // another folder.
  for (const char* name : {"", ".", "..", "a/b", "../plork"}) {
    platform::NamedMutex mine;
    EXPECT_EQ(platform::createNamedMutex(name, mine, m.folder), platform::CreateOutcome::kFailed) << name;
    EXPECT_FALSE(platform::openNamedMutex(name, m.folder)) << name;
  }
}

TEST(NamedMutex, UserFolderNamesTheUser) {
  EXPECT_EQ(platform::namedMutexFolder(), "/tmp/.named-mutex-" + std::to_string(::geteuid()));
}

}  // namespace

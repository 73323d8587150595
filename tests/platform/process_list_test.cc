/*
 * Checks the listing of the user's processes, the lookup of executable names and the termination
 * of a process through a handle. NamedChild copies the helper program under a chosen file name and
 * starts it without arguments, so it just waits. The tests then look for its pid and name in the
 * list, or open a handle on it to kill it or wait for it.
 */
#include "platform/process_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/child_process.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

// A listing that fails is recorded as a test failure, and the search goes on over an empty list
// instead of reading a missing value.
std::vector<platform::ProcessEntry> processesNamed(const std::string& name) {
  std::optional<std::vector<platform::ProcessEntry>> all = platform::listUserProcesses();
  EXPECT_TRUE(all.has_value());
  std::vector<platform::ProcessEntry> out;
  for (const platform::ProcessEntry& e : all.value_or(std::vector<platform::ProcessEntry>{}))
    if (e.executableName == name) out.push_back(e);
  return out;
}

// Both pid and name have to match, so another process with the same executable name cannot satisfy
// a check.
bool listed(pid_t pid, const std::string& name) {
  std::vector<platform::ProcessEntry> found = processesNamed(name);
  return std::any_of(found.begin(), found.end(), [&](const auto& e) { return e.pid == pid; });
}

// A waiting child whose executable has the given file name.
struct NamedChild {
  // Returns after the child has printed "waiting". By then it is running the copied file, so the
  // list can show the new name.
  NamedChild(const fs::path& folder, const std::string& name) {
    fs::copy_file(NAMED_MUTEX_HOLDER, folder / name);
    ChildOptions options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    child.emplace((folder / name).string(), std::vector<std::string>{}, options);
    EXPECT_EQ(child->readLine(), "waiting");
  }
  // Filled in the constructor's body, since the executable has to be copied before it can start.
  std::optional<ChildProcess> child;
};

TEST(ProcessList, FindsChildByExactExecutableName) {
  TempInstall install;
  NamedChild exact(install.root(), "procname-probe");
  // Differs from the first name just in the case of one letter, so the temporary folder needs a
  // case-sensitive file system.
  NamedChild upper(install.root(), "Procname-probe");
  const pid_t pid = exact.child->pid();
  EXPECT_TRUE(listed(pid, "procname-probe"));
  EXPECT_FALSE(listed(pid, "Procname-probe"));
  EXPECT_FALSE(listed(pid, "procname-prob"));
  EXPECT_TRUE(listed(upper.child->pid(), "Procname-probe"));
  EXPECT_EQ(platform::processExecutableName(pid), "procname-probe");
}

TEST(ProcessList, NeverListsTheCurrentProcess) {
  std::optional<std::vector<platform::ProcessEntry>> all = platform::listUserProcesses();
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->empty());  // at least ctest, which started us
  for (const platform::ProcessEntry& e : *all) EXPECT_NE(e.pid, ::getpid());
  EXPECT_FALSE(platform::openProcessForTermination(::getpid()).valid());
}

// A replaced executable keeps its name: the kernel's " (deleted)" mark is
// not part of it.
TEST(ProcessList, DeletedExecutableKeepsItsName) {
  TempInstall install;
  NamedChild child(install.root(), "procname-gone");
  fs::remove(install.root() / "procname-gone");
  EXPECT_TRUE(listed(child.child->pid(), "procname-gone"));
}

TEST(ProcessList, TerminationKillsAndTheDeadAreNotListed) {
  TempInstall install;
  NamedChild victim(install.root(), "procname-victim");
  NamedChild bystander(install.root(), "procname-bystander");
  platform::ProcessHandle handle = platform::openProcessForTermination(victim.child->pid());
  ASSERT_TRUE(handle.valid());
  EXPECT_TRUE(handle.terminate());
  // Runs before the child's own wait(), so it must leave the exit status in place for the checks
  // below.
  EXPECT_TRUE(handle.waitForExit(std::chrono::seconds(10)));
  std::optional<ChildExit> end = victim.child->wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_FALSE(listed(victim.child->pid(), "procname-victim"));
  EXPECT_TRUE(bystander.child->running());
  // The handle outlives the process: a second signal fails rather than
  // reaching whoever gets the id next.
  EXPECT_FALSE(handle.terminate());
}

TEST(ProcessList, WaitingForALiveProcessTimesOut) {
  TempInstall install;
  NamedChild alive(install.root(), "procname-alive");
  platform::ProcessHandle handle = platform::openProcessForTermination(alive.child->pid());
  ASSERT_TRUE(handle.valid());
  EXPECT_FALSE(handle.waitForExit(std::chrono::milliseconds(50)));
  EXPECT_TRUE(alive.child->running());
}

TEST(ProcessList, NoSuchProcessCannotBeOpened) {
  // kill() takes 0 and negative ids as process groups, so such a value must not lead to a valid
  // handle.
  EXPECT_FALSE(platform::openProcessForTermination(0).valid());
  EXPECT_FALSE(platform::openProcessForTermination(-5).valid());
  EXPECT_EQ(platform::processExecutableName(0), "");
}

}  // namespace

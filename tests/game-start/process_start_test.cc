#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "stand_in_client.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

TEST(ProcessStart, ParametersSplitAtBlanksOnly) {
  struct Case {
    std::string parameters;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plork ", {"plork"}},
      {"goldfern 0a1b2c", {"goldfern", "0a1b2c"}},
      {"", {}},
      {"   ", {}},
      {"  a\tb   c ", {"a", "b", "c"}},
      {"\"a b\"", {"\"a", "b\""}},
      {"$(id);`x`|y>z", {"$(id);`x`|y>z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::splitParameters(c.parameters), c.expected) << c.parameters;
}

// A folder of PATH outside the installation, set for the test's lifetime.
class ProcessStartSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("PATH");
    hadPath_ = previous != nullptr;
    if (hadPath_) previousPath_ = previous;
    searched_ = install_.path("elsewhere/bin");
    fs::create_directories(searched_);
    ::setenv("PATH", ("/nonexistent::" + searched_.string()).c_str(), 1);
  }
  void TearDown() override {
    if (hadPath_) {
      ::setenv("PATH", previousPath_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  TempInstall install_;
  fs::path searched_;
  bool hadPath_ = false;
  std::string previousPath_;
};

TEST_F(ProcessStartSearch, BareNameFromInstallationFirstThenPath) {
  placeStandInClient(install_.path("game-local"));
  placeStandInClient(searched_ / "game-searched");
  placeStandInClient(install_.path("game-both"));
  placeStandInClient(searched_ / "game-both");
  install_.write("game-notes", "not a program");  // not executable
  placeStandInClient(searched_ / "game-notes");
  fs::create_directory(install_.path("game-folder"));

  const std::string here = fs::current_path().string();
  struct Case {
    std::string program;
    std::string expected;
  };
  const Case cases[] = {
      {"game-local", here + "/game-local"},
      {"game-searched", (searched_ / "game-searched").string()},
      {"game-both", here + "/game-both"},
      {"game-notes", (searched_ / "game-notes").string()},
      {"game-folder", ""},
      {"game-missing", ""},
      {"", ""},
      {"sub/game-missing", "sub/game-missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::resolveProgram(c.program), c.expected) << c.program;
}

TEST_F(ProcessStartSearch, ProgramFoundOnPathRunsInTheCurrentDirectory) {
  placeStandInClient(searched_ / "game-searched");
  ASSERT_TRUE(platform::startDetached("game-searched", {"one", "two words"}));
  std::optional<ClientRecord> record = waitForClientRecord(install_.root());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->exe, fs::canonical(searched_ / "game-searched").string());
  EXPECT_EQ(record->cwd, fs::canonical(install_.root()).string());
  EXPECT_EQ(record->args, (std::vector<std::string>{"one", "two words"}));
  EXPECT_TRUE(hasNoChildProcess());
}

TEST_F(ProcessStartSearch, WhatCannotBeExecutedIsReportedAsFailure) {
  install_.write("notes.txt", "#!/bin/sh\ntouch started\n");  // not executable
  fs::create_directory(install_.path("folder"));
  install_.write("bad-format", "neither a script nor a program\n");
  fs::permissions(install_.path("bad-format"), fs::perms::owner_all, fs::perm_options::add);
  const char* programs[] = {"game-missing", "./notes.txt", "./folder", "./bad-format",
                            "/nonexistent/VarnoMain.exe"};
  for (const char* program : programs) {
    EXPECT_FALSE(platform::startDetached(program, {})) << program;
  }
  EXPECT_TRUE(hasNoChildProcess());
  EXPECT_FALSE(install_.exists("started"));
}

// The failure's errno comes back from the started process, so the caller
// can say why.
TEST_F(ProcessStartSearch, FailureCarriesItsErrno) {
  install_.write("notes.txt", "#!/bin/sh\ntouch started\n");
  fs::create_directory(install_.path("folder"));
  install_.write("bad-format", "neither a script nor a program\n");
  fs::permissions(install_.path("bad-format"), fs::perms::owner_all, fs::perm_options::add);
  install_.write("bad-interpreter", "#!/nonexistent/sh\n");
  fs::permissions(install_.path("bad-interpreter"), fs::perms::owner_all, fs::perm_options::add);
  struct Case {
    const char* program;
    int error;
  };
  const Case cases[] = {
      {"game-missing", ENOENT},
      {"./notes.txt", EACCES},
      {"./folder", EACCES},
      {"./bad-format", ENOEXEC},
      {"/nonexistent/VarnoMain.exe", ENOENT},
      {"./bad-interpreter", ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::startDetachedProgram(c.program, {}), c.error) << c.program;
  }
  EXPECT_TRUE(hasNoChildProcess());
  EXPECT_FALSE(install_.exists("started"));
}

// The PATH-only lookup never finds what lies in the current directory (the
// installation), not even through an empty or relative entry of PATH.
TEST_F(ProcessStartSearch, SearchPathOnlyNeverLooksInTheCurrentDirectory) {
  placeStandInClient(install_.path("runner-local"));
  placeStandInClient(searched_ / "runner-searched");
  placeStandInClient(install_.path("runner-both"));
  placeStandInClient(searched_ / "runner-both");
  ::setenv("PATH", ("/nonexistent::.:elsewhere/bin:" + searched_.string()).c_str(), 1);
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"runner-local", ""},
      {"runner-searched", (searched_ / "runner-searched").string()},
      {"runner-both", (searched_ / "runner-both").string()},
      {"elsewhere/bin/runner-searched", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::findOnSearchPath(c.name), c.expected) << c.name;

  platform::DetachedStartOptions options;
  options.searchPathOnly = true;
  EXPECT_EQ(platform::startDetachedProgram("runner-local", {}, options), ENOENT);
  EXPECT_FALSE(install_.exists(kClientRecord));
  ASSERT_EQ(platform::startDetachedProgram("runner-searched", {"x"}, options), 0);
  std::optional<ClientRecord> record = waitForClientRecord(install_.root());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->exe, fs::canonical(searched_ / "runner-searched").string());
  EXPECT_EQ(record->args, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(hasNoChildProcess());
}

// Standard input is /dev/null; output and errors the caller's descriptor,
// else /dev/null, even when the launcher itself runs with its standard
// streams closed (the descriptors it opens then take those numbers).
TEST(ProcessStart, StandardStreamsAreNotTheLaunchers) {
  TempInstall install;
  placeStandInClient(install.path("VarnoMain.exe"));
  ASSERT_TRUE(platform::startDetached("VarnoMain.exe", {}));
  std::optional<ClientRecord> record = waitForClientRecord(install.root());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->stdinTarget, "/dev/null");
  EXPECT_EQ(record->stdoutTarget, "/dev/null");
  EXPECT_EQ(record->stderrTarget, "/dev/null");
  fs::remove(install.path(kClientRecord));

  const fs::path log = install.path("client.log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  platform::DetachedStartOptions options;
  options.outputFd = fd;
  ASSERT_EQ(platform::startDetachedProgram("VarnoMain.exe", {}, options), 0);
  record = waitForClientRecord(install.root());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->stdinTarget, "/dev/null");
  EXPECT_EQ(record->stdoutTarget, fs::canonical(log).string());
  EXPECT_EQ(record->stderrTarget, fs::canonical(log).string());
  // The caller's descriptor is still its own, and open.
  EXPECT_EQ(::write(fd, "caller\n", 7), 7);
  ::close(fd);
  EXPECT_EQ(install.read("client.log"), "stand-in client output\nstand-in client errors\ncaller\n");
  fs::remove(install.path(kClientRecord));

  // In a child whose standard streams are closed, /dev/null and the pipe
  // come back as 0, 1 and 2; the started program must still get /dev/null
  // on all three.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    ::_exit(platform::startDetached("VarnoMain.exe", {}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  record = waitForClientRecord(install.root());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->stdinTarget, "/dev/null");
  EXPECT_EQ(record->stdoutTarget, "/dev/null");
  EXPECT_EQ(record->stderrTarget, "/dev/null");
  EXPECT_TRUE(hasNoChildProcess());
}

// While the started program still runs, the start has returned, the
// program is in a session of its own and is no child of ours.
TEST(ProcessStart, StartedProgramIsDetachedAndNotWaitedFor) {
  TempInstall install;
  placeStandInClient(install.path("VarnoMain.exe"));
  install.write(kClientHold, "");
  ASSERT_TRUE(platform::startProgram(L"VarnoMain.exe", L"plork "));

  std::optional<ClientRecord> record = waitForClientRecord(install.root());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, (std::vector<std::string>{"plork"}));
  EXPECT_NE(record->pid, ::getpid());
  EXPECT_NE(record->sid, ::getsid(0));
  EXPECT_TRUE(hasNoChildProcess());

  // Still running (held), not a zombie: the start did not wait for it.
  std::ifstream stat("/proc/" + std::to_string(record->pid) + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  // Sleeping between its polls of the hold file, or running one on a busy
  // machine; never a zombie ("Z") or gone.
  EXPECT_TRUE(state == "S" || state == "R" || state == "D") << "state " << state;
  fs::remove(install.path(kClientHold));
}

}  // namespace

#include "platform/process_start.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// The game start of a Windows game client through the operator's runner,
// the log lines of a start that fails, and where the started program's
// standard streams lead. The runner here is the stand-in client itself,
// which records its arguments and environment as any client would.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "open_token.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "shell/game_start.h"
#include "shell/interface_handler.h"
#include "stand_in_client.h"
#include "support/recording_ui.h"
#include "support/temp_install.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey = "QmVtzRkaPwLsYhBnEcJuDgXoFiT";
const char* const kMarkName = "STAND_IN_MARK";
const char* const kMarkValue = "launcher environment";

// The first bytes of a Windows program: the "MZ" header and the usual stub
// text; nothing a Linux kernel executes.
const std::string kWindowsStub =
    std::string("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00", 16) +
    "This program cannot be run in DOS mode.\r\r\n$";

std::tm sampleTime() {
  std::tm time{};
  time.tm_year = 124;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 17;
  time.tm_min = 9;
  return time;
}

void makeExecutable(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
}

void placeWindowsClient(const TempInstall& install, const std::string& relative, bool executable) {
  install.write(relative, kWindowsStub);
  if (executable) makeExecutable(install.path(relative));
}

// True when the kernel was told to run "MZ" programs itself (binfmt_misc
// with a wine-like handler); then a Windows client starts even without a
// runner, and the cases that expect it not to cannot be made here.
bool kernelRunsWindowsPrograms() {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/sys/fs/binfmt_misc", error)) {
    std::ifstream in(entry.path());
    bool enabled = false;
    bool windows = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "enabled") enabled = true;
      if (line.rfind("magic 4d5a", 0) == 0) windows = true;
    }
    if (enabled && windows) return true;
  }
  return false;
}

// PATH set to one folder outside the installation, and the environment
// mark, for the test's lifetime.
class WindowsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C");
    const char* previous = std::getenv("PATH");
    hadPath_ = previous != nullptr;
    if (hadPath_) previousPath_ = previous;
    searched_ = fs::path(install_.root()).parent_path() / (install_.root().filename().string() + "-bin");
    fs::create_directories(searched_);
    ::setenv("PATH", ("/nonexistent:" + searched_.string()).c_str(), 1);
    ::setenv(kMarkName, kMarkValue, 1);
  }
  void TearDown() override {
    if (hadPath_) {
      ::setenv("PATH", previousPath_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    ::unsetenv(kMarkName);
    std::error_code ignored;
    fs::remove_all(searched_, ignored);
  }

  GameStartContext context(const std::vector<std::string>& extra, InterfaceHandler* log) const {
    GameStartContext context;
    context.launcherArguments = {"/opt/game/launcher", "varno"};
    context.launcherArguments.insert(context.launcherArguments.end(), extra.begin(), extra.end());
    context.tokenKey = kKey;
    context.localTime = sampleTime();
    context.sixtyFourBitSystem = true;
    context.log = log;
    return context;
  }

  TempInstall install_;
  fs::path searched_;  // the one folder of PATH
  bool hadPath_ = false;
  std::string previousPath_;
};

TEST_F(WindowsClient, WindowsProgramIsRecognisedByItsFirstTwoBytes) {
  install_.write("pe.exe", kWindowsStub);
  install_.write("mz-only", "MZ");
  install_.write("m-only", "M");
  install_.write("lower", "mz rest");
  install_.write("script", "#!/bin/sh\n");
  install_.write("empty", "");
  fs::create_directory(install_.path("folder"));
  fs::create_symlink("pe.exe", install_.path("link-to-pe"));
  ASSERT_EQ(::mkfifo(install_.path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool windows;
  };
  const Case cases[] = {
      {"pe.exe", true},  {"mz-only", true}, {"link-to-pe", true}, {"m-only", false}, {"lower", false},
      {"script", false}, {"empty", false},  {"folder", false},    {"fifo", false},   {"missing", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isWindowsProgram(install_.path(c.name).string()), c.windows) << c.name;
  EXPECT_FALSE(isWindowsProgram(STAND_IN_GAME_CLIENT));
}

// The runner gets its own arguments, the client's absolute path and the
// client's arguments (the launch token among them), in the installation
// folder and with the launcher's environment.
TEST_F(WindowsClient, RunnerStartsTheWindowsClientWithItsArguments) {
  struct Case {
    const char* name;
    const char* client;     // below the installation
    bool clientExecutable;  // a Windows client unpacked from an archive often is not
    const char* runner;     // "<bin>/" stands for the PATH folder, "<install>/" for the installation
    std::vector<std::string> runnerArguments;
    std::vector<std::string> extra;  // launcher arguments after "varno"
  };
  const Case cases[] = {
      {"bare client, runner by absolute path", "VarnoMain.exe", false, "<bin>/fake-wine", {}, {"abc"}},
      {"bare client, runner on PATH, arguments", "VarnoMain.exe", true, "fake-wine", {"--bottle", "a'b"}, {}},
      {"x64 build, sealed argument", "Bin/x64/VarnoMain.exe", false, "fake-wine", {"-x"}, {"user-42"}},
      {"runner inside the installation by absolute path",
       "VarnoMain.exe",
       false,
       "<install>/tools/run",
       {},
       {"abc"}},
  };
  // Placed once: the runner of one case may still be ending when the next
  // begins, and a running program's file cannot be written.
  placeStandInClient(searched_ / "fake-wine");
  placeStandInClient(install_.path("tools/run"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_.path("Bin"));
    fs::remove(install_.path("VarnoMain.exe"));
    fs::remove(install_.path(kClientRecord));
    placeWindowsClient(install_, c.client, c.clientExecutable);
    std::string runner = c.runner;
    if (runner.rfind("<bin>/", 0) == 0) runner = (searched_ / runner.substr(6)).string();
    if (runner.rfind("<install>/", 0) == 0) runner = install_.path(runner.substr(10)).string();

    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    GameStartContext start = context(c.extra, &handler);
    start.runner = runner;
    start.runnerArguments = c.runnerArguments;
    ASSERT_TRUE(startGameWith(start));

    std::optional<ClientRecord> record = waitForClientRecord(install_.root());
    ASSERT_TRUE(record.has_value());
    const std::string runnerFile =
        runner.find('/') == std::string::npos ? (searched_ / runner).string() : runner;
    EXPECT_EQ(record->exe, fs::canonical(runnerFile).string());
    EXPECT_EQ(record->cwd, fs::canonical(install_.root()).string());
    std::vector<std::string> expected = c.runnerArguments;
    expected.push_back(platform::narrow(workPath(platform::widen(c.client))));
    expected.push_back("plork");
    ASSERT_EQ(record->args.size(), expected.size() + c.extra.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(record->args[i], expected[i]) << i;
    if (!c.extra.empty() && c.extra[0].find('-') != std::string::npos) {
      EXPECT_EQ(openToken(record->args.back(), kKey), c.extra[0] + "/202403051709");
    } else if (!c.extra.empty()) {
      EXPECT_EQ(record->args.back(), c.extra[0]);
    }
    EXPECT_EQ(record->env, (std::vector<std::string>{std::string(kMarkName) + "=" + kMarkValue}));
    EXPECT_EQ(record->stdinTarget, "/dev/null");
    EXPECT_EQ(record->stdoutTarget, fs::canonical(install_.path("launcher/game-client.log")).string());
    EXPECT_EQ(record->stderrTarget, record->stdoutTarget);
    EXPECT_TRUE(ui->logLines().empty());
    EXPECT_TRUE(hasNoChildProcess());
  }
}

// Without a runner a Windows client does not start (this kernel has no
// handler for it), and one line says which setting would start it.
TEST_F(WindowsClient, WithoutRunnerTheStartFailsNamingTheSetting) {
  if (kernelRunsWindowsPrograms()) GTEST_SKIP() << "binfmt_misc runs \"MZ\" programs on this machine";
  struct Case {
    const char* name;
    const char* client;
    bool executable;
    const wchar_t* reason;
  };
  const Case cases[] = {
      {"bare, executable", "VarnoMain.exe", true, L"(Exec format error)."},
      {"x64 build, executable", "Bin/x64/VarnoMain.exe", true, L"(Exec format error)."},
      // Not executable and not on PATH either: the lookup finds nothing.
      {"bare, not executable", "VarnoMain.exe", false, L"(No such file or directory)."},
      {"x64 build, not executable", "Bin/x64/VarnoMain.exe", false, L"(Permission denied)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_.path("Bin"));
    fs::remove(install_.path("VarnoMain.exe"));
    placeWindowsClient(install_, c.client, c.executable);
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    EXPECT_FALSE(startGameWith(context({"abc"}, &handler)));

    std::vector<std::wstring> lines = ui->logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"The game client " + workPath(platform::widen(c.client)) +
                            L" is a Windows program; set game.runner in launcher/operator.cfg to start it " +
                            c.reason);
    EXPECT_FALSE(install_.exists(kClientRecord));
    EXPECT_TRUE(hasNoChildProcess());
  }
}

// A runner that cannot be started: the start fails and the line names the
// runner and the reason. A bare name is looked up on PATH only, never in
// the installation folder.
TEST_F(WindowsClient, RunnerThatCannotBeStartedIsLoggedWithTheReason) {
  placeWindowsClient(install_, "VarnoMain.exe", false);
  placeStandInClient(install_.path("only-in-installation"));
  install_.write("not-executable", "#!/bin/sh\ntouch started\n");
  install_.write("bad-format", "neither a script nor a program\n");
  makeExecutable(install_.path("bad-format"));
  struct Case {
    std::string runner;
    const wchar_t* reason;
  };
  const Case cases[] = {
      {"/nonexistent/wine", L"No such file or directory"},
      {"no-such-runner", L"No such file or directory"},
      {"only-in-installation", L"No such file or directory"},
      {install_.path("not-executable").string(), L"Permission denied"},
      {install_.path("bad-format").string(), L"Exec format error"},
      {install_.root().string(), L"Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runner);
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    GameStartContext start = context({}, &handler);
    start.runner = c.runner;
    EXPECT_FALSE(startGameWith(start));
    std::vector<std::wstring> lines = ui->logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"The game client runner " + platform::widen(c.runner) +
                            L" (game.runner in launcher/operator.cfg) cannot be started: " + c.reason + L".");
    EXPECT_FALSE(install_.exists(kClientRecord));
    EXPECT_FALSE(install_.exists("started"));
    EXPECT_TRUE(hasNoChildProcess());
  }
}

// A client the kernel runs (a program or a script) starts directly, as
// without a runner: the runner is only for Windows programs.
TEST_F(WindowsClient, NativeClientStartsDirectlyWithARunnerConfigured) {
  placeStandInClient(searched_ / "fake-wine");
  struct Case {
    const char* name;
    bool script;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"program", false, {"plork", "abc"}},
      {"script", true, {"from-script", "plork", "abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(install_.path(kClientRecord));
    fs::remove(install_.path("Bin/x64/VarnoMain.exe"));
    if (c.script) {
      install_.write("Bin/x64/VarnoMain.exe",
                     std::string("#!/bin/sh\nexec '") + STAND_IN_GAME_CLIENT + "' from-script \"$@\"\n");
      makeExecutable(install_.path("Bin/x64/VarnoMain.exe"));
    } else {
      placeStandInClient(install_.path("Bin/x64/VarnoMain.exe"));
    }
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    GameStartContext start = context({"abc"}, &handler);
    start.runner = "fake-wine";
    start.runnerArguments = {"--bottle"};
    ASSERT_TRUE(startGameWith(start));
    std::optional<ClientRecord> record = waitForClientRecord(install_.root());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->args, c.expected);
    const std::string started = c.script ? fs::canonical(STAND_IN_GAME_CLIENT).string()
                                         : fs::canonical(install_.path("Bin/x64/VarnoMain.exe")).string();
    EXPECT_EQ(record->exe, started);
    EXPECT_TRUE(ui->logLines().empty());
    EXPECT_TRUE(hasNoChildProcess());
  }
}

// A client that is no Windows program and cannot be started is logged with
// the reason, where it used to fail silently.
TEST_F(WindowsClient, ClientThatCannotBeStartedIsLoggedWithTheReason) {
  struct Case {
    const char* name;
    const char* file;  // what is written, nullptr: nothing
    bool executable;
    bool bin;
    std::wstring line;
  };
  const std::wstring x64 = workPath(L"Bin/x64/VarnoMain.exe");
  const Case cases[] = {
      {"missing x64 build", nullptr, false, true,
       L"The game client " + x64 + L" cannot be started: No such file or directory."},
      {"not executable", "#!/bin/sh\n", false, true,
       L"The game client " + x64 + L" cannot be started: Permission denied."},
      {"unknown format", "plain text\n", true, true,
       L"The game client " + x64 + L" cannot be started: Exec format error."},
      {"bare name found nowhere", nullptr, false, false,
       L"The game client VarnoMain.exe cannot be started: No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_.path("Bin"));
    if (c.bin) fs::create_directories(install_.path("Bin/x64"));
    if (c.file != nullptr) {
      install_.write("Bin/x64/VarnoMain.exe", c.file);
      if (c.executable) makeExecutable(install_.path("Bin/x64/VarnoMain.exe"));
    }
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    GameStartContext start = context({}, &handler);
    start.runner = "fake-wine";
    EXPECT_FALSE(startGameWith(start));
    EXPECT_EQ(ui->logLines(), (std::vector<std::wstring>{c.line}));
    EXPECT_TRUE(hasNoChildProcess());
  }
}

// Reads fd until end-of-file; false when it does not come before deadline.
bool readToEnd(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int events = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (events < 0 && errno == EINTR) continue;
    if (events <= 0) return false;
    char buffer[512];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// A launcher whose output a script reads through pipes: the pipes end when
// the launcher does, while the game client (held running) still runs; the
// client's lines are in launcher/game-client.log instead, emptied at each
// start.
TEST_F(WindowsClient, ClientOutputDoesNotKeepTheLaunchersStreamsOpen) {
  placeStandInClient(searched_ / "fake-wine");
  struct Case {
    const char* name;
    bool windows;
  };
  const Case cases[] = {{"program started directly", false}, {"Windows client through the runner", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(install_.path(kClientRecord));
    // Unlinked rather than overwritten: the client of the case before may
    // still be running from it.
    fs::remove(install_.path("VarnoMain.exe"));
    if (c.windows) {
      placeWindowsClient(install_, "VarnoMain.exe", false);
    } else {
      placeStandInClient(install_.path("VarnoMain.exe"));
    }
    install_.write("launcher/game-client.log", "left from an earlier start\n");
    install_.write(kClientHold, "");
    GameStartContext start = context({}, nullptr);
    start.runner = "fake-wine";

    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      // The launcher: this test process's copy, with the pipes as its
      // standard output and error.
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      bool started = startGameWith(start);
      static const char line[] = "launcher output\n";
      ssize_t written = ::write(1, line, sizeof line - 1);
      ::_exit(started && written == static_cast<ssize_t>(sizeof line - 1) ? 0 : 1);
    }
    ::close(out[1]);
    ::close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string launcherOut;
    std::string launcherErr;
    bool outEnded = readToEnd(out[0], launcherOut, deadline);
    bool errEnded = readToEnd(err[0], launcherErr, deadline);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(outEnded) << "the launcher's standard output stayed open";
    EXPECT_TRUE(errEnded) << "the launcher's standard error stayed open";
    EXPECT_EQ(launcherOut, "launcher output\n");
    EXPECT_EQ(launcherErr, "");

    std::optional<ClientRecord> record = waitForClientRecord(install_.root());
    ASSERT_TRUE(record.has_value());
    // Still held, so the pipes ended while it ran.
    EXPECT_TRUE(install_.exists(kClientHold));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(record->pid)));
    EXPECT_EQ(install_.read("launcher/game-client.log"), "stand-in client output\nstand-in client errors\n");
    fs::remove(install_.path(kClientHold));
    EXPECT_TRUE(hasNoChildProcess());
  }
}

// The output file is written through no symbolic link, and only when it
// is a regular file: a link, FIFO or folder planted in its place is left
// as it is, the start goes on with the output discarded, and the log says
// why.
TEST_F(WindowsClient, OutputFileThatIsNoPlainFileIsLeftAlone) {
  placeStandInClient(install_.path("VarnoMain.exe"));
  const fs::path outside = fs::path(searched_) / "outside.txt";
  const std::string log = install_.path("launcher/game-client.log").string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    const wchar_t* reason;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(outside, log); }, L"Too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, L"not a regular file (a FIFO)"},
      {"folder", [&] { fs::create_directory(log); }, L"not a regular file (a folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(install_.path(kClientRecord));
    fs::remove_all(log);
    { std::ofstream(outside) << "not the launcher's\n"; }
    c.plant();
    auto ui = std::make_shared<RecordingUI>();
    InterfaceHandler handler(ui);
    ASSERT_TRUE(startGameWith(context({}, &handler)));
    std::optional<ClientRecord> record = waitForClientRecord(install_.root());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->stdoutTarget, "/dev/null");
    EXPECT_EQ(record->stderrTarget, "/dev/null");
    std::ifstream in(outside);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "not the launcher's");
    EXPECT_EQ(ui->logLines(),
              (std::vector<std::wstring>{
                  std::wstring(L"The game client's output is discarded: launcher/game-client.log "
                               L"cannot be opened (") +
                  c.reason + L")."}));
    EXPECT_TRUE(hasNoChildProcess());
  }
}

}  // namespace

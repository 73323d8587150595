// The process services against the real Windows calls: named mutexes seen
// across processes, the process list and termination, starting programs
// with arguments that come back unchanged, and the command line.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/command_line.h"
#include "platform/current_directory.h"
#include "platform/named_mutex.h"
#include "platform/process_list.h"
#include "platform/process_start.h"
#include "platform/text_encoding.h"
#include "support/temp_install.h"
#include "windows_child.h"

namespace {

namespace fs = std::filesystem;

// A program built beside this test.
fs::path besideTest(const wchar_t* name) {
  wchar_t self[MAX_PATH * 4];
  DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return fs::path(std::wstring(self, length)).parent_path() / name;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until file holds the echo's whole answer (it ends with "end").
std::string waitForEcho(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string text = contentsOf(file);
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "end") == 0)
      return text.substr(0, text.size() - 3);
    if (std::chrono::steady_clock::now() > deadline) return "(no answer: " + text + ")";
    ::Sleep(20);
  }
}

WindowsChild holder(const std::wstring& name, const std::wstring& folder = L"") {
  std::vector<std::wstring> arguments{name};
  if (!folder.empty()) arguments.push_back(folder);
  return WindowsChild(besideTest(L"named_mutex_holder.exe").wstring(), arguments);
}

// The launcher's own names, in the session's namespace: the Wine prefix of
// the test run is fresh, so nothing else holds them.
TEST(WindowsNamedMutex, SecondProcessSeesTheLaunchersMutex) {
  platform::NamedMutex mine;
  ASSERT_EQ(platform::createNamedMutex("VarnoUpdate", mine), platform::CreateOutcome::kCreated);
  EXPECT_TRUE(mine.held());
  WindowsChild second = holder(L"VarnoUpdate");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.readLine(), "exists");
  mine.close();
  EXPECT_FALSE(platform::openNamedMutex("VarnoUpdate"));
}

TEST(WindowsNamedMutex, ProcessHoldingTheGameMutexIsSeenUntilItEnds) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "ended");
    WindowsChild game = holder(L"plork");
    ASSERT_TRUE(game.started());
    ASSERT_EQ(game.readLine(), "created");
    EXPECT_TRUE(platform::openNamedMutex("plork"));
    platform::NamedMutex mine;
    EXPECT_EQ(platform::createNamedMutex("plork", mine), platform::CreateOutcome::kAlreadyExisted);
    EXPECT_FALSE(mine.held());
    if (kill) {
      game.kill();
    } else {
      game.closeStdin();
    }
    std::optional<DWORD> code = game.wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, kill ? 99u : 0u);
    EXPECT_FALSE(platform::openNamedMutex("plork"));
    EXPECT_EQ(platform::createNamedMutex("plork", mine), platform::CreateOutcome::kCreated);
  }
}

TEST(WindowsNamedMutex, OneProcessAndPrivateLabels) {
  const std::string label = "launcher-test-" + std::to_string(::GetCurrentProcessId());
  // A name no other test uses: tests of the same build run at once, and one
  // of them may hold the plain "VarnoUpdate".
  const std::string unshared = "VarnoUpdate-" + std::to_string(::GetCurrentProcessId());
  platform::NamedMutex labelled;
  ASSERT_EQ(platform::createNamedMutex(unshared, labelled, label), platform::CreateOutcome::kCreated);
  // A label is a namespace of its own: the plain name is not taken.
  EXPECT_FALSE(platform::openNamedMutex(unshared));
  labelled.close();

  platform::NamedMutex first;
  ASSERT_EQ(platform::createNamedMutex("VarnoUpdate", first, label), platform::CreateOutcome::kCreated);
  EXPECT_TRUE(platform::openNamedMutex("VarnoUpdate", label));
  platform::NamedMutex second;
  EXPECT_EQ(platform::createNamedMutex("VarnoUpdate", second, label),
            platform::CreateOutcome::kAlreadyExisted);
  platform::NamedMutex moved = std::move(first);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  moved.close();
  EXPECT_FALSE(platform::openNamedMutex("VarnoUpdate", label));
  EXPECT_EQ(platform::createNamedMutex("VarnoUpdate", second, label), platform::CreateOutcome::kCreated);

  // A path as the label, as the tests of the other systems pass one.
  const std::string path = "C:\\users\\x\\Temp\\mutexes";
  platform::NamedMutex third;
  ASSERT_EQ(platform::createNamedMutex("plork", third, path), platform::CreateOutcome::kCreated);
  WindowsChild child = holder(L"plork", platform::widen(path));
  EXPECT_EQ(child.readLine(), "exists");
}

TEST(WindowsNamedMutex, NamesThatAreNotPlainNamesFail) {
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "Global\\plork", "Local\\plork"}) {
    platform::NamedMutex mine;
    EXPECT_EQ(platform::createNamedMutex(name, mine), platform::CreateOutcome::kFailed) << name;
    EXPECT_FALSE(mine.held()) << name;
    EXPECT_FALSE(platform::openNamedMutex(name)) << name;
  }
  EXPECT_EQ(platform::namedMutexFolder(), "");
}

// A waiting child whose executable has the given file name.
WindowsChild namedChild(const fs::path& folder, const std::wstring& name) {
  fs::copy_file(besideTest(L"named_mutex_holder.exe"), folder / name);
  return WindowsChild((folder / name).wstring(), {});
}

bool listed(DWORD pid, const std::string& name) {
  std::optional<std::vector<platform::ProcessEntry>> all = platform::listUserProcesses();
  EXPECT_TRUE(all.has_value());
  return std::any_of(all->begin(), all->end(), [&](const platform::ProcessEntry& e) {
    return static_cast<DWORD>(e.pid) == pid && platform::sameExecutableName(e.executableName, name);
  });
}

TEST(WindowsProcessList, FindsTheChildByItsExecutableName) {
  TempInstall install;
  WindowsChild probe = namedChild(install.root(), L"launcher-probe.exe");
  ASSERT_TRUE(probe.started());
  ASSERT_EQ(probe.readLine(), "waiting");
  EXPECT_TRUE(listed(probe.pid(), "launcher-probe.exe"));
  EXPECT_TRUE(listed(probe.pid(), "LAUNCHER-PROBE.EXE"));  // file names there ignore case
  EXPECT_FALSE(listed(probe.pid(), "launcher-probe"));
  EXPECT_TRUE(platform::sameExecutableName(platform::processExecutableName(static_cast<pid_t>(probe.pid())),
                                           "launcher-probe.exe"));
  EXPECT_EQ(platform::executableFileName("launcher"), "launcher.exe");
}

TEST(WindowsProcessList, NeverListsTheCurrentProcess) {
  std::optional<std::vector<platform::ProcessEntry>> all = platform::listUserProcesses();
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->empty());
  for (const platform::ProcessEntry& e : *all) EXPECT_NE(static_cast<DWORD>(e.pid), ::GetCurrentProcessId());
  EXPECT_FALSE(platform::openProcessForTermination(static_cast<pid_t>(::GetCurrentProcessId())).valid());
  EXPECT_FALSE(platform::openProcessForTermination(0).valid());
  EXPECT_FALSE(platform::openProcessForTermination(-5).valid());
}

TEST(WindowsProcessList, TerminationEndsTheOtherLauncherOnly) {
  TempInstall install;
  WindowsChild victim = namedChild(install.root(), L"launcher.exe");
  WindowsChild bystander = namedChild(install.root(), L"bystander.exe");
  ASSERT_EQ(victim.readLine(), "waiting");
  ASSERT_EQ(bystander.readLine(), "waiting");
  platform::ProcessHandle handle = platform::openProcessForTermination(static_cast<pid_t>(victim.pid()));
  ASSERT_TRUE(handle.valid());
  EXPECT_FALSE(handle.waitForExit(std::chrono::milliseconds(50)));
  EXPECT_TRUE(handle.terminate());
  EXPECT_TRUE(handle.waitForExit(std::chrono::seconds(30)));
  std::optional<DWORD> code = victim.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1u);  // never 0, which would read as success
  EXPECT_FALSE(listed(victim.pid(), "launcher.exe"));
  EXPECT_TRUE(bystander.running());
  // The handle outlives the process: a second termination fails rather
  // than reaching whoever gets the id next.
  EXPECT_FALSE(handle.terminate());
}

// Arguments that a careless join would split, merge or change; each comes
// back exactly through the started program's CommandLineToArgvW.
const std::vector<std::string> kHardArguments = {
    "plain",       "two words", "",       "tab\there", "quote\"inside", "\"quoted\"", "trailing\\",
    "back\\slash", "\\\\share", "a\\\"b", "ends\\\\",  "%PATH%",        "&|<>^",      "x y\\"};

TEST(WindowsProcessStart, ArgumentsArriveUnchanged) {
  TempInstall install;
  const fs::path echo = besideTest(L"argument_echo.exe");
  const fs::path answer = install.path("answer.bin");
  std::vector<std::string> arguments{platform::narrow(answer.wstring())};
  arguments.insert(arguments.end(), kHardArguments.begin(), kHardArguments.end());
  ASSERT_EQ(platform::startDetachedProgram(platform::narrow(echo.wstring()), arguments), 0);
  std::vector<std::string> got = platform::splitCommandLineBlock(waitForEcho(answer));
  EXPECT_EQ(got, kHardArguments);
}

TEST(WindowsProcessStart, OutputGoesToTheChosenFile) {
  TempInstall install;
  const fs::path log = install.path("client.log");
  int fd = ::_wopen(log.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  platform::DetachedStartOptions options;
  options.outputFd = fd;
  int started = platform::startDetachedProgram(platform::narrow(besideTest(L"argument_echo.exe").wstring()),
                                               {"-", "token"}, options);
  ::_close(fd);  // the program has its own copy
  ASSERT_EQ(started, 0);
  EXPECT_EQ(waitForEcho(log), std::string("token\0", 6));
}

TEST(WindowsProcessStart, ProgramsThatCannotStart) {
  TempInstall install;
  install.write("not-a-program.exe", "text, not a program");
  EXPECT_EQ(platform::startDetachedProgram("no-such-program-anywhere.exe", {}), ENOENT);
  EXPECT_NE(platform::startDetachedProgram(platform::narrow(install.path("not-a-program.exe").wstring()), {}),
            0);
  EXPECT_NE(platform::startDetachedProgram(platform::narrow(install.path("missing.exe").wstring()), {}), 0);
  // A bare name in the installation is not taken when only PATH counts.
  fs::copy_file(besideTest(L"argument_echo.exe"), install.path("echo-local.exe"));
  platform::DetachedStartOptions options;
  options.searchPathOnly = true;
  EXPECT_EQ(platform::startDetachedProgram("echo-local.exe", {"-"}, options), ENOENT);
  EXPECT_EQ(platform::resolveProgram("echo-local.exe"),
            platform::currentDirectoryNarrow() + "\\echo-local.exe");
  EXPECT_EQ(platform::findOnSearchPath("echo-local.exe"), "");
}

// The shell's start: the parameters text reaches the program as its
// command line after its name.
TEST(WindowsProcessStart, ShellStartPassesTheParameters) {
  TempInstall install;
  const fs::path answer = install.path("shell-answer.bin");
  const std::wstring parameters = L"\"" + answer.wstring() + L"\" plork 0a1b2c";
  ASSERT_TRUE(platform::startProgram(besideTest(L"argument_echo.exe").wstring(), parameters));
  EXPECT_EQ(platform::splitCommandLineBlock(waitForEcho(answer)),
            (std::vector<std::string>{"plork", "0a1b2c"}));
  EXPECT_FALSE(platform::startProgram(install.path("missing.exe").wstring(), L""));
}

TEST(WindowsCommandLine, OwnArgumentsBeginWithTheProgram) {
  std::vector<std::string> arguments = platform::processArguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_TRUE(platform::sameExecutableName(fs::path(platform::widen(arguments[0])).filename().string(),
                                           "platform_windows_tests.exe"))
      << arguments[0];
}

}  // namespace

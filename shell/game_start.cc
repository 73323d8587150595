#include "shell/game_start.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "engine/installation_writes.h"
#include "platform/file_bytes.h"
#include "platform/file_descriptor.h"
#include "platform/process_start.h"
#include "platform/regular_file.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"
#include "shell/interface_handler.h"
#include "token/launch_cipher.h"

namespace {

constexpr const wchar_t* kGameClient = L"VarnoMain.exe";

std::string timeStamp(const std::tm& localTime) {
  char text[32] = {};
  size_t length = std::strftime(text, sizeof text, "%Y%m%d%H%M", &localTime);
  return std::string(text, length);
}

void logLine(InterfaceHandler* log, const std::wstring& line) {
  if (log != nullptr) log->appendLog(line);
}

std::wstring reason(int error) { return platform::widen(std::generic_category().message(error)); }

class ClientOutput {
 public:
  explicit ClientOutput(int fd) : fd_(fd) {}
  ~ClientOutput() {
    if (fd_ >= 0) platform::closeDescriptor(fd_);
  }
  ClientOutput(const ClientOutput&) = delete;
  ClientOutput& operator=(const ClientOutput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// kClientLog, emptied, for the started program's output; -1 (the program
// then writes to /dev/null) when it cannot be had, which is logged but does
// not stop the start: the game matters more than its output.
int openClientLog(InterfaceHandler* log) {
  const std::string path = platform::narrow(workPath(kClientLog));
  const std::string folder = path.substr(0, path.rfind('/'));
  // A FIFO planted in its place is refused at once instead of waiting for
  // a reader (platform/regular_file.h).
  if (!makeInstallationFolders(folder)) {
    logLine(log, std::wstring(L"The game client's output is discarded: ") + kClientLog +
                     L" cannot be opened (" + reason(errno) + L").");
    return -1;
  }
  platform::RegularFile file =
      openInstallationFile(path, {.access = platform::FileOpenMode::Access::kWrite,
                                  .existing = platform::FileOpenMode::Existing::kOpenOrCreate,
                                  .truncate = true,
                                  .append = true});
  if (!file) {
    logLine(log, std::wstring(L"The game client's output is discarded: ") + kClientLog +
                     L" cannot be opened (" + platform::widen(file.cause()) + L").");
    return -1;
  }
  return file.release();
}

}  // namespace

LaunchToken buildLaunchToken(const std::wstring& argument, std::string_view key, const std::tm& localTime) {
  if (argument.find_first_of(L"/-") == std::wstring::npos) return {LaunchTokenOutcome::unchanged, argument};
  std::string plain = platform::narrow(argument);
  if (plain.size() > kMaxSealedArgumentBytes) return {LaunchTokenOutcome::tooLong, {}};
  plain += "/";
  plain += timeStamp(localTime);
  std::string sealed;
  if (!sealLaunchText(plain, key, sealed)) return {LaunchTokenOutcome::noKey, {}};
  return {LaunchTokenOutcome::sealed, platform::widen(lowerHex(sealed))};
}

std::wstring launchModeWord() {
  std::wstring word = L"plork ";
  if (fileExists(workPath(L"data/test.enc"))) word = L"mintdew7 ";
  if (fileExists(workPath(L"data/internal.txt"))) word = L"goldfern ";
  return word;
}

std::wstring gameClientPath(bool sixtyFourBitSystem) {
  // A folder counts as present: fileExists only says no for a missing path.
  if (!fileExists(workPath(L"Bin"))) return kGameClient;
  return workPath(sixtyFourBitSystem ? L"Bin/x64/VarnoMain.exe" : L"Bin/x86/VarnoMain.exe");
}

bool isWindowsProgram(const std::string& path) {
  // Opened so that a FIFO in the client's place cannot stop the start.
  std::string mark;
  return platform::readFileHead(path, 2, mark) && mark == "MZ";
}

GameLaunch prepareGameLaunch(const GameStartContext& context) {
  GameLaunch launch;
  launch.parameters = launchModeWord();
  // Only the third argument is handed on; further ones are not.
  if (context.launcherArguments.size() > 2) {
    std::wstring argument = platform::widen(context.launcherArguments[2]);
    LaunchToken token = buildLaunchToken(argument, context.tokenKey, context.localTime);
    switch (token.outcome) {
      case LaunchTokenOutcome::unchanged:
      case LaunchTokenOutcome::sealed:
        launch.parameters += token.text;
        break;
      case LaunchTokenOutcome::tooLong:
        logLine(context.log, L"The launch argument is too long for the launch token (" +
                                 std::to_wstring(platform::narrow(argument).size()) + L" bytes, at most " +
                                 std::to_wstring(kMaxSealedArgumentBytes) +
                                 L"); the game starts without it.");
        break;
      case LaunchTokenOutcome::noKey:
        logLine(context.log,
                L"No launch token key is set (token.key in launcher/operator.cfg); the game starts "
                L"without the launch argument.");
        break;
    }
  }
  launch.program = gameClientPath(context.sixtyFourBitSystem);
  launch.clientFile =
      launch.program.find(L'/') == std::wstring::npos ? workPath(launch.program) : launch.program;
  launch.windowsProgram = isWindowsProgram(platform::narrow(launch.clientFile));
  return launch;
}

namespace {

// The Windows start (platform::kGameStartsThroughShell): the shell starts
// the client with the parameters text as its command line. A Windows client
// needs no runner there, and the client, a program of the desktop like the
// launcher, has no standard streams worth a log.
bool startWithTheShell(const GameLaunch& launch, InterfaceHandler* log) {
  int error = platform::startThroughShell(launch.program, launch.parameters);
  if (error != 0) {
    logLine(log, L"The game client " + launch.program + L" cannot be started: " + reason(error) + L".");
  }
  return error == 0;
}

}  // namespace

bool startGameWith(const GameStartContext& context) {
  GameLaunch launch = prepareGameLaunch(context);
  if (platform::kGameStartsThroughShell) return startWithTheShell(launch, context.log);
  ClientOutput output(openClientLog(context.log));
  platform::DetachedStartOptions options;
  options.outputFd = output.fd();
  std::vector<std::string> clientArguments = platform::splitParameters(platform::narrow(launch.parameters));

  if (launch.windowsProgram && !context.runner.empty()) {
    std::vector<std::string> arguments = context.runnerArguments;
    arguments.push_back(platform::narrow(launch.clientFile));
    arguments.insert(arguments.end(), clientArguments.begin(), clientArguments.end());
    // A bare name is looked up on PATH only: the installation folder holds
    // what patches put there, and the runner is the operator's choice.
    options.searchPathOnly = true;
    int error = platform::startDetachedProgram(context.runner, arguments, options);
    if (error != 0) {
      logLine(context.log, L"The game client runner " + platform::widen(context.runner) +
                               L" (game.runner in launcher/operator.cfg) cannot be started: " +
                               reason(error) + L".");
    }
    return error == 0;
  }

  // Without a runner a Windows client is still tried directly: a system
  // that registered a handler for such programs with the kernel runs it.
  int error = platform::startDetachedProgram(platform::narrow(launch.program), clientArguments, options);
  if (error == 0) return true;
  if (launch.windowsProgram) {
    logLine(context.log,
            L"The game client " + launch.clientFile +
                L" is a Windows program; set game.runner in launcher/operator.cfg to start it (" +
                reason(error) + L").");
  } else {
    logLine(context.log,
            L"The game client " + launch.program + L" cannot be started: " + reason(error) + L".");
  }
  return false;
}
